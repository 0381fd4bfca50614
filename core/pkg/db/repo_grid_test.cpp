// The timeline grid's sources run against a seeded library, their buckets and order, and the
// grid counts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/grid.h"
#include "db/repo.h"
#include "db/repo_testing.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;

// What a seeded row differs in.
struct GridCase {
  std::string name;
  int64_t type = 0;
  // The seeds use 1 for an ordinary row, -5 and -6 for rows that also carry a local reference, 2
  // for the trashed pair and 3 for the deleted one. The expected lists below depend on these exact
  // numbers.
  int64_t state = 1;
  bool hidden = false;
  bool liked = false;
  bool fromShare = false;
  std::optional<std::string> ref = std::nullopt;
  // Left unset it is stored as NULL, which keeps a row such as motion or leftAlbum out of the
  // "builtin:largest" source altogether.
  std::optional<int64_t> size = std::nullopt;
  int64_t errors = 0;
  // The default contains none of the words the tests search for, so a row matches a text query
  // only through a name or label given to it on purpose. Only "%" matches it.
  std::string fileName = "f.jpg";
  std::optional<std::string> ts = "2024-03-01 12:00:00+00:00";
};

// The album ids are inserted explicitly because queries such as "builtin:collection:1" spell them
// out as text. Changing a value here means changing those strings too, and the same goes for the
// clusters and "builtin:person:5".
constexpr int64_t kAlbum = 1;        // own album
constexpr int64_t kSharedAlbum = 2;  // a received share's album
constexpr int64_t kClusterA = 5;
constexpr int64_t kClusterB = 6;

// Seeds one small library in which each row differs from an ordinary photo in a few properties, so
// that a wrong filter adds or drops a name the test can show. Rows are handled by name: ids maps a
// name to its database id for the helpers, and NameOf maps results back.
class RepoGridTest : public repo_testing::RepoFixture {
 protected:
  // The media go in first, because Member, Face and Tag look their row up in ids. Those lookups
  // use at(), so a misspelt name throws instead of silently seeding a different case.
  void SetUp() override {
    const GridCase rows[] = {
        {.name = "photo", .liked = true, .size = 100, .fileName = "IMG_1.jpg"},
        {.name = "video", .type = 1, .size = 300, .fileName = "beach_1.mp4"},
        {.name = "motion", .type = 2, .fileName = "scan 12.3. draft.jpg"},
        {.name = "queued", .state = -5, .ref = "/a/q.jpg", .size = 50, .errors = 2},
        {.name = "ignored", .state = -6, .hidden = true, .ref = "/a/i.jpg"},
        {.name = "hidden", .hidden = true, .liked = true, .size = 999},
        {.name = "trashed", .state = 2, .liked = true, .size = 500},
        {.name = "deleted", .state = 3, .errors = 1},
        {.name = "shared", .type = 1, .fromShare = true, .size = 700},
        {.name = "sharedLocal", .state = -5, .fromShare = true, .ref = "/s/x.jpg", .errors = 1},
        {.name = "trashedHidden", .state = 2, .hidden = true},
        {.name = "noTime", .size = 200, .ts = std::nullopt},
        {.name = "leftAlbum", .fileName = "builtin:unknown-word.jpg"},
    };
    // Sort keys fall from 1000 for photo to 988 for leftAlbum, so no two seeded rows tie and the
    // default descending order is the order of the table above. The largest-first test also relies
    // on them exceeding 300.
    int64_t order = 1000;
    for (const GridCase& s : rows) {
      ids[s.name] = Scalar<int64_t>(
          "INSERT INTO media (file_name, ts, type, state, hidden, liked, from_share, local_reference, local_size, "
          "error_count, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
          s.fileName, s.ts, s.type, s.state, s.hidden, s.liked, s.fromShare, s.ref, s.size, s.errors, order--);
    }
    MustExec(
        "INSERT INTO collection (id, name, updated_at, received_share) VALUES (?, 'a', '2024-01-01 00:00:00+00:00', 0),"
        " (?, 'b', '2024-01-01 00:00:00+00:00', 1)",
        kAlbum, kSharedAlbum);
    // The own album mixes a plain, a hidden, a shared, a queued and a trashed row, because opening
    // it by id and opening it by "builtin:collection:1" filter differently: the first keeps
    // hidden, the second drops it, and both drop trashed.
    for (const char* m : {"photo", "hidden", "shared", "queued", "trashed"}) Member(m, kAlbum, 0);
    Member("leftAlbum", kAlbum, 1);  // removed from the album, not yet synced
    Member("video", kSharedAlbum, 0);
    Member("hidden", kSharedAlbum, 0);

    Face(1, "photo", kClusterA);
    Face(2, "photo", kClusterA);  // two faces of one person: listed once
    Face(3, "shared", kClusterA);
    Face(4, "hidden", kClusterA);
    Face(5, "video", kClusterB);

    // Date labels (type 0) and others.
    date2019 = Label(0, "05.03.2019");
    int64_t date2024 = Label(0, "05.03.2024");
    int64_t date2021 = Label(0, "05.03.2021");
    int64_t date1203 = Label(0, "12.03.2020");
    // It starts like a date label for 5 March but has type 1. Its only medium, video, must
    // therefore stay out of the on-this-day result, which shows that the label type is checked as
    // well as the text.
    int64_t party = Label(1, "05.03. party");
    int64_t beach = Label(2, "beach");
    Tag("photo", date2019);
    Tag("photo", date2024);  // two matching labels: listed once
    Tag("trashed", date2019);
    Tag("hidden", date2019);
    Tag("motion", date2019, 1);  // a removed relation
    Tag("shared", date2021);
    Tag("queued", date1203);
    Tag("video", party);
    Tag("trashed", beach);
    Tag("shared", beach);
    Tag("hidden", beach);
  }

