/*
 * Drives the Takeout scan and matching over real ZIP files written to a temporary export folder,
 * then checks the state they leave behind. The fixture writes the archives, runs processZips and
 * then getMatches, and turns the resulting maps into short strings that do not depend on the
 * temporary path. The importer handed in is a stub that keeps progress messages, and the archive
 * opener counts its calls. Nothing is imported: the tests stop at matches, leftover media files,
 * album records and errors.
 */
#include "takeout/takeout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "platform/zip_testing.h"
#include "utils/error_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::takeout {
namespace {

namespace fs = std::filesystem;
using platform::zip_testing::Member;
using platform::zip_testing::Pattern;
using platform::zip_testing::WriteZip;
using temp_dir_testing::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Stands in for the import side: each callback succeeds at once or does nothing, and progress
// calls are the one thing kept.
class RecordingImporter : public GoogleTakeoutImporter {
 public:
  void FailedImport(const std::string&, const std::string&) override {}
  Error ImportCollectionsFromTakeout(const std::vector<AlbumInfo>&) override { return {}; }
  Result<ImportOutcome> ImportTakeout(const api::MediaMetaData*, const platform::LocalMediaItem&,
                                      const std::vector<std::string>&, int64_t) override {
    return ImportOutcome::Imported;
  }
  void SetTakeoutProgress(int64_t done, int64_t total, const std::string& message) override {
    // Joins the three values so that one string comparison covers them: done 1, total 2 and
    // message "Scanning" become "1/2 Scanning".
    progress.push_back(std::to_string(done) + "/" + std::to_string(total) + " " + message);
  }
  void TotalImportTakeout(int64_t) override {}

  std::vector<std::string> progress;
};

// Copies the text's bytes as the member's content, so two files built from equal text are
// byte-identical, which the merge test relies on.
Member file(std::string name, std::string_view text) { return {std::move(name), {text.begin(), text.end()}}; }

// Members are public because the case lambdas in RefusesArchivesItCannotReadWhole reach them
// through a TakeoutTest&, which protected access would not allow from the derived test class.
class TakeoutTest : public ::testing::Test {
 public:
  TakeoutTest()
      : importer_(std::make_shared<RecordingImporter>()),
        takeout_(Context(), slog::Logger(), importer_, [this](const std::string& path) {
          // Counts before opening, so an attempt that fails is counted too.
          ++opens_[path];
          return platform::ZipArchive::Open(path);
        }) {}

  // Writes an archive below the export folder and returns its path.
  std::string zip(const std::string& relative, const std::vector<Member>& members) {
    std::string path = dir_.Join("export/" + relative);
    // relative may name subfolders, as in "b/c/" plus an archive name, and these must exist before
    // the archive is written.
    fs::create_directories(fs::path(path).parent_path());
    WriteZip(path, members);
    return path;
  }

  // Keeps the required order: getMatches works on what processZips collected, so it is skipped
  // when the scan fails and the scan's error is returned.
  Error analyse() {
    if (Error err = takeout_.processZips(dir_.Join("export"))) return err;
    return takeout_.getMatches();
  }

  // Matches as "media <- json [albums]" with archive paths cut to their last element.
  std::vector<std::string> matchTexts() const {
    std::vector<std::string> out;
    for (const auto& [base, list] : takeout_.matches) {
      for (const MatchInfo& m : list) {
        std::string text = shorten(m.FilePath) + " <- " + shorten(m.Json);
        // Appends albums in list order, so a file in two albums A and B ends with " [A] [B]", and
        // one without albums ends after the sidecar path.
        for (const std::string& album : m.Collections) text += " [" + album + "]";
        out.push_back(text);
      }
    }
    return out;
  }
  std::vector<std::string> unmatchedTexts() const {
    std::vector<std::string> out;
    // Reads the keys of the media files still waiting. After analyse these are the files that
    // found no sidecar.
    for (const auto& [path, media] : takeout_.mediaFilesToProcess) out.push_back(shorten(path));
    return out;
  }
  std::string shorten(const std::string& fullPath) const {
    // The trailing slash makes the cut leave no leading "/". An archive directly in the export
    // folder is cut to its file name, while one in a subfolder keeps that part, such as "z/".
    // Paths outside the folder come back unchanged.
    std::string root = dir_.Join("export") + "/";
    return fullPath.starts_with(root) ? fullPath.substr(root.size()) : fullPath;
  }

