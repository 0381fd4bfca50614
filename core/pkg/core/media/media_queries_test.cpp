/*
 * Runs the core's media queries against a library database filled with known rows and checks which
 * media come back, in what order and with what fields. Populate inserts eight media, an album, a
 * person and labels, and keeps the new ids in the fixture, so tests that name those ids call it
 * first. Capture days and sort orders run differently across the rows, which lets one expected
 * list prove both the selection and the ordering. Later tests damage the data on purpose, by
 * renaming tables, storing undecodable metadata or throwing from the log writer, and check how
 * each failure reaches the caller.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/metadata.h"
#include "cache/access_cache.h"
#include "cache/key.h"
#include "core/core.h"
#include "core/core_testing.h"
#include "core/desktop_core_testing.h"
#include "db/database.h"
#include "db/models.h"
#include "db/repo.h"
#include "di/di.h"
#include "platform/desktop_platform.h"
#include "testing/logged_in_library.h"
#include "utils/clock_testing.h"
#include "utils/error_testing.h"
#include "utils/process_testing.h"
#include "utils/slog.h"

namespace orvanta::core {
namespace {

using core_testing::CoreAccess;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class MediaQueriesTest : public desktop_core_testing::DesktopCoreTest {
 protected:
  // The base set-up runs first because the clock can only be replaced on an existing core. Without
  // a core the method returns early instead of dereferencing a null pointer.
  void SetUp() override {
    DesktopCoreTest::SetUp();
    if (!core) return;
    // 15 December 2026, 00:30 in Berlin: still the 14th in UTC.
    CoreAccess::SetClock(*core, std::make_shared<clock_testing::SettableClock>(Time::Date(2026, 12, 14, 23, 30, 0, 0, 0)));
  }

  db::Db& Db() { return *lib->di->Db.Get(); }

  // Inserts one row and returns the id the database gave it; the ID in m is not used, so the same
  // struct can be added repeatedly. Columns and bound values are matched by position, so both
  // lists have to change together. When the insert fails, the expectation reports it and 0 is
  // returned.
  int64_t Add(const db::Medium& m) {
    int64_t id = 0;
    Error err = Db().QueryRowContext(
                        lib->ctx,
                        "INSERT INTO media (ts, remote_id, local_reference, local_size, meta_data, type, state, "
                        "file_name, sort_order, error_count, error_message, liked, hidden, from_share, owner_id) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
                        m.Ts, m.RemoteID, m.LocalReference, m.LocalSize, m.MetaData, m.Type, m.State, m.FileName,
                        m.SortOrder, m.ErrorCount, m.ErrorMessage, m.Liked, m.Hidden, m.FromShare, m.OwnerID)
                    .Scan(id);
    EXPECT_OK(err);
    return id;
  }

  // The sort order also gives the file name, so 100 makes "m100". The capture time is noon on the
  // given day of June 2024 at an offset of 7200 seconds, which the record test later expects as
  // "+02:00".
  static db::Medium Medium(int64_t type, int64_t state, int64_t sortOrder, int day) {
    db::Medium m;
    m.Type = type;
    m.State = db::MediaState(state);
    m.SortOrder = sortOrder;
    m.FileName = "m" + std::to_string(sortOrder);
    m.Ts = Time::Date(2024, 6, day, 12, 0, 0, 0, 7200);
    return m;
  }

  // Without seconds the record still says it is a video but has no video details at all, which is
  // a different case from a duration of zero.
  static Bytes VideoMetaData(std::optional<float> seconds) {
    api::MediaMetaData md;
    md.MediaType = api::MediaType::Video;
    if (seconds) md.VideoMetaData = api::VideoMetaData{.DurationInSeconds = *seconds, .Fps = 30, .Bitrate = 1000};
    auto bytes = db::EncodeMetaData(md);
    EXPECT_OK(bytes);
    return bytes ? *bytes : Bytes{};
  }

  // Keeps the order of the list, so comparing the result checks sorting as well as membership.
  static std::vector<int64_t> Ids(const MediaList& list) {
    std::vector<int64_t> ids;
    for (const MediaItem& item : list.Items) ids.push_back(item.Id);
    return ids;
  }

  // A library with media in every state, albums, a person and labels (see the field names).
  void Populate() {
    const int64_t me = lib->repo->GetAccountId();
    // A fatal assertion leaves only Populate, not the test that called it. Callers therefore wrap
    // the call in ASSERT_NO_FATAL_FAILURE, or they would go on with ids that are still 0.
    ASSERT_NE(me, 0);
    // OR IGNORE keeps the set-up working when the account already has its user row.
    Exec("INSERT OR IGNORE INTO user (remote_id, first_name, last_name) VALUES (" + std::to_string(me) + ", 'Me', ''), (" +
         std::to_string(me + 1) + ", 'Other', '')");

    // Sort orders fall from 100 to 30 in insertion order while the days jump about. This photo has
    // the highest sort order but the earliest day, so it leads a list by sort order and ends one
    // by capture time.
    db::Medium m = Medium(0, 1, 100, 1);  // uploaded photo, own
    m.OwnerID = me;
    m.RemoteID = "r-own";
    uploadedOwn = Add(m);

    m = Medium(1, 0, 90, 20);  // local video, 59.6 s
    // 59.6 seconds tells rounding from truncation: rounded it reads "01:00", cut off it would read
    // "00:59".
    m.MetaData = VideoMetaData(59.6f);
    m.LocalReference = lib->home.Join("video.mp4");
    localVideo = Add(m);

    m = Medium(2, 1, 80, 3);  // live photo
    // The length is recorded so that the empty duration expected for this row cannot be explained
    // by missing data.
    m.MetaData = VideoMetaData(3.0f);
    livePhoto = Add(m);

    // Expected in the all-local, hidden and album lists, but not in the main grid or under label
    // 3, although it is linked to that label.
    m = Medium(0, -1, 70, 4);  // registered, hidden
    m.Hidden = 1;
    m.LocalReference = lib->home.Join("hidden.jpg");
    hiddenLocal = Add(m);

    // Being liked as well as trashed shows that the liked query keeps trashed media, while the
    // person query drops them.
    m = Medium(0, 2, 60, 25);  // trashed, liked
    m.Liked = 1;
    trashedLiked = Add(m);

    // Liked, yet expected in none of the lists of the selection test, so a query that forgets to
    // exclude shared media shows up there.
    m = Medium(0, 1, 50, 6);  // from another account's share
    m.FromShare = true;
    m.OwnerID = me + 1;
    m.Liked = 1;
    shared = Add(m);

    m = Medium(0, 0, 40, 7);  // failed upload, liked
    m.ErrorCount = 2;
    m.ErrorMessage = "quota";
    m.Liked = 1;
    m.LocalReference = lib->home.Join("failed.jpg");
    failed = Add(m);

    m = Medium(1, 1, 30, 8);  // uploaded video without video details
    m.MetaData = VideoMetaData(std::nullopt);
    videoNoDetails = Add(m);

    // Album 5: the own photo and the hidden one active, the live photo removed.
    Exec("INSERT INTO collection (id, name, updated_at) VALUES (5, 'Trip', '2024-06-01 00:00:00')");
    // State 0 is an active link and 1 a removed one. The removed link leaves the live photo
    // unsorted and without collections, although a row for it still exists.
    Exec("INSERT INTO collection_media (media_id, collection_id, state, updated_at) VALUES (" +
         std::to_string(uploadedOwn) + ", 5, 0, '2024-06-01 00:00:00'), (" + std::to_string(hiddenLocal) +
         ", 5, 0, '2024-06-01 00:00:00'), (" + std::to_string(livePhoto) + ", 5, 1, '2024-06-01 00:00:00')");

    // Person 7 on the own photo, the local video and the trashed one.
    std::vector<db::FaceEmbedding> faces;
    int64_t faceId = 1;
    // The trashed medium gets a face too, so the person query has something to filter out: three
    // faces go in, two media are expected.
    for (int64_t media : {uploadedOwn, localVideo, trashedLiked}) {
      faces.push_back(db::FaceEmbedding{.ID = faceId++,
                                        .MediaID = media,
                                        .Embedding = std::vector<float>(128, 0.5f),
                                        .Model = 1,
                                        .Width = 0.1,
                                        .Height = 0.1,
                                        .Representation = "r",
                                        .ClusterID = 7});
    }
    ASSERT_OK(lib->repo->InsertFaceEmbeddingsBulk(lib->ctx, faces, false));

    // Date labels: 3 is today's day and month (on the own photo, the trashed and the hidden
    // one), 4 another day (on the video); the link of 3 to the failed upload is removed.
    Exec("INSERT INTO search_label (id, language, label_type, text, autocomplete_order) VALUES "
         "(3, 0, 0, '15.12.2023', 0), (4, 0, 0, '14.12.2023', 0), (6, 0, 1, 'harbour', 0)");
    // Label 4 carries the day the test clock shows in UTC, label 3 the day in Berlin. An
    // on-this-day query that worked in UTC would therefore find the video instead of the photos.
    // The failed upload has a removed link to 3 and an active one to 6, so only the "harbour"
    // search may return it.
    Exec("INSERT INTO search_label_media (media_id, label_id, state) VALUES (" + std::to_string(uploadedOwn) +
         ", 3, 0), (" + std::to_string(trashedLiked) + ", 3, 0), (" + std::to_string(hiddenLocal) + ", 3, 0), (" +
         std::to_string(failed) + ", 3, 1), (" + std::to_string(localVideo) + ", 4, 0), (" +
         std::to_string(failed) + ", 6, 0)");
  }

  // A member of the fixture, so the zone is already set when SetUp runs. Berlin is one hour ahead
  // of UTC in December, which moves the clock's 23:30 on the 14th to 00:30 on the 15th.
  process_testing::ScopedTZ zone{"Europe/Berlin"};
  // All 0 until Populate has run.
  int64_t uploadedOwn = 0, localVideo = 0, livePhoto = 0, hiddenLocal = 0, trashedLiked = 0, shared = 0, failed = 0,
          videoNoDetails = 0;
};

TEST_F(MediaQueriesTest, QueryIdsSelectAndOrder) {
  ASSERT_NO_FATAL_FAILURE(Populate());
  // The table has to be built after Populate, because the ids are copied into the vectors at this
  // point.
  struct Case {
    std::string query;
    std::vector<int64_t> ids;
  } cases[] = {
      {"", {uploadedOwn, localVideo, livePhoto, failed, videoNoDetails}},
      {"builtin:videos", {localVideo, videoNoDetails}},
      {"builtin:query_photos", {uploadedOwn, failed}},
      {"builtin:motion_photos", {livePhoto}},
      {"builtin:unsorted", {localVideo, livePhoto, failed, videoNoDetails}},
      {"builtin:uploaded", {uploadedOwn, livePhoto, videoNoDetails}},
      {"builtin:not_uploaded", {localVideo, failed}},
      {"builtin:all_local", {localVideo, hiddenLocal, failed}},
      {"builtin:query_liked", {trashedLiked, failed}},
      {"builtin:query_hidden", {hiddenLocal}},
      {"builtin:query_trashed", {trashedLiked}},
      {"builtin:query_upload_error", {failed}},
      // Capture time, newest first, from here on (but the album).
      {"builtin:query_on_this_day", {trashedLiked, uploadedOwn}},
      {"builtin:collection:5", {uploadedOwn, hiddenLocal}},
      {"builtin:person:7", {localVideo, uploadedOwn}},
      {"builtin:labelid:3", {trashedLiked, uploadedOwn}},
      {"builtin:labelid:4", {localVideo}},
      {"harbour", {failed}},
      {"builtin:largest", {}},
      {"   ", {}},
      {"builtin:collection:99", {}},
  };
  for (const Case& c : cases) {
    auto list = core->GetMedia(c.query);
    ASSERT_OK(list) << c.query;
    // The order matters here. Person 7, for example, must give the video of the 20th before the
    // photo of the 1st, although the photo has the higher sort order.
    EXPECT_THAT(Ids(*list), ElementsAreArray(c.ids)) << '"' << c.query << '"';
  }
  // The date searched for has no year, which is how the label "15.12.2023" can match in 2026.
  EXPECT_THAT(lib->log.Lines(), ::testing::Contains(HasSubstr("Finding on this day with: 15.12.")));
}

TEST_F(MediaQueriesTest, QueriesLogWhatTheyFound) {
  ASSERT_NO_FATAL_FAILURE(Populate());
  for (const char* query : {"", "builtin:person:7", "builtin:query_on_this_day"}) ASSERT_OK(core->GetMedia(query));
  // Returns the first line holding the text, or an empty string, which then fails the matchers
  // instead of ending the test early.
  auto lineWith = [&](std::string_view msg) {
    for (const std::string& l : lib->log.Lines()) {
      if (l.find(msg) != std::string::npos) return l;
    }
    return std::string();
  };
  EXPECT_THAT(lineWith("msg=getMediaGridMedia"), ::testing::AllOf(HasSubstr("items=5"), HasSubstr("sizeOfL=5")));
  // Two, not three: the trashed medium with a face of this person is already left out of the
  // count.
  EXPECT_THAT(lineWith("msg=GetMediaForCluster"), ::testing::AllOf(HasSubstr("count=2"), HasSubstr("clusterId=7")));
  EXPECT_THAT(lineWith("msg=\"getMedia found\""), HasSubstr("items=2"));
  EXPECT_THAT(lineWith("query=builtin:person:7"), HasSubstr("msg=\"called GetMedia\""));
}

// The library is left empty here, since the id is checked before any row matters.
// "builtin:labelid:" has its third part, though an empty one, so it gets as far as number parsing
// and its error carries the parser's reason; "builtin:person" lacks the part and does not.
TEST_F(MediaQueriesTest, MalformedIdQueriesFailBeforeReading) {
  struct Case {
    const char* query;
    const char* error;
  } cases[] = {
      {"builtin:collection", "invalid query: builtin:collection"},
      {"builtin:collection:1:2", "invalid query: builtin:collection:1:2"},
      {"builtin:collection:x", "invalid query: builtin:collection:x strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"builtin:person", "invalid query: builtin:person"},
      {"builtin:labelid:", "invalid query: builtin:labelid: strconv.ParseInt: parsing \"\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto list = core->GetMedia(c.query);
    ASSERT_FALSE(list) << c.query;
    EXPECT_EQ(list.error().Text(), c.error);
  }
}

TEST_F(MediaQueriesTest, RepositoryFailuresOfIdQueriesAreWrapped) {
  ASSERT_NO_FATAL_FAILURE(Populate());
  // Renaming makes each statement that reads these tables fail while the media table stays intact.
  // It has to follow Populate, which inserts into both.
  Exec("ALTER TABLE collection_media RENAME TO collection_media_gone");
  Exec("ALTER TABLE search_label_media RENAME TO search_label_media_gone");
  // The id -3 is a valid number, so it passes the parsing and fails only at the repository.
  struct Case {
    const char* query;
    const char* prefix;
  } cases[] = {
      {"builtin:collection:5", "failed to fetch media for collection 5: "},
      {"builtin:labelid:-3", "failed to fetch media for label -3: "},
      {"builtin:query_on_this_day", "failed to fetch media for date 15.12.: "},
  };
  for (const Case& c : cases) {
    auto list = core->GetMedia(c.query);
    ASSERT_FALSE(list) << c.query;
    EXPECT_THAT(list.error().Text(), ::testing::StartsWith(c.prefix));
  }
  // The other queries' failures come back as they are.
  auto unsorted = core->GetMedia("builtin:unsorted");
  // Finding unsorted media needs the album links, so this query fails as well, but without a
  // prefix of its own.
  ASSERT_FALSE(unsorted);
  EXPECT_THAT(unsorted.error().Text(), ::testing::Not(HasSubstr("failed to fetch")));
  // The free-text search never fails.
  auto search = core->GetMedia("harbour");
  ASSERT_OK(search);
  // The same search finds the failed upload while the tables are in place; here the failure shows
  // only as an empty list.
  EXPECT_THAT(search->Items, IsEmpty());
}

TEST_F(MediaQueriesTest, RecordsCarryDurationOwnershipAndAddress) {
  ASSERT_NO_FATAL_FAILURE(Populate());
  // Sort order 10 is the lowest in the library, which puts this video last, at index 2, in the
  // list checked further down.
  db::Medium m = Medium(1, 1, 10, 9);
  m.MetaData = Bytes{0xff, 0x01, 0x02};
  const int64_t broken = Add(m);
  // Square thumbnail of the local video cached: it wins over the file on disk.
  for (const char* name : {"video.mp4", "failed.jpg", "thumb.webp"}) {
    // The stream is a temporary, so the file is written and closed by the end of the statement,
    // before the move into the cache.
    std::ofstream(lib->home.Join(name)) << "x";
  }
  ASSERT_OK(lib->accessCache->MoveFileIntoCache(lib->home.Join("thumb.webp"), cache::NewPhotoRepKey("150sq", localVideo)));
  const std::string thumb = lib->accessCache->GetAsPath(cache::NewPhotoRepKey("150sq", localVideo));
  ASSERT_FALSE(thumb.empty());

  std::map<int64_t, MediaItem> byId;
  for (int64_t id : {uploadedOwn, localVideo, livePhoto, shared, failed, videoNoDetails, broken}) {
    auto item = core->GetItem(id);
    // The medium with broken metadata passes this too: its row exists, so an item comes back, only
    // an empty one.
    ASSERT_TRUE(item) << id;
    byId[id] = *item;
  }
  EXPECT_EQ(byId[localVideo].Duration, "01:00");
  EXPECT_EQ(byId[livePhoto].Duration, "");
  EXPECT_EQ(byId[videoNoDetails].Duration, "");

  EXPECT_TRUE(byId[uploadedOwn].OwnedByMe);
  // This row was stored without an owner, which counts as the account's own; only the shared one
  // names somebody else.
  EXPECT_TRUE(byId[failed].OwnedByMe);
  EXPECT_FALSE(byId[shared].OwnedByMe);

  EXPECT_EQ(byId[localVideo].Url, thumb);
  EXPECT_EQ(byId[failed].Url, lib->home.Join("failed.jpg"));
  // It has a remote id but neither a file nor a cached thumbnail. The address stays empty rather
  // than pointing at the local web service, which the loop below checks for each record.
  EXPECT_EQ(byId[uploadedOwn].Url, "");
  for (const auto& [id, item] : byId) {
    EXPECT_THAT(item.Url, ::testing::Not(HasSubstr("127.0.0.1"))) << id;
  }

  EXPECT_EQ(byId[failed].ErrorMessage, "quota");
  EXPECT_EQ(byId[failed].ErrorCount, 2);
  EXPECT_TRUE(byId[failed].Liked);
  EXPECT_EQ(byId[uploadedOwn].Timestamp, "2024-06-01T12:00:00+02:00");
  EXPECT_EQ(byId[uploadedOwn].GridGroup, "June 2024");

  // A video whose metadata does not decode: an empty record in its place, and a warning.
  EXPECT_EQ(byId[broken].Id, 0);
  EXPECT_EQ(byId[broken].Name, "");
  auto videos = core->GetMedia("builtin:videos");
  ASSERT_OK(videos);
  // The broken video keeps its place in the list, so the size still matches the number of rows.
  ASSERT_EQ(videos->Size(), 3);
  EXPECT_EQ(videos->Get(2)->Id, 0);
  EXPECT_EQ(videos->Get(0)->Id, localVideo);
  EXPECT_THAT(lib->log.Lines(), ::testing::Contains(HasSubstr("mapMedium")));

  // The person query's rows carry no owner.
  auto person = core->GetMedia("builtin:person:7");
  ASSERT_OK(person);
  for (const MediaItem& item : person->Items) EXPECT_TRUE(item.OwnedByMe) << item.Id;
}

TEST_F(MediaQueriesTest, ItemAndMembership) {
  ASSERT_NO_FATAL_FAILURE(Populate());
  EXPECT_FALSE(core->GetItem(123456));
  auto own = core->GetItem(uploadedOwn);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Id, uploadedOwn);
  EXPECT_EQ(own->Order, 100);

  EXPECT_TRUE(core->ItemHasCollections(uploadedOwn));
  EXPECT_TRUE(core->ItemHasCollections(hiddenLocal));
  EXPECT_FALSE(core->ItemHasCollections(livePhoto));  // removed from its album
  EXPECT_FALSE(core->ItemHasCollections(failed));
  // An unknown id answers false, the same as a medium without albums.
  EXPECT_FALSE(core->ItemHasCollections(123456));
}

TEST_F(MediaQueriesTest, KnownLocalIdentifiers) {
  // Populate is not called, because its local files would appear in the joined text.
  auto none = core->GetAllKnownLocalIdentifiers(NewCoreContext());
  ASSERT_OK(none);
  EXPECT_EQ(*none, "");

  db::Medium m = Medium(0, 0, 1, 1);
  m.LocalReference = "a";
  Add(m);
  m.LocalReference = "b";
  Add(m);
  // The row without a reference must add neither text nor a trailing separator.
  m.LocalReference.reset();
  Add(m);
  auto refs = core->GetAllKnownLocalIdentifiers(NewCoreContext());
  ASSERT_OK(refs);
  EXPECT_EQ(*refs, "a|||b");
}

// A log writer that throws on the lines holding `marker`: an exception inside an operation.
class throwingWriter final : public slog::Writer {
 public:
  // The check for an empty marker is needed because searching for an empty string succeeds in any
  // line, so each write would throw.
  Error Write(std::string_view line) override {
    if (!marker.empty() && line.find(marker) != std::string_view::npos) throw std::runtime_error("log writer failed");
    return {};
  }
  std::string marker;
};

TEST_F(MediaQueriesTest, AnExceptionInsideGivesNoListNoItemAndNoMembership) {
  ASSERT_NO_FATAL_FAILURE(Populate());
  auto writer = std::make_shared<throwingWriter>();
  // Debug level lets the "called ..." lines through to the writer, where the markers wait for
  // them.
  CoreAccess::SetLogger(*core, slog::Logger(slog::NewTextHandler(writer, {slog::FixedLevel(slog::LevelDebug)})));
  struct Case {
    const char* marker;
    // Held as a function so that the core is called only after the loop has set the marker of its
    // case.
    std::function<void()> check;
  } cases[] = {
      // Thrown after the rows were mapped: still no partial list.
      {"msg=getMediaGridMedia",
       [&] {
         auto list = core->GetMedia("");
         ASSERT_FALSE(list);
         EXPECT_TRUE(Is(list.error(), ErrorKind::Panic));
       }},
      {"called GetItem", [&] { EXPECT_FALSE(core->GetItem(uploadedOwn)); }},
      {"called ItemHasCollections", [&] { EXPECT_FALSE(core->ItemHasCollections(uploadedOwn)); }},
  };
  for (const Case& c : cases) {
    writer->marker = c.marker;
    c.check();
  }
  writer->marker.clear();
  // With the marker cleared the same call answers true, so the false above came from the
  // exception, and the core still works after three of them.
  EXPECT_TRUE(core->ItemHasCollections(uploadedOwn));
  auto events = lib->fake.WithState([](fake::FakeState& s) { return s.crashes.events; });
  // One crash event for each case; the successful call adds none.
  EXPECT_EQ(events.size(), 3u);
}

class LoggedOutMediaQueriesTest : public MediaQueriesTest {
 protected:
  // Set in the constructor so that the choice is in place before SetUp runs.
  LoggedOutMediaQueriesTest() { options.login = fake::LoggedInLibrary::Login::None; }
};

TEST_F(LoggedOutMediaQueriesTest, GetMediaRequiresLogin) {
  // The empty query needs no id and succeeds when logged in, so the missing login is the only
  // reason left to fail.
  auto list = core->GetMedia("");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "requires logged in account");
  EXPECT_THAT(lib->log.Lines(), ::testing::Contains(HasSubstr("getMedia")));
}

}  // namespace
}  // namespace orvanta::core