  void Member(const std::string& media, int64_t album, int64_t state) {
    MustExec(
        "INSERT INTO collection_media (media_id, collection_id, state, updated_at) "
        "VALUES (?, ?, ?, '2024-01-01 00:00:00+00:00')",
        ids.at(media), album, state);
  }
  // The embedding is a constant vector of 128 floats stored as raw bytes. These tests depend only
  // on the medium and the cluster, so all faces can share it.
  void Face(int64_t id, const std::string& media, int64_t cluster) {
    std::vector<float> v(128, 0.5f);
    Bytes blob(reinterpret_cast<const uint8_t*>(v.data()), reinterpret_cast<const uint8_t*>(v.data() + v.size()));
    MustExec(
        "INSERT INTO face_embeddings (embedding, id, media_id, model, representation, topleft_x, topleft_y, width, "
        "height, cluster_id, dirty, state, core) VALUES (?, ?, ?, 1, 'r', 0.1, 0.2, 0.3, 0.4, ?, 0, 0, 0)",
        blob, id, ids.at(media), cluster);
  }
  int64_t Label(int64_t type, const std::string& text) {
    return Scalar<int64_t>(
        "INSERT INTO search_label (language, label_type, text, autocomplete_order) VALUES (0, ?, ?, 0) RETURNING id",
        type, text);
  }
  // State 0 is a live relation and 1 a removed one. Motion is tagged with the 2019 label in state
  // 1 and so must be missing from both the label and the on-this-day results.
  void Tag(const std::string& media, int64_t label, int64_t state = 0) {
    MustExec("INSERT INTO search_label_media (media_id, label_id, state) VALUES (?, ?, ?)", ids.at(media), label,
             state);
  }

  // The names of the media the grid's source selects, in the order the statement gives them.
  std::vector<std::string> Select(const GridContext& grid) {
    // Only the id is selected, and the source's own arguments are bound to its SQL. Failures here
    // use EXPECT with an early return, since the ASSERT macros work only in functions returning
    // void.
    auto src = gridSourceQueryColumns(grid, "m.id", *clock);
    EXPECT_TRUE(src) << grid.Query << ": " << src.error().Text();
    if (!src) return {};
    auto rows = lib.Db().QueryArgs(ctx, src->SQL, src->Args);
    EXPECT_TRUE(rows) << src->SQL << ": " << rows.error().Text();
    std::vector<std::string> out;
    while (rows && rows->Next()) {
      int64_t id = 0;
      EXPECT_OK(rows->Scan(id));
      out.push_back(NameOf(id));
    }
    // Next() also ends the loop when a step fails, so without this check a broken statement could
    // pass for a short or empty result.
    if (rows) {
      EXPECT_OK(rows->Err()) << src->SQL;
    }
    return out;
  }
  // Ids that were not seeded by name come back as "#" and the number. This lets the bulk rows of
  // the largest-first test be compared as strings alongside the named ones.
  std::string NameOf(int64_t id) const {
    for (const auto& [name, i] : ids) {
      if (i == id) return name;
    }
    return "#" + std::to_string(id);
  }
  // The kind is part of the text, so an id bound as a string ("text 12") does not pass for the
  // integer "int 12".
  static std::vector<std::string> Texts(const GridSource& s) {
    std::vector<std::string> out;
    for (const Arg& a : s.Args) {
      out.push_back(a.Kind() == Arg::Type::Integer ? "int " + std::to_string(a.Int64())
                                                   : "text " + std::string(a.View()));
    }
    return out;
  }