  TempDir dir_;
  std::shared_ptr<RecordingImporter> importer_;
  std::map<std::string, int> opens_;
  // Declared last so that it is built after and destroyed before opens_, which its opener lambda
  // writes through the captured this.
  GoogleTakeout takeout_;
};

constexpr const char* kZip1 = "takeout-20240102T030405Z-001.zip";
constexpr const char* kZip2 = "takeout-20240102T030405Z-002.zip";

// Covers both ways of pairing. In byte order "(" (0x28) comes before "." (0x2E), so "IMG_3(1).jpg"
// sorts just ahead of "IMG_3.jpg(1).json" and the two are neighbours although their base names
// differ.
TEST_F(TakeoutTest, MatchesByBaseNameAndByNeighbours) {
  zip(kZip1, {
                 file("Takeout/P/IMG_1.jpg", "one"),
                 file("Takeout/P/IMG_1.jpg.json", "{}"),
                 file("Takeout/P/IMG_2.jpg", "two"),
                 file("Takeout/P/IMG_2.jpg.supplemental-metadata.json", "{}"),
                 // Different base names: only the neighbour search pairs these.
                 file("Takeout/P/IMG_3(1).jpg", "three"),
                 file("Takeout/P/IMG_3.jpg(1).json", "{}"),
                 // Sorts after every sidecar: never matched.
                 file("Takeout/P/zzz.jpg", "late"),
             });
  ASSERT_OK(analyse());
  EXPECT_THAT(matchTexts(),
              UnorderedElementsAre(std::string(kZip1) + "/Takeout/P/IMG_1.jpg <- " + kZip1 + "/Takeout/P/IMG_1.jpg.json",
                                   std::string(kZip1) + "/Takeout/P/IMG_2.jpg <- " + kZip1 +
                                       "/Takeout/P/IMG_2.jpg.supplemental-metadata.json",
                                   std::string(kZip1) + "/Takeout/P/IMG_3(1).jpg <- " + kZip1 +
                                       "/Takeout/P/IMG_3.jpg(1).json"));
  EXPECT_TRUE(takeout_.matches.contains("IMG_3(1)")) << "a neighbour match is kept under the media's base name";
  // The exact list also proves that the three matched files have left the map.
  EXPECT_THAT(unmatchedTexts(), ElementsAre(std::string(kZip1) + "/Takeout/P/zzz.jpg"));
}

// One photo lies in a year folder without album metadata and again in an album folder of another
// archive. The result must be one match that keeps the first path and gains the second copy's
// album.
TEST_F(TakeoutTest, IdenticalCopiesMergeWithTheirAlbums) {
  zip(kZip1, {
                 file("Takeout/Photos from 2019/IMG_5.jpg", "same bytes"),
                 file("Takeout/Photos from 2019/IMG_5.jpg.json", "{}"),
                 file("Takeout/Trip/metadata.json", R"({"title": "Trip", "date": {"timestamp": "1562235072"}})"),
                 file("Takeout/Trip/Metadaten.json", R"({"title": "Reise"})"),  // later file of a folder wins
             });
  zip("z/" + std::string(kZip2), {  // read after the first archive
                                     file("Takeout/Trip/IMG_5.jpg", "same bytes"),
                                     file("Takeout/Trip/IMG_5.jpg.json", "{}"),
                                 });
  ASSERT_OK(analyse());
  // Albums are keyed by the folder inside the archive, without the archive path. That lets
  // metadata in the first archive name the album of a file stored in the second.
  ASSERT_TRUE(takeout_.albumMetadata.contains("Takeout/Trip"));
  EXPECT_EQ(takeout_.albumMetadata.at("Takeout/Trip").Name, "Reise");
  std::vector<std::string> texts = matchTexts();
  // Both copies had a sidecar; the one kept first carries the album of the dropped one.
  ASSERT_EQ(texts.size(), 1u) << ::testing::PrintToString(texts);
  EXPECT_THAT(texts[0], ::testing::EndsWith("[Reise]"));
  EXPECT_THAT(texts[0], ::testing::StartsWith(std::string(kZip1) + "/Takeout/Photos from 2019/IMG_5.jpg <- "));
  EXPECT_THAT(unmatchedTexts(), IsEmpty()) << "the dropped copy is no media file to import";
}

TEST_F(TakeoutTest, SkipsHiddenAndRefusesUnsafeOrUnknownEntries) {
  std::string archive = zip(kZip1, {
                                       Member{"Takeout/P/", {}, false, true},  // a folder entry
                                       file("Takeout/P/.DS_Store", "x"),
                                       file("Takeout/P/._IMG.jpg", "x"),
                                       file("Takeout/P/IMG.JSON", "{}"),
                                       file("Takeout/P/notes.txt", "x"),
                                       file("Takeout/../../x.jpg", "x"),
                                       file("/etc/x.jpg", "x"),
                                       file("C:\\x.jpg", "x"),
                                       file("Takeout/./y.jpg", "x"),
                                       file("Takeout/P/ok.jpg", "x"),
                                   });
  ASSERT_OK(analyse());
  EXPECT_THAT(unmatchedTexts(), ElementsAre(std::string(kZip1) + "/Takeout/P/ok.jpg"));
  EXPECT_TRUE(takeout_.supplJsonFiles.empty()) << "IMG.JSON is no sidecar";
  for (const auto& [path, media] : takeout_.mediaFilesToProcess) {
    // Normalising resolves ".." as text, without the disk. An accepted "Takeout/../../x.jpg" would
    // climb out of the archive path and lose the prefix; rfind from position 0 with result 0 is a
    // starts-with test.
    EXPECT_EQ(fs::path(path).lexically_normal().string().rfind(archive + "/", 0), 0u) << path;
  }
  // Hidden files leave their (empty) groups behind; they count in the matching's progress.
  EXPECT_TRUE(takeout_.filesByBaseName.contains(""));
}

TEST_F(TakeoutTest, OpensEachArchiveOncePerRun) {
  std::string a = zip("a/" + std::string(kZip1), {
                                                     file("Takeout/P/IMG_7.jpg", "seven"),
                                                     file("Takeout/P/IMG_7.mp4", "seven video"),
                                                     file("Takeout/P/IMG_7.jpg.json", "{}"),
                                                     file("Takeout/Album/metadata.json", R"({"title": "A"})"),
                                                 });
  std::string b = zip("b/c/" + std::string(kZip2), {
                                                       file("Takeout/P/IMG_7(1).jpg", "seven"),
                                                       file("Takeout/Album/IMG_7.mp4", "seven video"),
                                                   });
  ASSERT_OK(analyse());
  // Compares the whole map, so a second opening in either phase fails, and so does opening a path
  // other than these two.
  EXPECT_EQ(opens_, (std::map<std::string, int>{{a, 1}, {b, 1}}));
  EXPECT_OK(takeout_.CloseArchives());
  // The message counts archives from 1 and shows the bare file name, without the "a/" subfolder.
  EXPECT_THAT(importer_->progress, ::testing::Contains("1/2 Scanning ZIP file 1/2: " + std::string(kZip1)));
  EXPECT_THAT(importer_->progress, ::testing::Contains("2/2 Scanning ZIP file 2/2: " + std::string(kZip2)));
  EXPECT_THAT(importer_->progress, ::testing::Contains(::testing::HasSubstr("Matching media files with metadata...")));
}

TEST_F(TakeoutTest, RefusesArchivesItCannotReadWhole) {
  struct Case {
    const char* name;
    std::function<void(TakeoutTest&)> make;
    // Only the start of the error text is compared, because the rest carries detail that the test
    // does not fix.
    std::string error;
  };
  const Case cases[] = {
      {"folder named like an archive",
       [](TakeoutTest& t) { fs::create_directories(t.dir_.Join(std::string("export/") + kZip1)); }, "zip "},
      {"album file that is no JSON",
       [](TakeoutTest& t) { t.zip(kZip1, {file("Takeout/A/metadata.json", "{not json")}); },
       "failed to get album info from json Takeout/A/metadata.json: "},
  };
  for (const Case& c : cases) {
    TakeoutTest& t = *this;
    // Empties the export folder first, otherwise the archive of the previous case would be scanned
    // again.
    fs::remove_all(dir_.Join("export"));
    fs::create_directories(dir_.Join("export"));
    c.make(t);
    // A new object per case keeps state collected by one case out of the next. It is built without
    // the counting opener, so opens_ stays untouched.
    GoogleTakeout takeout(Context(), slog::Logger(), importer_);
    Error err = takeout.processZips(dir_.Join("export"));
    EXPECT_THAT(err.Text(), ::testing::StartsWith(c.error)) << c.name;
    EXPECT_TRUE(takeout.mediaFilesToProcess.empty()) << c.name;
  }
}

TEST_F(TakeoutTest, StopsWhenCancelled) {
  zip(kZip1, {file("Takeout/P/IMG_1.jpg", "one")});
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // The fixture built takeout_ with a plain context, so the cancelled one is put in its place
  // before the scan starts.
  takeout_.Ctx = ctx;
  EXPECT_TRUE(Is(takeout_.processZips(dir_.Join("export")), Cancelled()));
  // The archive does hold a media file, so an empty map shows that the scan stopped before
  // recording it.
  EXPECT_TRUE(takeout_.mediaFilesToProcess.empty());
}

TEST_F(TakeoutTest, AlbumsComeFromTheMetadataFileOfTheirFolder) {
  zip(kZip1, {
                 file("Takeout/Named/métadonnées.json", R"({"title": "Été", "date": {"timestamp": "1562235072"}})"),
                 file("Takeout/Named/IMG_1.jpg", "one"),
                 file("Takeout/Untitled/metadata.json", R"({"description": "no title", "date": {"timestamp": "0"}})"),
                 file("Takeout/Untitled/IMG_2.jpg", "two"),
             });
  ASSERT_OK(analyse());
  ASSERT_TRUE(takeout_.albumMetadata.contains("Takeout/Named"));
  EXPECT_EQ(takeout_.albumMetadata.at("Takeout/Named").CreationTime.Unix(), 1562235072);
  EXPECT_EQ(takeout_.albumMetadata.at("Takeout/Untitled").CreationTime, Time()) << "0 is no time";
  EXPECT_EQ(takeout_.getCollection("Takeout/Named/IMG_1.jpg"), "Été");
  // The folder has an album record but no title, so there is no name to give and the result is the
  // same as for a file outside any folder.
  EXPECT_EQ(takeout_.getCollection("Takeout/Untitled/IMG_2.jpg"), std::nullopt);
  EXPECT_EQ(takeout_.getCollection("top.jpg"), std::nullopt);
}

TEST(GoogTimeObject, ParsesSecondsOrGivesTheZeroTime) {
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ((googTimeObject{"1562235072", ""}.Time().Unix()), 1562235072);
  // Negative seconds are valid: -86400 is one day before the epoch.
  EXPECT_EQ((googTimeObject{"-86400", ""}.Time().Unix()), -86400);
  // The text must be a whole decimal number: "12x" is not read as 12, a leading space is not
  // skipped and a fraction is not cut off.
  for (const char* text : {"0", "", "12x", " 12", "1.5"}) {
    googTimeObject t{text, ""};
    EXPECT_EQ(t.Time(), Time()) << text;
  }
}

}  // namespace
}  // namespace orvanta::takeout
