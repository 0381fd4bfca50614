/*
 * Runs the Takeout import on small ZIP archives written for each test, then checks the events sent
 * to the page, the rows in the library's database and the log. The fixture builds archives and
 * reads results back with plain SQL, finding a medium by its reference, which is the archive's
 * path followed by the entry's path. Most tests write an export, call Start and then Import; the
 * stop test runs Import repeatedly to follow an importer kept between calls. The last test calls
 * the importer callbacks directly, without an archive.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <vips/vips8>

#include "db/database.h"
#include "db/repo.h"
#include "desktop/app.h"
#include "desktop/app_binding.h"
#include "desktop/app_testing.h"
#include "di/di.h"
#include "platform/image_testing.h"
#include "platform/zip_testing.h"
#include "viewmodels/sync_view_model.h"

namespace orvanta::desktop {
namespace {

namespace fs = std::filesystem;
using app_testing::AppTest;
using app_testing::Event;
using platform::zip_testing::Member;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

constexpr const char* kZip = "takeout-20240102T030405Z-001.zip";

using platform::image_testing::ShadedJpeg;

// Makes a ZIP member out of text, for sidecars and for files whose contents are never decoded.
Member text(std::string name, std::string_view body) { return {std::move(name), {body.begin(), body.end()}}; }

class ImportTest : public AppTest {
 protected:
  std::string folder() { return lib->home.Join("export"); }
  // Writing again replaces the archive at the same path, so the references of its entries stay the
  // same between runs.
  void writeExport(const std::vector<Member>& members) {
    fs::create_directories(folder());
    platform::zip_testing::WriteZip(folder() + "/" + kZip, members);
  }
  // Builds the local_reference the importer stores for an entry: the archive's path is used like a
  // folder, as in ".../export/<zip>/Takeout/x.jpg".
  std::string reference(const std::string& entry) { return folder() + "/" + kZip + "/" + entry; }

  // Text of one value the library answers.
  std::string query(const std::string& sql) {
    // An optional, because group_concat over no rows yields NULL; a NULL is answered as an empty
    // string.
    std::optional<std::string> out;
    EXPECT_OK(lib->di->Db.Get()->QueryRowContext(lib->ctx, sql).Scan(out));
    return out.value_or("");
  }
  // The names of the albums a medium belongs to, sorted and joined by ",".
  std::string albumsOf(const std::string& ref) {
    // The inner query sorts before the names are joined, so two albums give "Holiday,Trip"
    // whatever the order they were added in.
    return query("SELECT group_concat(name, ',') FROM (SELECT c.name FROM collection c JOIN collection_media cm "
                 "ON cm.collection_id = c.id JOIN media m ON m.id = cm.media_id WHERE m.local_reference = '" +
                 ref + "' ORDER BY c.name)");
  }
  // [name, index] of every "takeout_import_filename" event.
  std::vector<std::pair<std::string, int64_t>> announced() {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const Event& e : shell->EventsNamed("takeout_import_filename")) {
      out.emplace_back(e.value->at(0).get<std::string>(), e.value->at(1).get<int64_t>());
    }
    return out;
  }
  // One entry for each run that got as far as announcing its total, so the size of the list also
  // tells how many runs did.
  std::vector<int64_t> totals() {
    std::vector<int64_t> out;
    for (const Event& e : shell->EventsNamed("takeout_total")) out.push_back(e.value->get<int64_t>());
    return out;
  }
};

// Three photos cover three sidecar cases: A has a full one, B has the longer file name and only a
// creation time, and C has none.
TEST_F(ImportTest, RegistersAlbumsAndMediaAndAnnouncesEveryFile) {
  writeExport({
      text("Takeout/Google Photos/Trip/metadata.json", R"({"title": "Trip", "date": {"timestamp": "1562235072"}})"),
      {"Takeout/Google Photos/Trip/A.jpg", ShadedJpeg(10)},
      text("Takeout/Google Photos/Trip/A.jpg.json",
           R"({"photoTakenTime": {"timestamp": "1562235072"}, "favorited": true, "description": "at the lake"})"),
      {"Takeout/Google Photos/Photos from 2019/B.jpg", ShadedJpeg(20)},
      text("Takeout/Google Photos/Photos from 2019/B.jpg.supplemental-metadata.json",
           R"({"creationTime": {"timestamp": "1562235072"}})"),
      {"Takeout/Google Photos/Trip/C.jpg", ShadedJpeg(30)},  // no sidecar
  });
  Start();
  app->Import(folder());

  // Only the media count towards the total; the two photo sidecars and the album's metadata.json
  // do not.
  EXPECT_EQ(totals(), std::vector<int64_t>{3});
  std::vector<std::pair<std::string, int64_t>> files = announced();
  ASSERT_EQ(files.size(), 3u);
  std::vector<std::string> names;
  for (size_t i = 0; i < files.size(); ++i) {
    // The index sent to the page starts at 1 and goes up by one with each file.
    EXPECT_EQ(files[i].second, int64_t(i + 1));
    names.push_back(files[i].first);
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("A.jpg", "B.jpg", "C.jpg"));
  EXPECT_THAT(shell->EventsNamed("takeout_progress"), ::testing::Contains(::testing::Field(
                                                          &Event::value, Json{{"current", 1},
                                                                              {"total", 1},
                                                                              {"message", std::string("Scanning ZIP file 1/1: ") + kZip}})));

  // "Photos from 2019" has no metadata.json here and makes no album; only the titled folder does.
  EXPECT_EQ(query("SELECT group_concat(name) FROM collection"), "Trip");
  const std::string a = reference("Takeout/Google Photos/Trip/A.jpg");
  // The liked flag comes from "favorited", and timestamp 1562235072 is 10:11:12 UTC on 4 July
  // 2019.
  EXPECT_EQ(query("SELECT liked || ' ' || state || ' ' || ts FROM media WHERE local_reference = '" + a + "'"),
            "1 -6 2019-07-04 10:11:12+00:00");
  EXPECT_EQ(albumsOf(a), "Trip");
  EXPECT_EQ(query("SELECT count(*) FROM media WHERE meta_data IS NOT NULL AND length(meta_data) > 0 AND "
                  "local_reference = '" + a + "'"),
            "1");
  const std::string b = reference("Takeout/Google Photos/Photos from 2019/B.jpg");
  EXPECT_EQ(query("SELECT ts FROM media WHERE local_reference = '" + b + "'"), "2019-07-04 10:11:12+00:00")
      << "the creation time stands in";
  // Album membership comes from the folder, so a photo without a sidecar still joins.
  EXPECT_EQ(albumsOf(reference("Takeout/Google Photos/Trip/C.jpg")), "Trip");
  EXPECT_EQ(query("SELECT count(*) FROM media"), "3");
}

// The Takeout folder chosen in the dialog, whose name is not valid UTF-8, is read where it lies,
// though the page knows its name only repaired.
TEST_F(ImportTest, AFolderChosenWhoseNameIsNotUtf8IsImported) {
  // The byte 0xff occurs nowhere in valid UTF-8, so this name cannot pass through JSON text
  // unchanged.
  const std::string chosen = lib->home.Join("Takeout \xff");
  fs::create_directories(chosen);
  platform::zip_testing::WriteZip(chosen + "/" + kZip, {{"Takeout/Google Photos/Trip/A.jpg", ShadedJpeg(10)}});
  Start();
  // The path that the folder dialog answers when OpenFolder asks for it.
  shell->folder = chosen;
  auto shown = Call(*app, "OpenFolder", Json::array());
  ASSERT_TRUE(shown) << shown.error().Text();

  // The path goes back in the form the page holds; Import has to find the folder on disk from it.
  ASSERT_TRUE(Call(*app, "Import", Json::array({app_testing::ThroughThePage(*shown)})));
  EXPECT_EQ(totals(), std::vector<int64_t>{1});
  // The stored reference keeps the original bytes of the folder's name and not the repaired ones.
  EXPECT_EQ(query("SELECT group_concat(local_reference) FROM media"),
            chosen + "/" + kZip + "/Takeout/Google Photos/Trip/A.jpg");
}

// The export's albums are the user's own: a deleted album or one shared with the user under the
// same name is not joined; an own active one is, whatever the letters' case.
TEST_F(ImportTest, PhotosJoinOnlyTheUsersOwnActiveAlbums) {
  // Each case puts one album named "trip" in the library first and then imports an export whose
  // album is titled "Trip".
  struct Case {
    const char* name;
    const char* existing;  // SQL values of the album already there: state, received_share, owner_id
  } cases[] = {
      {"deleted", "1, 0, NULL"},
      {"shared with the user", "0, 1, 77"},
      {"own, other case", "0, 0, NULL"},
  };
  Start();
  // The owner that the shared album of the second case refers to by its id 77.
  ASSERT_OK(lib->di->Db.Get()->ExecContext(lib->ctx, "INSERT INTO user (remote_id, first_name, last_name) "
                                                     "VALUES (77, 'Ann', 'Lee')"));
  int seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The links go first, then the albums and media they point to, so that each case starts from
    // an empty library.
    ASSERT_OK(lib->di->Db.Get()->ExecContext(lib->ctx, "DELETE FROM collection_media"));
    ASSERT_OK(lib->di->Db.Get()->ExecContext(lib->ctx, "DELETE FROM collection"));
    ASSERT_OK(lib->di->Db.Get()->ExecContext(lib->ctx, "DELETE FROM media"));
    ASSERT_OK(lib->di->Db.Get()->ExecContext(
        lib->ctx, std::string("INSERT INTO collection (name, remote_id, state, received_share, owner_id, updated_at, "
                              "\"key\") VALUES ('trip', 'r1', ") +
                      c.existing + ", '2024-01-01 00:00:00+00:00', x'00')"));
    const std::string existing = query("SELECT id FROM collection");
    fs::remove_all(folder());
    writeExport({
        text("Takeout/Google Photos/Trip/metadata.json", R"({"title": "Trip"})"),
        {"Takeout/Google Photos/Trip/A.jpg", ShadedJpeg(++seed)},
    });

    app->Import(folder());

    const std::string a = reference("Takeout/Google Photos/Trip/A.jpg");
    const std::string joined = query("SELECT group_concat(cm.collection_id) FROM collection_media cm JOIN media m ON "
                                     "m.id = cm.media_id WHERE m.local_reference = '" + a + "'");
    // Wrapping one side in std::string compares the text; two const char pointers would compare
    // addresses.
    const bool own = c.existing == std::string("0, 0, NULL");
    if (own) {
      EXPECT_EQ(joined, existing);
      EXPECT_EQ(query("SELECT count(*) FROM collection"), "1") << "no second album";
    } else {
      // An empty result would pass this check as well, but the query after it needs a real id to
      // answer "Trip 0 0".
      EXPECT_NE(joined, existing);
      EXPECT_EQ(query("SELECT name || ' ' || state || ' ' || received_share FROM collection WHERE id = " + joined),
                "Trip 0 0")
          << "a new album of the user's own";
      EXPECT_EQ(query("SELECT count(*) FROM collection_media WHERE collection_id = " + existing), "0");
    }
  }
}

// With photo backup off the export's photos are not registered: they are reported as skipped, not
// as imported, counted apart at the end by their type, and a later run with the backup on imports
// them (while it skips the clip, whose backup is off now).
TEST_F(ImportTest, PhotosLeftOutByTheirBackupSettingAreSkippedAndALaterRunImportsThem) {
  // The clip is only the text "a clip", so it counts as a video by its name and not by its
  // contents.
  writeExport({
      text("Takeout/Google Photos/Trip/metadata.json", R"({"title": "Trip"})"),
      {"Takeout/Google Photos/Trip/A.jpg", ShadedJpeg(10)},
      text("Takeout/Google Photos/Trip/A.jpg.json", R"({"photoTakenTime": {"timestamp": "1562235072"}})"),
      {"Takeout/Google Photos/Trip/B.jpg", ShadedJpeg(20)},
      text("Takeout/Google Photos/Trip/C.mp4", "a clip"),
  });
  Start();
  // Turns photo backup off and leaves video backup on, so of the three files only the clip is
  // registered.
  core->Settings()->EnableCamera(false);
  const auto skippedNames = [&] {
    std::vector<std::string> out;
    for (const Event& e : shell->EventsNamed("takeout_skipped_filename")) out.push_back(e.value->at(0).get<std::string>());
    return out;
  };
  const auto skippedTotals = [&] {
    std::vector<Json> out;
    for (const Event& e : shell->EventsNamed("takeout_skipped")) out.push_back(*e.value);
    return out;
  };

  app->Import(folder());

  EXPECT_THAT(skippedNames(), ::testing::UnorderedElementsAre("A.jpg", "B.jpg"));
  ASSERT_EQ(announced().size(), 1u);
  EXPECT_EQ(announced()[0].first, "C.mp4");
  // Two files were skipped and none of them was a video, so photos is 2 - 0 = 2.
  EXPECT_EQ(skippedTotals(), std::vector<Json>{Json({{"photos", 2}, {"videos", 0}})});
  EXPECT_EQ(query("SELECT group_concat(local_reference) FROM media"),
            reference("Takeout/Google Photos/Trip/C.mp4"));
  EXPECT_THAT(lib->log.LinesWith("Takeout import finished"), ElementsAre(HasSubstr("files=3 skipped=2")));

  core->Settings()->EnableCamera(true);
  core->Settings()->EnableVideo(false);
  // Drops the first run's events, so that the checks below see the second run alone.
  shell->Clear();
  app->Import(folder());

  // The clip is already in the library from the first run, yet it is reported as skipped because
  // its backup is now off.
  EXPECT_THAT(skippedNames(), ::testing::ElementsAre("C.mp4"));
  // The one skipped file is a video, which leaves 1 - 1 = 0 photos.
  EXPECT_EQ(skippedTotals(), std::vector<Json>{Json({{"photos", 0}, {"videos", 1}})});
  EXPECT_EQ(query("SELECT count(*) FROM media WHERE type = 0"), "2");
  const std::string a = reference("Takeout/Google Photos/Trip/A.jpg");
  EXPECT_EQ(query("SELECT ts FROM media WHERE local_reference = '" + a + "'"), "2019-07-04 10:11:12+00:00");
  EXPECT_EQ(albumsOf(a), "Trip");
}

// Seven photos, six of them with a sidecar. The first call is stopped after two, the second does
// the other five, and the third begins anew.
TEST_F(ImportTest, AStoppedImportContinuesWithTheSameFolder) {
  std::vector<Member> members = {text("Takeout/Google Photos/Trip/metadata.json", R"({"title": "Trip"})")};
  std::vector<std::string> all;
  for (int i = 0; i < 6; ++i) {
    const std::string name = "IMG_" + std::to_string(i) + ".jpg";
    // Each photo has a shade of its own, since identical pictures would be merged into one medium
    // and spoil the counts.
    members.push_back({"Takeout/Google Photos/Trip/" + name, ShadedJpeg(i * 10)});
    members.push_back(text("Takeout/Google Photos/Trip/" + name + ".json", R"({"description": "d"})"));
    all.push_back(name);
  }
  members.push_back({"Takeout/Google Photos/Trip/lone.jpg", ShadedJpeg(99)});
  all.push_back("lone.jpg");
  writeExport(members);

  // The user presses Stop the moment the second file is announced: the front end's "stop_import"
  // reaches App's listener on the import's thread.
  shell->afterEmit = [s = shell.get(), seen = std::make_shared<std::atomic<int>>(0)](std::string_view name) {
    // The counter passes 2 only once and is never reset, so the stop is sent in the first run and
    // not in the second.
    if (name == "takeout_import_filename" && ++*seen == 2) s->Send("stop_import");
  };
  Start();
  app->Import(folder());
  EXPECT_THAT(lib->log.Lines(), ::testing::Contains(HasSubstr("Import cancelled")));
  const size_t first = announced().size();
  ASSERT_EQ(first, 2u) << "the stop is noticed before the next base name";
  // The files not reached before the stop are not reported as failed.
  EXPECT_THAT(shell->EventsNamed("takeout_failed_filename"), IsEmpty());

  app->Import(folder());
  // The continued run announces the whole export again, 7 and not the 5 files that are left.
  EXPECT_EQ(totals(), (std::vector<int64_t>{7, 7}));
  std::vector<std::string> names;
  std::vector<int64_t> numbers;
  for (const auto& [name, index] : announced()) {
    names.push_back(name);
    numbers.push_back(index);
  }
  EXPECT_THAT(names, UnorderedElementsAreArray(all)) << "every file once over both calls";
  // The numbering carries on over the stop: 1 and 2 come from the first call, 3 to 7 from the
  // second.
  EXPECT_EQ(numbers, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(query("SELECT count(*) FROM media"), "7");
  EXPECT_EQ(query("SELECT count(*) FROM collection"), "1") << "the albums handed over again exist once";

  // Finished: a third call is a fresh run that registers nothing new.
  shell->Clear();
  // The second call ran to its end and so dropped its importer, which makes this one count from 1
  // again.
  app->Import(folder());
  EXPECT_EQ(totals(), std::vector<int64_t>{7});
  EXPECT_EQ(announced().front().second, 1);
  // The files are announced anew, but their references are already known, so no rows are added.
  EXPECT_EQ(query("SELECT count(*) FROM media"), "7");
}

TEST_F(ImportTest, AFailedImportIsLoggedAndTheSyncScreenUpdated) {
  fs::create_directories(folder());
  {
    // The inner block closes the stream, so the contents are on disk before the import reads them.
    std::ofstream broken(folder() + "/" + kZip);
    broken << "no archive";
  }
  // Written straight to the database, so the sync screen has not yet been told of this waiting
  // item.
  ASSERT_OK(lib->di->Db.Get()->ExecContext(
      lib->ctx, "INSERT INTO media (local_reference, type, state, file_name) VALUES ('/p/a.jpg', 0, -5, 'a.jpg')"));
  Start();
  // The message must differ beforehand, or the same check after the import would prove nothing.
  ASSERT_NE(core->GetViewModels()->SyncViewModel->Render()->message(), "1 item waiting for backup");
  app->Import(folder());
  EXPECT_THAT(lib->log.TailsWith("level=ERROR"), ::testing::Contains(HasSubstr("Not a zip archive")));
  EXPECT_THAT(announced(), IsEmpty());
  // A failed import still refreshes the upload count at its end; only a cancelled one returns
  // before that.
  EXPECT_EQ(core->GetViewModels()->SyncViewModel->Render()->message(), "1 item waiting for backup");
}

// A sidecar that cannot be decoded: its photo is registered without the sidecar's metadata, in
// the album of its identical copy too, and the page is told which file and why.
TEST_F(ImportTest, AFileWhoseSidecarCannotBeReadIsImportedAndReported) {
  // The two A.jpg files are the same picture in different albums, and the timestamp "12abc" is not
  // a number. B is sound and shows that the import goes on after the bad sidecar.
  writeExport({
      text("Takeout/Google Photos/Trip/metadata.json", R"({"title": "Trip"})"),
      text("Takeout/Google Photos/Holiday/metadata.json", R"({"title": "Holiday"})"),
      {"Takeout/Google Photos/Trip/A.jpg", ShadedJpeg(10)},
      text("Takeout/Google Photos/Trip/A.jpg.json", R"({"photoTakenTime": {"timestamp": "12abc"}, "favorited": true})"),
      {"Takeout/Google Photos/Holiday/A.jpg", ShadedJpeg(10)},
      {"Takeout/Google Photos/Trip/B.jpg", ShadedJpeg(20)},
      text("Takeout/Google Photos/Trip/B.jpg.json", R"({"photoTakenTime": {"timestamp": "1562235072"}})"),
  });
  Start();
  app->Import(folder());

  const std::string a = reference("Takeout/Google Photos/Trip/A.jpg");
  std::vector<Json> failed;
  for (const Event& e : shell->EventsNamed("takeout_failed_filename")) failed.push_back(*e.value);
  // Reported once for the file whose sidecar is bad, and not again for its identical copy.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].value("name", ""), a);
  EXPECT_THAT(failed[0].value("reason", ""),
              ::testing::AllOf(HasSubstr("imported without its metadata"),
                               HasSubstr("Takeout/Google Photos/Trip/A.jpg.json"), HasSubstr("12abc")));
  // Three files but two announcements: the copies of A.jpg count as one medium.
  EXPECT_EQ(announced().size(), 2u);
  EXPECT_EQ(query("SELECT count(*) FROM media"), "2");
  // The sidecar says "favorited": true, yet liked is 0: no part of it is used once one value fails
  // to decode. The 1 says that no metadata is stored.
  EXPECT_EQ(query("SELECT liked || ' ' || (meta_data IS NULL OR length(meta_data) = 0) FROM media WHERE "
                  "local_reference = '" + a + "'"),
            "0 1")
      << "nothing of the sidecar";
  EXPECT_EQ(albumsOf(a), "Holiday,Trip");
  // A bad sidecar concerns one file; "error_takeout" is for an import that failed as a whole.
  EXPECT_THAT(shell->EventsNamed("error_takeout"), IsEmpty());
}

// An archive that cannot be read stops the import before anything is registered, and the page
// is told with the archive's name; a folder on the way whose name holds ".zip" is no archive.
TEST_F(ImportTest, AnArchiveThatCannotBeReadIsReportedWithItsName) {
  // The folder "backup.zip.d" holds ".zip" in its name, so cutting the path at the first ".zip"
  // would name the wrong archive.
  const std::string exportFolder = lib->home.Join("backup.zip.d/export");
  const std::string archive = exportFolder + "/" + kZip;
  std::vector<Member> members = {
      text("Takeout/Google Photos/Trip/metadata.json", R"({"title": "Trip"})"),
      {"Takeout/Google Photos/Trip/A.jpg", ShadedJpeg(10)},
      text("Takeout/Google Photos/Trip/A.jpg.json", R"({"description": "a long enough description"})"),
  };
  struct Case {
    const char* name;
    std::function<void()> write;
    const char* error;
  };
  const Case cases[] = {
      {"garbage", [&] { std::ofstream(archive) << "no archive"; }, "Not a zip archive"},
      {"truncated",
       [&] {
         platform::zip_testing::WriteZip(archive, members);
         // A ZIP file keeps its directory at the end, so half a file has lost it and is refused
         // like garbage.
         fs::resize_file(archive, fs::file_size(archive) / 2);
       },
       "Not a zip archive"},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(exportFolder);
    fs::create_directories(exportFolder);
    c.write();
    shell->Clear();
    app->Import(exportFolder);

    auto errors = shell->EventsNamed("error_takeout");
    ASSERT_EQ(errors.size(), 1u);
    const Json& value = *errors[0].value;
    EXPECT_EQ(value.value("title", ""), "takeout.failed_title");
    EXPECT_EQ(value.value("description", ""), "takeout.failed_description");
    // The page gets only the last part of the path as the archive's name; the full path stands in
    // the error text.
    EXPECT_EQ(value["data"].value("archive", ""), kZip);
    EXPECT_THAT(value["data"].value("error", ""), ::testing::AllOf(HasSubstr(archive), HasSubstr(c.error)));
    EXPECT_THAT(announced(), IsEmpty());
    EXPECT_EQ(query("SELECT count(*) FROM media"), "0");
  }

  // Readable, the same export below the same folders imports.
  fs::remove_all(exportFolder);
  // The earlier runs failed and dropped their importers, so this import does not inherit anything
  // from them.
  fs::create_directories(exportFolder);
  platform::zip_testing::WriteZip(archive, members);
  shell->Clear();
  app->Import(exportFolder);
  EXPECT_THAT(shell->EventsNamed("error_takeout"), IsEmpty());
  EXPECT_EQ(query("SELECT local_reference FROM media"), archive + "/Takeout/Google Photos/Trip/A.jpg");
}

// The importer calls them in the program; the page cannot (they are not bound).
TEST_F(ImportTest, TheCallbacksSendTheirEventsAndReachTheLibrary) {
  Start();
  // No archive is written here: the callback registers the reference it is given, and the file
  // itself does not exist.
  const std::string ref = folder() + "/" + kZip + "/Takeout/x.jpg";
  api::MediaMetaData metadata;
  metadata.Description = "called";
  platform::LocalMediaItem item;
  item.LocalReference = ref;
  item.Type = 0;
  item.Name = "x.jpg";
  item.Liked = true;
  // An event with an empty name means that the call must send nothing at all.
  struct Case {
    std::string name;
    std::function<Error()> call;
    Event event;
  };
  // The order matters: the album "Called" is handed over before the medium that is to join it.
  const std::vector<Case> cases = {
      {"TotalImportTakeout", [&] { app->TotalImportTakeout(5); return Error(); }, {"takeout_total", Json(5)}},
      {"FailedImport", [&] { app->FailedImport("IMG_1", ""); return Error(); }, {"takeout_failed_filename", Json("IMG_1")}},
      {"FailedImport with a reason",
       [&] { app->FailedImport("/t/x.zip/a.jpg", "imported without its metadata"); return Error(); },
       {"takeout_failed_filename", Json{{"name", "/t/x.zip/a.jpg"}, {"reason", "imported without its metadata"}}}},
      {"SetTakeoutProgress",
       [&] { app->SetTakeoutProgress(2, 9, "Matching files: 2/9"); return Error(); },
       {"takeout_progress", Json{{"current", 2}, {"total", 9}, {"message", "Matching files: 2/9"}}}},
      {"ImportCollectionsFromTakeout", [&] { return app->ImportCollectionsFromTakeout({{"Called", Time{}}}); }, {}},
      {"ImportTakeout",
       [&]() -> Error {
         // The 4 is the index, which comes back unchanged as the second element of the event.
         auto outcome = app->ImportTakeout(&metadata, item, {"Called"}, 4);
         if (!outcome) return outcome.error();
         return *outcome == takeout::ImportOutcome::Imported ? Error() : Error("the entry was skipped");
       },
       {"takeout_import_filename", Json::array({"x.jpg", 4})}},
  };
  for (const Case& c : cases) {
    shell->Clear();
    EXPECT_OK(c.call()) << c.name;
    if (c.event.name.empty()) {
      EXPECT_THAT(shell->Events(), IsEmpty()) << c.name;
    } else {
      EXPECT_THAT(shell->Events(), ElementsAre(c.event)) << c.name;
    }
    // Cuts the case's name at its first space, so "FailedImport with a reason" looks up
    // "FailedImport". Without a space, find gives npos and the whole name is used.
    EXPECT_FALSE(BoundMethods().Find(c.name.substr(0, c.name.find(' ')))) << c.name << " is bound";
  }
  EXPECT_EQ(albumsOf(ref), "Called");
  // The liked flag comes from the media item here, since the metadata record sets only a
  // description.
  EXPECT_EQ(query("SELECT liked FROM media WHERE local_reference = '" + ref + "'"), "1");
}

}  // namespace
}  // namespace orvanta::desktop