  std::map<std::string, int64_t> ids;
  int64_t date2019 = 0;
};

TEST_F(RepoGridTest, EverySourceSelectsItsRows) {
  // The on-this-day case reads the clock, so it is fixed to 5 March local time, the day the 05.03.
  // labels were seeded for.
  clock->Set(Time::DateLocal(2025, 3, 5, 9, 0, 0, 0));
  using V = std::vector<std::string>;
  const V visible = {"photo", "video", "motion", "queued", "noTime", "leftAlbum"};
  struct Case {
    GridContext grid;
    V want;
  };
  // An album id counts only when the query is blank after trimming; "builtin:query_liked" with
  // album 7 still gives photo. Unknown builtin words, and a prefix in the wrong case, fall back to
  // text search: "builtin:unknown-word" finds leftAlbum by its file name. In text, "_" and "%" act
  // as wildcards. "12.3." finds motion by file name as typed, and queued because the day is also
  // tried padded, as in its label 12.03.2020.
  const Case cases[] = {
      {{"", 0}, visible},
      {{"", -1}, visible},
      {{"", kAlbum}, {"photo", "hidden", "shared", "queued"}},
      {{" \t", kAlbum}, {"photo", "hidden", "shared", "queued"}},
      {{"builtin:collection:1", 0}, {"photo", "shared", "queued"}},
      {{"builtin:collection:2", 0}, {"video"}},
      {{"builtin:collection:0", 0}, {}},
      {{"builtin:videos", 0}, {"video"}},
      {{" builtin:videos\n", 0}, {"video"}},
      {{"builtin:query_photos", 0}, {"photo", "queued", "noTime", "leftAlbum"}},
      {{"builtin:motion_photos", 0}, {"motion"}},
      {{"builtin:unsorted", 0}, {"motion", "noTime", "leftAlbum"}},  // video is in the shared album
      {{"builtin:uploaded", 0}, {"photo", "video", "motion", "noTime", "leftAlbum"}},
      {{"builtin:all_local", 0}, {"queued", "ignored", "sharedLocal"}},
      {{"builtin:not_uploaded", 0}, {"queued", "sharedLocal"}},
      {{"builtin:query_liked", 0}, {"photo"}},
      {{"builtin:query_liked", 7}, {"photo"}},
      {{"builtin:query_hidden", 0}, {"hidden", "ignored"}},
      {{"builtin:query_trashed", 0}, {"trashed", "trashedHidden"}},
      {{"builtin:query_upload_error", 0}, {"queued", "deleted", "sharedLocal"}},
      {{"builtin:query_on_this_day", 0}, {"photo", "trashed", "shared"}},
      {{"builtin:person:5", 0}, {"photo", "shared"}},
      {{"builtin:person:6", 0}, {"video"}},
      {{"builtin:person:-5", 0}, {}},
      {{"builtin:labelid:" + std::to_string(date2019), 0}, {"photo", "trashed"}},
      {{"beach", 0}, {"video", "trashed", "shared"}},
      {{"b_ach", 0}, {"video", "trashed", "shared"}},
      {{"%", 0}, {"photo", "video", "motion", "queued", "trashed", "shared", "sharedLocal", "noTime", "leftAlbum"}},
      {{"12.3.", 0}, {"motion", "queued"}},
      {{"Builtin:videos", 0}, {}},
      {{"builtin:unknown-word", 0}, {"leftAlbum"}},
  };
  for (const Case& c : cases) {
    // The matcher ignores order but pairs elements one to one, so a medium listed twice fails.
    // That is what makes photo, with two faces in one cluster and two labels for 5 March, a test
    // of duplicate removal.
    EXPECT_THAT(Select(c.grid), UnorderedElementsAreArray(c.want))
        << "query \"" << c.grid.Query << "\" album " << c.grid.CollectionID;
  }
}

TEST_F(RepoGridTest, SourcesBindTheirValues) {
  // 00:30 on 5 March here is still 4 March in UTC east of Greenwich: the date is the local one.
  clock->Set(Time::DateLocal(2025, 3, 5, 0, 30, 0, 0).UTC());
  struct Case {
    GridContext grid;
    std::vector<std::string> args;
  };
  // Text searches bind two values, the trimmed text and the same text with a short date padded:
  // "12.3." gives "12.3." and "12.03.". Where there is no date both are equal. Wildcards are bound
  // unescaped, and "builtin:collection" without a colon and number is plain text.
  const Case cases[] = {
      {{"", 12}, {"int 12"}},
      {{"", 0}, {}},
      {{"builtin:videos", 12}, {"int 1"}},
      {{"builtin:query_photos", 0}, {"int 0"}},
      {{"builtin:motion_photos", 0}, {"int 2"}},
      {{"builtin:query_on_this_day", 0}, {"int 0", "text 05.03."}},
      {{"builtin:collection:12", 0}, {"int 12"}},
      {{"builtin:labelid:-3", 0}, {"int -3"}},
      {{"builtin:person:+0", 0}, {"int 0"}},
      {{" 12.3. ", 0}, {"text 12.3.", "text 12.03."}},
      {{"50%_off", 0}, {"text 50%_off", "text 50%_off"}},
      {{"builtin:collection", 0}, {"text builtin:collection", "text builtin:collection"}},
  };
  for (const Case& c : cases) {
    auto src = gridSourceQueryColumns(c.grid, "m.id", *clock);
    ASSERT_TRUE(src) << c.grid.Query;
    EXPECT_THAT(Texts(*src), ElementsAreArray(c.args)) << c.grid.Query;
  }
}

// One minute before 5 March nothing matches, so the day changes at local midnight. On 12 March
// 2026 only queued matches, through its 2020 label: the clock's year plays no part.
TEST_F(RepoGridTest, OnThisDayMatchesAnyYearOfTheLocalDay) {
  clock->Set(Time::DateLocal(2025, 3, 4, 23, 59, 0, 0));
  EXPECT_THAT(Select({"builtin:query_on_this_day", 0}), IsEmpty());
  clock->Set(Time::DateLocal(2026, 3, 12, 0, 0, 0, 0));
  EXPECT_THAT(Select({"builtin:query_on_this_day", 0}), ElementsAre("queued"));
}

TEST_F(RepoGridTest, DistinctSourcesAndColumns) {
  struct Case {
    std::string query;
    std::string prefix;
  };
  // The person and on-this-day sources can reach one medium through several faces or labels and
  // need DISTINCT. The others are expected without it. The requested column list must appear in
  // the SELECT unchanged.
  const Case cases[] = {
      {"builtin:query_on_this_day", "SELECT DISTINCT m.id, m.ts FROM media m "},
      {"builtin:person:1", "SELECT DISTINCT m.id, m.ts FROM media m "},
      {"builtin:labelid:1", "SELECT m.id, m.ts FROM media m "},
      {"", "SELECT m.id, m.ts FROM media m "},
      {"text", "SELECT m.id, m.ts FROM media m "},
  };
  for (const Case& c : cases) {
    auto src = gridSourceQueryColumns({c.query, 0}, "m.id, m.ts", *clock);
    ASSERT_TRUE(src) << c.query;
    EXPECT_THAT(src->SQL, StartsWith(c.prefix)) << c.query;
  }
}

TEST_F(RepoGridTest, BadNumbersFailWithTheIdentifier) {
  struct Case {
    std::string query;
    std::string want;
  };
  // Outer blanks are trimmed before the identifier is quoted, but a blank after the colon stays
  // and makes the number invalid. 9223372036854775808 is one above the largest int64_t, so it
  // reports a range error, not a syntax error.
  const Case cases[] = {
      {"builtin:person:abc", "invalid query: builtin:person:abc strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"builtin:person:", "invalid query: builtin:person: strconv.ParseInt: parsing \"\": invalid syntax"},
      {" builtin:collection:1.5 ",
       "invalid query: builtin:collection:1.5 strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"builtin:labelid: 7", "invalid query: builtin:labelid: 7 strconv.ParseInt: parsing \" 7\": invalid syntax"},
      {"builtin:labelid:9223372036854775808",
       "invalid query: builtin:labelid:9223372036854775808 strconv.ParseInt: parsing \"9223372036854775808\": value "
       "out of range"},
  };
  for (const Case& c : cases) {
    auto src = gridSourceQueryColumns({c.query, 3}, "m.id", *clock);
    ASSERT_FALSE(src) << c.query;
    EXPECT_EQ(src.error().Text(), c.want);
    EXPECT_THAT(src.error().Cause().Text(), StartsWith("strconv.ParseInt: ")) << "keeps the parser's error";
  }
}

TEST(GridQueryIDTest, ParsesTheNumberAfterThePrefix) {
  EXPECT_EQ(parseGridQueryID("builtin:person:42", "builtin:person").value(), 42);
  EXPECT_EQ(parseGridQueryID("builtin:person:0", "builtin:person").value(), 0);
  EXPECT_EQ(parseGridQueryID("builtin:labelid:-9223372036854775808", "builtin:labelid").value(), INT64_MIN);
  // Each of these lacks the exact prefix followed by a colon, so the parser is never reached and
  // the message ends with the query, without a strconv part.
  for (const char* q : {"builtin:persons:1", "builtin:person1", "builtin:labelid:1", "builtin:person"}) {
    auto id = parseGridQueryID(q, "builtin:person");
    ASSERT_FALSE(id) << q;
    EXPECT_EQ(id.error().Text(), std::string("invalid query: ") + q);
  }
}

TEST_F(RepoGridTest, LargestIsAtMost5000KnownSizesLargestFirst) {
  // Hidden (999), shared (700) and trashed (500) are larger than all four results, so their
  // absence shows that the visibility filter applies before the ranking.
  EXPECT_THAT(Select({"builtin:largest", 0}), ElementsAre("video", "noTime", "photo", "queued"));

  // Equal sizes: the higher sort key first.
  MustExec("UPDATE media SET local_size = 300 WHERE id = ?", ids.at("photo"));
  EXPECT_THAT(Select({"builtin:largest", 0}), ElementsAre("photo", "video", "noTime", "queued"));

  // 5004 rows with a size: the 4 smallest fall out, largest first.
  MustExec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
      "INSERT INTO media (type, state, local_size, sort_order, ts) "
      "SELECT 0, 1, i, i, '2024-01-01 00:00:00+00:00' FROM n");
  // The sizes 1 to 5000 plus the four seeded ones (300, 300, 200 and 50) make 5004 candidates. The
  // limit of 5000 drops sizes 1 to 4, so 5 comes last and queued, with 50, stays in.
  auto got = Select({"builtin:largest", 0});
  ASSERT_EQ(got.size(), 5000u);
  // The bulk rows were inserted without a file name, so the empty name tells the generated row of
  // a size from a seeded row of the same size, as at 300.
  auto sized = [&](int64_t size) {
    return NameOf(Scalar<int64_t>("SELECT id FROM media WHERE local_size = ? AND file_name = ''", size));
  };
  EXPECT_EQ(got.front(), sized(5000));
  EXPECT_EQ(got.back(), sized(5));
  EXPECT_EQ(std::count(got.begin(), got.end(), "queued"), 1);
  // Among equal sizes (300) the seeded rows, with the higher sort keys, come first.
  auto photo = std::find(got.begin(), got.end(), "photo");
  ASSERT_NE(photo, got.end());
  EXPECT_EQ(*(photo - 1), sized(301));
  EXPECT_EQ(*(photo + 1), "video");
  EXPECT_EQ(*(photo + 2), sized(300));
}

TEST_F(RepoGridTest, BucketsAndOrder) {
  const std::string month = "CASE WHEN ts IS NULL THEN '' ELSE ov_grid_bucket(ts, 'month') END";
  // The grouping is matched without regard to case, and anything unknown or empty becomes month.
  // The text is never copied into the SQL as given, which the DROP TABLE case pins down.
  EXPECT_EQ(gridBucketExpr({}, "Month", "ts"), month);
  EXPECT_EQ(gridBucketExpr({}, "", "ts"), month);
  EXPECT_EQ(gridBucketExpr({"builtin:videos", 0}, "month", "ts"), month);
  EXPECT_EQ(gridBucketExpr({}, "day'); DROP TABLE media; --", "ts"), month);
  EXPECT_EQ(gridBucketExpr({}, "week", "ts"), "CASE WHEN ts IS NULL THEN '' ELSE ov_grid_bucket(ts, 'week') END");
  // Largest-first is not ordered by time, so time buckets would split it into scattered sections.
  // A constant puts all its rows in one, whatever the grouping.
  EXPECT_EQ(gridBucketExpr({" builtin:largest ", 0}, "day", "ts"), "0");

  EXPECT_EQ(gridMediaOrder({" builtin:largest", 0}), "local_size DESC, sort_order DESC");
  EXPECT_EQ(gridMediaOrder({"builtin:Largest", 0}), "sort_order DESC");
  EXPECT_EQ(gridMediaOrder({"", 3}), "sort_order DESC");

  // Every grouping gives every medium of the timeline a bucket, one without a time included.
  auto src = gridSourceQueryColumns({}, "m.id, m.ts, m.sort_order", *clock);
  ASSERT_TRUE(src);
  struct Case {
    std::string grouping, photo;
  };
  // 1 March 2024 is a Friday in the ISO week that begins on 26 February, hence W09. The unknown
  // grouping "x" must give the month.
  const Case cases[] = {{"day", "2024-03-01"}, {"week", "2024-W09"}, {"month", "2024-03"}, {"x", "2024-03"}};
  for (const Case& c : cases) {
    GridContext grid;
    std::string sql = "WITH source AS (" + src->SQL + ") SELECT id, " + gridBucketExpr(grid, c.grouping, "ts") +
                      " FROM source ORDER BY " + std::string(gridMediaOrder(grid));
    auto rows = lib.Db().QueryArgs(ctx, sql, src->Args);
    ASSERT_TRUE(rows) << rows.error().Text();
    std::map<std::string, std::optional<std::string>> buckets;
    while (rows->Next()) {
      int64_t id = 0;
      std::optional<std::string> bucket;
      ASSERT_OK(rows->Scan(id, bucket));
      buckets[NameOf(id)] = bucket;
    }
    ASSERT_OK(rows->Err()) << c.grouping;
    EXPECT_EQ(buckets.size(), 6u) << c.grouping;
    EXPECT_EQ(buckets["photo"], c.photo) << c.grouping;
    // The bucket is read as an optional, so a NULL would differ from the expected empty string. A
    // medium without a time needs a real, empty bucket.
    EXPECT_EQ(buckets["noTime"], "") << c.grouping;
  }

  auto largest = gridSourceQueryColumns({"builtin:largest", 0}, "m.id, m.ts", *clock);
  ASSERT_TRUE(largest);
  int64_t sections = Scalar<int64_t>("WITH source AS (" + largest->SQL + ") SELECT COUNT(DISTINCT " +
                                     gridBucketExpr({"builtin:largest", 0}, "day", "ts") + ") FROM source");
  EXPECT_EQ(sections, 1);
}

TEST_F(RepoGridTest, CountGridMediaByFilter) {
  // Own media only: liked in any state (photo, hidden, trashed), hidden in any state (ignored,
  // hidden, trashedHidden), trashed (trashed, trashedHidden), otherwise the visible library.
  struct Case {
    std::string filter;
    int64_t want;
  };
  // Unlike the grid sources, these counts overlap: "liked" includes the hidden and the trashed
  // row, where "builtin:query_liked" lists only photo. Filter names are case-sensitive, so "Liked"
  // counts the visible library, as any unknown name here does.
  const Case cases[] = {{"liked", 3}, {"hidden", 3}, {"trashed", 2}, {"", 6}, {"Liked", 6}, {"all", 6}};
  for (const Case& c : cases) {
    auto n = repo->CountGridMedia(ctx, c.filter);
    ASSERT_TRUE(n) << c.filter << ": " << n.error().Text();
    EXPECT_EQ(*n, c.want) << c.filter;
  }
  // The context is cancelled before the call, so the count must come back as a Cancelled error and
  // not as a number.
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  auto n = repo->CountGridMedia(cancelled, "liked");
  ASSERT_FALSE(n);
  EXPECT_TRUE(Is(n.error(), ErrorKind::Cancelled)) << n.error().Text();
}

}  // namespace
}  // namespace orvanta::db
