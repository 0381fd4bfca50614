/*
 * Runs whole Takeout imports against small ZIP archives written into a temporary folder, and
 * checks what reaches the importer, the log and the run's own state. The fixture ties a
 * GoogleTakeout to a recording importer: a test writes archives, sets a context, calls
 * ProcessTakeout and then reads the records. Hooks in the importer let a test cancel or refuse in
 * the middle of a run, which is how resuming, fresh starts and error texts are exercised. A second
 * fixture feeds single sidecars to GetMetadataFromJson, and a last test covers the removal of
 * control characters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>

#include "platform/zip_reader.h"
#include "platform/zip_testing.h"
#include "takeout/takeout.h"
#include "utils/error_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::takeout {
namespace {

namespace fs = std::filesystem;
using platform::zip_testing::Member;
using platform::zip_testing::WriteZip;
using temp_dir_testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// Copies the text into the member's byte buffer, so a literal or a temporary string may be passed
// as the content.
Member file(std::string name, std::string_view text) { return {std::move(name), {text.begin(), text.end()}}; }

// One ImportTakeout call as the importer saw it.
struct Imported {
  // Empty when the importer was handed a null pointer, which is how a file without usable metadata
  // arrives.
  std::optional<api::MediaMetaData> metadata;
  platform::LocalMediaItem item;
  std::vector<std::string> albums;
  // The running number passed with the call; the first file of a fresh run gets 1.
  int64_t number = 0;
};

// Stands in for the real importer: it notes down each call and answers with success unless a test
// sets an error, a type to skip or a hook. The records are never cleared here, so a test that runs
// twice on one importer either clears them itself or expects the entries of both runs.
class RecordingImporter : public GoogleTakeoutImporter {
 public:
  void FailedImport(const std::string& name, const std::string& reason) override {
    failed.push_back(name);
    reasons.push_back(reason);
  }
  // The call is recorded before the answer is given, so a refused album list still shows up in
  // albumCalls.
  Error ImportCollectionsFromTakeout(const std::vector<AlbumInfo>& list) override {
    albumCalls.push_back(list);
    return albumError;
  }
  Result<ImportOutcome> ImportTakeout(const api::MediaMetaData* metadata, const platform::LocalMediaItem& item,
                                      const std::vector<std::string>& collections, int64_t number) override {
    // The metadata is copied out of the pointer, so the record stays valid whatever happens to the
    // pointed-to object after the call.
    Imported call{metadata ? std::optional(*metadata) : std::nullopt, item, collections, number};
    // The hook runs before the call is recorded. During the hook, imported therefore holds just
    // the earlier calls, and a call refused by the hook leaves no entry; the tests that count
    // calls or look for a sibling file depend on both.
    if (onImport) {
      if (Error err = onImport(call)) return Fail(err);
    }
    // A skipped file is recorded like an imported one; only the outcome returned to the caller
    // differs.
    const bool skip = skipType && item.Type == *skipType;
    imported.push_back(std::move(call));
    return skip ? ImportOutcome::Skipped : ImportOutcome::Imported;
  }
  void SetTakeoutProgress(int64_t, int64_t, const std::string& message) override {
    // The hook is called from inside the running import, so a test can cancel at an exact point by
    // waiting for a certain message. The two counts are ignored.
    if (onProgress) onProgress(message);
  }
  void TotalImportTakeout(int64_t total) override { totals.push_back(total); }

  // The name of each imported file, in call order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Imported& i : imported) out.push_back(i.item.Name);
    return out;
  }
  // Gives the first call with that item name, or null if there was none. The pointer leads into
  // the imported vector, so it must not be used after another call has been recorded or the vector
  // cleared.
  const Imported* find(std::string_view name) const {
    for (const Imported& i : imported) {
      if (i.item.Name == name) return &i;
    }
    return nullptr;
  }

  // Names exactly as passed to FailedImport: an archive path with its member for a single file, or
  // a bare base name such as "A" when handing over a matched base name failed.
  std::vector<std::string> failed;
  std::vector<std::string> reasons;  // one per failed name
  std::vector<std::vector<AlbumInfo>> albumCalls;
  std::vector<Imported> imported;
  // One entry for each announcement, so a second run on the same importer appends a second total.
  std::vector<int64_t> totals;
  // Default constructed it means success; once set, it is returned from each album call.
  Error albumError;
  // Files of this type are answered as skipped.
  std::optional<int> skipType;
  // Left empty, it accepts all files. A returned error refuses the call.
  std::function<Error(const Imported&)> onImport;
  std::function<void(const std::string&)> onProgress;
};

constexpr const char* kZip1 = "takeout-20240102T030405Z-001.zip";
constexpr const char* kZip2 = "takeout-20240102T030405Z-002.zip";

// Holds one temporary folder, one log capture and one importer with the takeout object bound to
// it. Assigning a new importer_ does not rebind takeout_, which is why tests that want a fresh
// importer for each case also build a local GoogleTakeout.
class RunTest : public ::testing::Test {
 public:
  RunTest() : importer_(std::make_shared<RecordingImporter>()), takeout_(Context(), log_.logger, importer_) {}

  std::string folder() const { return dir_.Join("export"); }
  // The name may contain folders, which are created first. The returned path is the prefix that
  // the references of the archive's members are expected to carry.
  std::string zip(const std::string& name, const std::vector<Member>& members) {
    std::string path = folder() + "/" + name;
    fs::create_directories(fs::path(path).parent_path());
    WriteZip(path, members);
    return path;
  }
  // A fresh cancellable context for the next call; the returned function cancels it.
  CancelFunc newContext() {
    // Replaces the context of takeout_, so a cancelled one from an earlier call does not stop the
    // next. Tests that never stop a run simply drop the returned function.
    auto [ctx, cancel] = WithCancel(Context());
    takeout_.Ctx = ctx;
    return cancel;
  }

  // The order of these members matters: takeout_ is built from log_ and importer_, so both must be
  // declared before it. They are then also destroyed after it.
  TempDir dir_;
  slog_testing::Capture log_{slog::LevelDebug};
  std::shared_ptr<RecordingImporter> importer_;
  GoogleTakeout takeout_;
};

// An export with albums, several files under one base name, a copy in two folders, a numbered
// copy found by the neighbour search, and files without sidecar.
std::vector<Member> exportMembers() {
  // Seven of these members are media files, and the two IMG_1.jpg hold the same bytes, so six
  // files are expected to be handed over. The 2019 folder has no album file and the one in
  // Untitled has no title, which leaves Trip as the only album.
  return {
      file("Takeout/Trip/metadata.json", R"({"title": "Trip", "date": {"timestamp": "1562235072"}})"),
      file("Takeout/Untitled/metadata.json", R"({"description": "no title"})"),
      file("Takeout/Trip/IMG_1.jpg", "one"),
      file("Takeout/Trip/IMG_1.jpg.json", R"({"photoTakenTime": {"timestamp": "1562235072"}, "favorited": true})"),
      file("Takeout/2019/IMG_1.jpg", "one"),  // the same bytes: dropped, its album would go to the kept one
      file("Takeout/2019/IMG_1.jpg.json", R"({"photoTakenTime": {"timestamp": "1562235072"}})"),
      file("Takeout/2019/LIVE.jpg", "live still"),
      file("Takeout/2019/LIVE.mp4", "live motion"),
      file("Takeout/2019/LIVE.jpg.json", R"({"creationTime": {"timestamp": "1562235072"}})"),
      file("Takeout/2019/IMG_3(1).jpg", "three"),
      file("Takeout/2019/IMG_3.jpg(1).json", R"({"description": "numbered"})"),
      file("Takeout/Trip/alone.jpg", "no sidecar"),
      file("Takeout/Untitled/plain.mp4", "no sidecar either"),
  };
}

// Checks one complete run from the album list to the state left behind. The total of 6 must be the
// number of files: LIVE.jpg and LIVE.mp4 share a base name but count as two.
TEST_F(RunTest, HandsOverAlbumsMatchedAndUnmatchedMediaWithTheAnnouncedTotal) {
  zip(kZip1, exportMembers());
  newContext();
  ASSERT_OK(takeout_.ProcessTakeout(folder()));

  ASSERT_EQ(importer_->albumCalls.size(), 1u);
  ASSERT_EQ(importer_->albumCalls[0].size(), 1u) << "an album file without title makes no album";
  EXPECT_EQ(importer_->albumCalls[0][0].Name, "Trip");
  EXPECT_EQ(importer_->albumCalls[0][0].CreationTime.Unix(), 1562235072);

  EXPECT_THAT(importer_->names(),
              UnorderedElementsAre("IMG_1.jpg", "LIVE.jpg", "LIVE.mp4", "IMG_3(1).jpg", "alone.jpg", "plain.mp4"));
  ASSERT_EQ(importer_->totals, std::vector<int64_t>{6}) << "every file handed over counts, not base names";
  // The numbers follow the order of the calls without gaps, 1 to 6, across matched and unmatched
  // files alike.
  for (size_t i = 0; i < importer_->imported.size(); ++i) EXPECT_EQ(importer_->imported[i].number, int64_t(i + 1));
  EXPECT_THAT(importer_->failed, IsEmpty());

  // Both copies of IMG_1.jpg have a sidecar, but only the one in Trip says favorited. A liked item
  // with the Trip reference thus shows that file and sidecar were taken from the same copy.
  const Imported* one = importer_->find("IMG_1.jpg");
  ASSERT_NE(one, nullptr);
  ASSERT_TRUE(one->metadata);
  EXPECT_EQ(one->metadata->Timestamp.Unix(), 1562235072);
  EXPECT_TRUE(one->item.Liked);
  EXPECT_EQ(one->item.Type, 0);
  EXPECT_THAT(one->albums, ElementsAre("Trip"));
  EXPECT_EQ(one->item.LocalReference, folder() + "/" + kZip1 + "/Takeout/Trip/IMG_1.jpg") << "the copy read first";

  // The still and the video share the sidecar LIVE.jpg.json, which holds just a creationTime. That
  // time goes into DateAdded as text and leaves the capture time unset: 1562235072 becomes
  // 2019-07-04T10:11:12Z.
  for (const char* name : {"LIVE.jpg", "LIVE.mp4"}) {
    const Imported* live = importer_->find(name);
    ASSERT_NE(live, nullptr) << name;
    ASSERT_TRUE(live->metadata) << name;
    EXPECT_TRUE(live->metadata->Timestamp.IsZero()) << name;
    EXPECT_EQ(live->item.DateAdded, "2019-07-04T10:11:12Z") << name;
  }
  EXPECT_EQ(importer_->find("LIVE.mp4")->item.Type, 1);
  // The number sits in different places, IMG_3(1).jpg against IMG_3.jpg(1).json, so the
  // description arrives only if the search for a neighbouring name paired the two.
  EXPECT_EQ(importer_->find("IMG_3(1).jpg")->metadata->Description, "numbered");

  // A file without a sidecar gets no metadata but still belongs to the album of its folder.
  // plain.mp4 gets none, because its folder's album file has no title.
  const Imported* alone = importer_->find("alone.jpg");
  EXPECT_FALSE(alone->metadata);
  EXPECT_THAT(alone->albums, ElementsAre("Trip"));
  EXPECT_EQ(alone->item.LocalReference, folder() + "/" + kZip1 + "/Takeout/Trip/alone.jpg");
  EXPECT_THAT(importer_->find("plain.mp4")->albums, IsEmpty());

  // A finished run leaves no matches and a counter of 0, so that the next call has nothing to
  // resume, while the source path stays set.
  EXPECT_TRUE(takeout_.matches.empty());
  EXPECT_EQ(takeout_.sourcePath, folder());
  EXPECT_EQ(takeout_.counter, 0);
}

// Folders on the way to an archive whose names hold ".zip", one named like an archive among
// them, misdirect nothing: every file goes over with its sidecar and album, under a reference
// that names its member of the archive.
TEST_F(RunTest, ArchivesBelowFoldersWithZipInTheirNamesAreImported) {
  // One of the folders, old.zip, has exactly the ending of an archive. Splitting a path at the
  // first or at any other ".zip" than the last one here would point at a folder.
  const std::string archive = zip(std::string("trip.zipline/x.zip.d/old.zip/") + kZip1, exportMembers());
  newContext();
  ASSERT_OK(takeout_.ProcessTakeout(folder()));

  EXPECT_THAT(importer_->names(),
              UnorderedElementsAre("IMG_1.jpg", "LIVE.jpg", "LIVE.mp4", "IMG_3(1).jpg", "alone.jpg", "plain.mp4"));
  EXPECT_THAT(importer_->failed, IsEmpty());
  const Imported* one = importer_->find("IMG_1.jpg");
  ASSERT_NE(one, nullptr);
  ASSERT_TRUE(one->metadata) << "the sidecar was read";
  EXPECT_EQ(one->metadata->Timestamp.Unix(), 1562235072);
  EXPECT_THAT(one->albums, ElementsAre("Trip"));
  // Splitting the reference again must lead back to the real archive, or the importer could not
  // open the file it was handed.
  for (const Imported& i : importer_->imported) {
    platform::zipPathParts parts = platform::splitZipPath(i.item.LocalReference);
    EXPECT_TRUE(parts.found) << i.item.LocalReference;
    EXPECT_EQ(parts.archive, archive) << i.item.LocalReference;
  }
}

// Files the importer skips are counted apart, in the run's running state and its final report;
// a fresh run counts from 0 again.
TEST_F(RunTest, FilesTheImporterSkipsAreCountedApart) {
  zip(kZip1, exportMembers());
  // Type 1 is video, which covers LIVE.mp4 and plain.mp4 in this export.
  importer_->skipType = 1;
  newContext();
  ASSERT_OK(takeout_.ProcessTakeout(folder()));

  EXPECT_EQ(importer_->imported.size(), 6u) << "every file is handed over";
  EXPECT_EQ(takeout_.skipped, 2) << "the two videos";
  EXPECT_EQ(takeout_.skippedVideos, 2);
  EXPECT_THAT(log_.LinesWith("Takeout import finished"), ElementsAre(HasSubstr("files=6 skipped=2")));

  // The log is not cleared between the runs, so the last check sees two lines: the first run's
  // with skipped=2 and the second's with skipped=0.
  importer_->skipType.reset();
  newContext();
  ASSERT_OK(takeout_.ProcessTakeout(folder()));
  EXPECT_EQ(takeout_.skipped, 0);
  EXPECT_EQ(takeout_.skippedVideos, 0);
  EXPECT_THAT(log_.LinesWith("Takeout import finished"), ElementsAre(HasSubstr("skipped=2"), HasSubstr("skipped=0")));
}

// A titled album exists, but the text file beside it is not media. The total must still be
// announced as 0, whereas the album list is not handed over at all.
TEST_F(RunTest, ExportWithoutMediaAnnouncesZeroAndHandsNoAlbums) {
  zip(kZip1, {file("Takeout/Trip/metadata.json", R"({"title": "Trip"})"), file("Takeout/Trip/notes.txt", "x")});
  newContext();
  ASSERT_OK(takeout_.ProcessTakeout(folder()));
  EXPECT_EQ(importer_->totals, std::vector<int64_t>{0});
  EXPECT_THAT(importer_->albumCalls, IsEmpty());
  EXPECT_THAT(importer_->imported, IsEmpty());
  EXPECT_EQ(takeout_.total, 0);
}

// A sidecar that cannot be read or decoded leaves only its own file without metadata: that file
// is imported all the same, in the albums of its identical copies, and reported with the
// sidecar's problem; the other files keep theirs.
TEST_F(RunTest, ASidecarThatCannotBeReadLeavesItsFileWithoutMetadataAndReportsIt) {
  // Has to be found again in the raw bytes of the archive, which works as long as the member is
  // stored uncompressed.
  const std::string damagedText = R"({"description": "second, second, second"})";
  struct Case {
    const char* name;
    std::string sidecar;
    bool damage;  // flip a byte of the stored sidecar: the archive's checksum fails
    std::string problem;
  };
  const Case cases[] = {
      {"no JSON", "{not json", false, "syntax error"},
      {"a timestamp that is no number", R"({"description": "second", "photoTakenTime": {"timestamp": "12abc"}})",
       false, "invalid syntax"},
      {"a checksum error in the archive", damagedText, true, "CRC error"},
  };
  // Each case rewrites the same archive with another sidecar for B.jpg. A.jpg and C.jpg stand
  // around it to show that the files before and after keep their metadata, and the copy of B.jpg
  // in Holiday that its album is still added.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = zip(kZip1, {
                                               file("Takeout/Trip/metadata.json", R"({"title": "Trip"})"),
                                               file("Takeout/Holiday/metadata.json", R"({"title": "Holiday"})"),
                                               file("Takeout/Trip/A.jpg", "a"),
                                               file("Takeout/Trip/A.jpg.json", R"({"description": "first"})"),
                                               file("Takeout/Trip/B.jpg", "b"),
                                               file("Takeout/Trip/B.jpg.json", c.sidecar),
                                               file("Takeout/Holiday/B.jpg", "b"),  // the same bytes
                                               file("Takeout/Trip/C.jpg", "c"),
                                               file("Takeout/Trip/C.jpg.json", R"({"description": "third"})"),
                                           });
    if (c.damage) {
      std::ifstream in(archive, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      in.close();
      const size_t at = bytes.find(damagedText);
      ASSERT_NE(at, std::string::npos);
      // Offset 20 is the "o" of the first "second", and flipping its lowest bit makes it an "n".
      // The text remains valid JSON, so the checksum alone can reveal the damage.
      bytes[at + 20] ^= 0x01;
      // The temporary stream is closed at the end of this statement, so the changed bytes are on
      // disk before the import opens the archive.
      std::ofstream(archive, std::ios::binary | std::ios::trunc) << bytes;
    }
    importer_ = std::make_shared<RecordingImporter>();
    GoogleTakeout takeout(Context(), log_.logger, importer_);
    // Without clearing, the warnings of the earlier cases would still be in the capture and the
    // check for exactly one warning would fail.
    log_.writer->Clear();
    ASSERT_OK(takeout.ProcessTakeout(folder()));

    ASSERT_EQ(importer_->imported.size(), 3u);
    EXPECT_EQ(importer_->totals, std::vector<int64_t>{3});
    EXPECT_EQ(importer_->find("A.jpg")->metadata->Description, "first");
    EXPECT_EQ(importer_->find("C.jpg")->metadata->Description, "third");
    const Imported* b = importer_->find("B.jpg");
    EXPECT_FALSE(b->metadata);
    EXPECT_THAT(b->albums, UnorderedElementsAre("Trip", "Holiday"));
    EXPECT_EQ(b->item.LocalReference, archive + "/Takeout/Trip/B.jpg");

    // The failure list names the media file, since that is what went in incomplete; the reason and
    // the log line name the sidecar.
    EXPECT_EQ(importer_->failed, std::vector<std::string>{archive + "/Takeout/Trip/B.jpg"});
    ASSERT_EQ(importer_->reasons.size(), 1u);
    EXPECT_THAT(importer_->reasons[0],
                ::testing::AllOf(::testing::StartsWith("imported without its metadata: the sidecar "
                                                       "Takeout/Trip/B.jpg.json could not be read: "),
                                 HasSubstr(c.problem)));
    EXPECT_THAT(log_.TailsWith("level=WARN"),
                ElementsAre(::testing::AllOf(HasSubstr("failed to get metadata from json"),
                                             HasSubstr(std::string(kZip1) + "/Takeout/Trip/B.jpg.json"),
                                             HasSubstr(c.problem))));
  }
}

// A file whose sidecar cannot be read is not reported when the importer skips it: it was not
// imported at all.
TEST_F(RunTest, ASkippedFileWithAnUnreadableSidecarIsNotReported) {
  // The sidecar is cut off after its opening brace and cannot be decoded. Whether that is reported
  // depends on the importer's answer, so the report has to wait until the file has been handed
  // over.
  zip(kZip1, {file("Takeout/Trip/B.jpg", "b"), file("Takeout/Trip/B.jpg.json", "{")});
  importer_->skipType = 0;
  newContext();
  ASSERT_OK(takeout_.ProcessTakeout(folder()));
  EXPECT_EQ(importer_->imported.size(), 1u);
  EXPECT_EQ(takeout_.skipped, 1);
  EXPECT_EQ(takeout_.skippedVideos, 0) << "a photo";
  EXPECT_THAT(importer_->failed, IsEmpty());
}

// The running numbers of the calls in order.
std::vector<int64_t> numbers(const std::vector<Imported>& calls) {
  std::vector<int64_t> out;
  for (const Imported& c : calls) out.push_back(c.number);
  return out;
}

// Stops a run at four different points and calls ProcessTakeout again on the same object, which
// keeps the matches and counters in between. The export has nine files: seven with metadata under
// six base names, and two without a sidecar.
TEST_F(RunTest, AStopDuringMatchedMediaResumesWhereItStopped) {
  std::vector<Member> members;
  for (int i = 0; i < 6; ++i) {
    std::string base = "Takeout/Trip/IMG_" + std::to_string(i);
    members.push_back(file(base + ".jpg", "photo " + std::to_string(i)));
    members.push_back(file(base + ".jpg.json", R"({"description": "d"})"));
  }
  // One base name with two files, and two files without sidecar.
  members.push_back(file("Takeout/Trip/IMG_0.mp4", "motion"));
  members.push_back(file("Takeout/Trip/metadata.json", R"({"title": "Trip"})"));
  members.push_back(file("Takeout/Trip/lone1.jpg", "lone 1"));
  members.push_back(file("Takeout/Trip/lone2.jpg", "lone 2"));
  zip(kZip1, members);
  // Kept in sorted order, because the last case compares it directly with a sorted list.
  const std::vector<std::string> all = {"IMG_0.jpg", "IMG_0.mp4", "IMG_1.jpg", "IMG_2.jpg", "IMG_3.jpg",
                                        "IMG_4.jpg", "IMG_5.jpg", "lone1.jpg", "lone2.jpg"};

  struct Case {
    const char* name;
    size_t stopAfter;  // calls before the stop; 0: the importer reports a stop on IMG_0's second file,
                       // kOnFirstOfTwo: the stop comes while IMG_0's first file is handed over
  };
  // Larger than the nine files of the export, so it can never be mistaken for a real number of
  // calls.
  constexpr size_t kOnFirstOfTwo = 100;
  const Case cases[] = {
      {"stop noticed before the next base name", 1},
      {"stop noticed after several base names", 4},
      {"stop while a base name with two files is handed over", kOnFirstOfTwo},
      {"the importer itself reports the stop part-way through a base name", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    importer_ = std::make_shared<RecordingImporter>();
    GoogleTakeout takeout(Context(), log_.logger, importer_);
    auto [ctx1, cancel1] = WithCancel(Context());
    takeout.Ctx = ctx1;
    // Refers to the cancel function and the case by reference, so it must be removed before the
    // second call, which is to run to its end.
    importer_->onImport = [&](const Imported& call) -> Error {
      if (c.stopAfter == 0) {
        // Holds off until the other IMG_0 file is already recorded, so the error falls on the
        // second of the two whichever comes first. As a refused call is not recorded, the records
        // then end with IMG_0's first file.
        if (!call.item.Name.starts_with("IMG_0.") || !importer_->find(call.item.Name == "IMG_0.jpg" ? "IMG_0.mp4" : "IMG_0.jpg")) {
          return {};
        }
        cancel1();
        return Wrap(Cancelled(), "registering");
      }
      // The current call is not recorded yet, hence the + 1: for a stop after 4 calls the fourth
      // one sees three entries. The hook cancels but returns no error, so this file counts as
      // imported and the run notices the stop later.
      if (c.stopAfter == kOnFirstOfTwo ? call.item.Name.starts_with("IMG_0.")
                                       : importer_->imported.size() + 1 == c.stopAfter) {
        cancel1();
      }
      return {};
    };
    Error first = takeout.ProcessTakeout(folder());
    // The cancellation must still be recognised by its kind although the phases have put their own
    // text in front of it.
    ASSERT_TRUE(Is(first, ErrorKind::Cancelled)) << first.Text();
    EXPECT_THAT(first.Text(), ::testing::StartsWith("failed to process matches: failed to process matched media "));
    EXPECT_THAT(importer_->failed, IsEmpty()) << "a stop is no failure";
    const std::vector<Imported> before = importer_->imported;
    // A lower bound instead of an exact number: if the stop falls on the first file of IMG_0, the
    // second may still be handed over before it is noticed.
    ASSERT_GE(before.size(), c.stopAfter == kOnFirstOfTwo ? 1 : std::max<size_t>(c.stopAfter, 1));
    ASSERT_LT(before.size(), 7u) << "stopped among the matched media";
    ASSERT_EQ(importer_->totals, std::vector<int64_t>{9});

    // Only the imported files are cleared. The totals and album calls stay, so the checks below
    // expect one entry from each of the two calls.
    importer_->imported.clear();
    importer_->onImport = nullptr;
    auto [ctx2, cancel2] = WithCancel(Context());
    takeout.Ctx = ctx2;
    ASSERT_OK(takeout.ProcessTakeout(folder()));
    const std::vector<Imported>& after = importer_->imported;

    EXPECT_EQ(importer_->totals, (std::vector<int64_t>{9, 9})) << "the stored total is announced again";
    EXPECT_EQ(importer_->albumCalls.size(), 2u) << "the albums are handed over again";
    std::vector<std::string> names;
    for (const Imported& i : before) names.push_back(i.item.Name);
    for (const Imported& i : after) names.push_back(i.item.Name);
    std::vector<int64_t> numbered = numbers(before);
    for (int64_t n : numbers(after)) numbered.push_back(n);
    if (c.stopAfter != 0) {
      // Every file exactly once, numbered 1..9 across both calls.
      EXPECT_THAT(names, UnorderedElementsAreArray(all));
      EXPECT_EQ(numbered, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    } else {
      // The interrupted base name starts again at its first file, under the number it had.
      EXPECT_EQ(after.front().item.Name, before.back().item.Name);
      EXPECT_EQ(after.front().number, before.back().number) << ::testing::PrintToString(numbered);
      EXPECT_EQ(after.back().number, 9);
      EXPECT_EQ(before.size() + after.size(), all.size() + 1);
      std::vector<std::string> distinct = names;
      std::sort(distinct.begin(), distinct.end());
      // Removes only neighbouring duplicates, so the list has to be sorted first.
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      EXPECT_EQ(distinct, all);
    }
    EXPECT_FALSE(after.back().metadata) << "the files without sidecar come last";
    EXPECT_EQ(takeout.counter, 0);
    EXPECT_TRUE(takeout.matches.empty());
  }
}

// A stop before all matches are known leaves nothing that could be resumed, so the next call must
// read the archives again and number from 1. The second case also follows a finished run on the
// same object, whose leftovers must not be taken for the new result.
TEST_F(RunTest, AStopBeforeTheMatchingIsDoneLeadsToAFreshRun) {
  // More than 100 base names, so the matching reports progress part-way.
  std::vector<Member> members;
  for (int i = 0; i < 150; ++i) {
    members.push_back(file("Takeout/P/IMG_" + std::to_string(i) + ".jpg", "photo " + std::to_string(i)));
    members.push_back(file("Takeout/P/IMG_" + std::to_string(i) + ".jpg.json", R"({"description": "d"})"));
  }
  // This photo has no sidecar, which makes 151 files in total but 150 with metadata.
  zip(kZip1, {file("Takeout/P/first.jpg", "first")});
  zip(kZip2, members);

  struct Case {
    const char* name;
    const char* stopAt;  // the progress message that stops the call
  };
  const Case cases[] = {
      {"while the second archive is read", "Scanning ZIP file 2/2"},
      {"while the matching runs, after a finished run of the same folder", "Matching files: 100/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    importer_->imported.clear();
    importer_->totals.clear();
    CancelFunc cancel = newContext();
    // Cancels from within the progress report, so the stop comes at a known step and needs no
    // timing.
    importer_->onProgress = [&](const std::string& message) {
      if (message.starts_with(c.stopAt)) cancel();
    };
    Error err = takeout_.ProcessTakeout(folder());
    ASSERT_TRUE(Is(err, ErrorKind::Cancelled)) << err.Text();
    EXPECT_THAT(importer_->imported, IsEmpty());

    importer_->onProgress = nullptr;
    newContext();
    ASSERT_OK(takeout_.ProcessTakeout(folder()));
    EXPECT_EQ(importer_->totals.back(), 151);
    ASSERT_EQ(importer_->imported.size(), 151u);
    int64_t withMetadata = std::ranges::count_if(importer_->imported, [](const Imported& i) { return i.metadata.has_value(); });
    EXPECT_EQ(withMetadata, 150) << "every sidecar read again";
    EXPECT_EQ(importer_->imported.front().number, 1);
  }
}

// Each phase wraps the error of the importer with its own text, and the full text is compared. The
// sidecar "{}" decodes to metadata with nothing set, which is enough for the hooks to tell the
// matched A.jpg from lone.jpg.
TEST_F(RunTest, FailuresStopTheRunWithTheirPhase) {
  zip(kZip1, {
                 file("Takeout/Trip/metadata.json", R"({"title": "Trip"})"),
                 file("Takeout/Trip/A.jpg", "a"),
                 file("Takeout/Trip/A.jpg.json", "{}"),
                 file("Takeout/Trip/lone.jpg", "lone"),
             });
  struct Case {
    const char* name;
    std::function<void(RecordingImporter&)> arrange;
    std::string error;
    // A refused matched file is reported under its base name; a refused unmatched file or album
    // list is not reported through FailedImport.
    std::vector<std::string> failed;
  };
  const Case cases[] = {
      {"albums refused", [](RecordingImporter& i) { i.albumError = Errorf("disk full"); },
       "failed to process albums: failed to import albums: disk full", {}},
      {"matched file refused",
       [](RecordingImporter& i) {
         i.onImport = [](const Imported& c) { return c.metadata ? Errorf("no room") : Error(); };
       },
       "failed to process matches: failed to process matched media A: no room", {"A"}},
      {"unmatched file refused",
       [](RecordingImporter& i) {
         i.onImport = [](const Imported& c) { return c.metadata ? Error() : Errorf("no room"); };
       },
       "failed to process unmatched media: failed to import unmatched media file " + folder() + "/" + kZip1 +
           "/Takeout/Trip/lone.jpg: no room",
       {}},
  };
  for (const Case& c : cases) {
    // A new importer and a new takeout object for each case, so that neither an earlier hook nor
    // resumable state reaches the next one.
    importer_ = std::make_shared<RecordingImporter>();
    c.arrange(*importer_);
    GoogleTakeout takeout(Context(), log_.logger, importer_);
    EXPECT_EQ(takeout.ProcessTakeout(folder()).Text(), c.error) << c.name;
    EXPECT_EQ(importer_->failed, c.failed) << c.name;
  }
}

// The archive whose reading stops the analysis is named, also below a folder whose name holds
// ".zip"; a failure that no archive caused names none.
TEST_F(RunTest, TheArchiveThatStopsTheRunIsNamed) {
  const std::string sub = "backup.zip.d/";
  const std::string bad = folder() + "/" + sub + kZip2;
  const std::string damagedBytes = "the same bytes, long enough to be found in the archive";
  struct Case {
    const char* name;
    // Writes the second archive. It runs after the first one was written, because that call
    // creates the folder both lie in.
    std::function<void()> write;
    std::function<void(RecordingImporter&)> arrange;
    std::string archive;  // empty: none named
    std::string error;
  };
  const Case cases[] = {
      {"no archive at all", [&] { std::ofstream(bad) << "no archive"; }, nullptr, bad, "Not a zip archive"},
      {"an album file that does not decode",
       [&] { WriteZip(bad, {file("Takeout/Trip/metadata.json", "{"), file("Takeout/Trip/B.jpg", "b")}); }, nullptr, bad,
       "failed to get album info from json Takeout/Trip/metadata.json"},
      {"a damaged copy of a media file",
       [&] {
         // Two different files under one base name; the first must fail its checksum when it is
         // hashed to find the matches.
         WriteZip(bad, {file("Takeout/2019/IMG.jpg", damagedBytes), file("Takeout/Trip/IMG.jpg", "other")});
         std::ifstream in(bad, std::ios::binary);
         std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
         in.close();
         // Offset 5 is the "a" of "same"; one flipped bit changes the content while the stored
         // checksum stays as it was.
         bytes[bytes.find(damagedBytes) + 5] ^= 0x01;
         std::ofstream(bad, std::ios::binary | std::ios::trunc) << bytes;
       },
       nullptr, bad, "failed to get matches: failed to hash file Takeout/2019/IMG.jpg"},
      {"the importer refuses a file", [&] { WriteZip(bad, {file("Takeout/Trip/B.jpg", "b")}); },
       [](RecordingImporter& i) { i.onImport = [](const Imported&) { return Errorf("no room"); }; }, "", "no room"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the archives of the previous case, so that just the two written now are read.
    fs::remove_all(folder());
    zip(sub + kZip1, {file("Takeout/Trip/A.jpg", "a")});
    c.write();
    importer_ = std::make_shared<RecordingImporter>();
    if (c.arrange) c.arrange(*importer_);
    GoogleTakeout takeout(Context(), log_.logger, importer_);
    // A leftover value shows that the run resets the field itself: in the last case, where no
    // archive is to blame, it must end up empty.
    takeout.failedArchive = "left from before";
    Error err = takeout.ProcessTakeout(folder());
    ASSERT_TRUE(err);
    EXPECT_THAT(err.Text(), HasSubstr(c.error));
    EXPECT_EQ(takeout.failedArchive, c.archive);
    // The total is announced after the analysis. An empty list therefore goes with a named
    // archive, while the refusal by the importer comes after the announcement.
    EXPECT_EQ(importer_->totals.empty(), !c.archive.empty()) << "the analysis stopped";
  }
}

TEST_F(RunTest, AFileOfUnknownTypeIsReportedAndSkipped) {
  zip(kZip1, {file("Takeout/A.jpg", "a"), file("Takeout/A.jpg.json", "{}")});
  std::string archive = folder() + "/" + kZip1;
  newContext();
  // Hands the matches over directly, because a whole run does not count a text file as media and
  // would not bring it this far. The entries hold the albums, the sidecar and the file in this
  // order; the text file has neither album nor sidecar.
  ASSERT_OK(takeout_.processMatch({MatchInfo{{}, "", archive + "/Takeout/notes.txt"},
                                   MatchInfo{{"Trip"}, archive + "/Takeout/A.jpg.json", archive + "/Takeout/A.jpg"}}));
  EXPECT_EQ(importer_->failed, std::vector<std::string>{archive + "/Takeout/notes.txt"});
  EXPECT_THAT(importer_->names(), ElementsAre("A.jpg"));
  // The unsupported file uses up no number, so the photo after it gets 1.
  EXPECT_EQ(importer_->imported[0].number, 1);
  EXPECT_THAT(log_.TailsWith("level=ERROR"), ElementsAre(HasSubstr("Unsupported media type for file " + archive)));
}

// ---- sidecars ----

class SidecarTest : public RunTest {
 public:
  // The metadata of the sidecar text for a fresh item.
  Result<api::MediaMetaData> read(std::string_view text, platform::LocalMediaItem& item) {
    // The archive holds this single member, under the name that is read back in the next line.
    std::string archive = zip(kZip1, {file("Takeout/IMG.jpg.json", text)});
    auto md = takeout_.GetMetadataFromJson(item, archive + "/Takeout/IMG.jpg.json");
    EXPECT_OK(takeout_.CloseArchives());  // the next case rewrites the archive
    return md;
  }
};

// Each case gives one sidecar and the result in both places it goes to: capture time, position and
// description in the returned metadata, the substitute time and the liked mark in the item.
TEST_F(SidecarTest, ReadsTimeLikedPlaceAndDescription) {
  const std::string long2500(2500, 'x');
  // "é" is two bytes: the 2000-byte cut falls inside it.
  const std::string straddling = std::string(1999, 'y') + "é" + "tail";
  struct Case {
    const char* name;
    std::string json;
    int64_t timestamp;  // the capture time's Unix seconds; INT64_MIN for none
    // Filled from creationTime or date when photoTakenTime gives no usable time; empty otherwise.
    std::string dateAdded;
    std::optional<std::pair<double, double>> gps;
    // An empty description in the sidecar counts as none, as the favorited case shows.
    std::optional<std::string> description;
    bool liked;
  };
  constexpr int64_t kNone = INT64_MIN;
  // The lower limit for times is -2208988800, the start of 1900 in UTC: that value counts, one
  // second less is passed over for the next field. A 0 is a real time in 1970, not a missing one.
  // Fields behind the first valid time are not parsed, so the date "x" does no harm. In the
  // control character case the raw line break and tab would be illegal inside a JSON string, and
  // the upper-case key shows that case is ignored.
  const Case cases[] = {
      {"photoTakenTime first", R"({"photoTakenTime": {"timestamp": "1562235072"}, "creationTime": {"timestamp": "1"}})",
       1562235072, "", {}, {}, false},
      {"photoTakenTime 0 is 1970", R"({"photoTakenTime": {"timestamp": "0"}})", 0, "", {}, {}, false},
      {"before 1900 gives way to creationTime",
       R"({"photoTakenTime": {"timestamp": "-2208988801"}, "creationTime": {"timestamp": "1562235072"}})", kNone,
       "2019-07-04T10:11:12Z", {}, {}, false},
      {"the largest timestamp", R"({"photoTakenTime": {"timestamp": "9223372036854775807"}})", INT64_MAX, "", {}, {},
       false},
      {"1900 itself counts", R"({"photoTakenTime": {"timestamp": "-2208988800"}})", -2208988800, "", {}, {}, false},
      {"before 1900 alone gives no time", R"({"photoTakenTime": {"timestamp": "-2208988801"}})", kNone, "", {}, {},
       false},
      {"date when nothing else", R"({"date": {"timestamp": "1562235072"}})", kNone, "2019-07-04T10:11:12Z", {}, {},
       false},
      {"a valid time ends the search", R"({"photoTakenTime": {"timestamp": "5"}, "date": {"timestamp": "x"}})", 5, "",
       {}, {}, false},
      {"geoDataExif gives the position; geoData unused",
       R"({"geoDataExif": {"latitude": 48.1, "longitude": -11.5, "altitude": 9}, "geoData": {"latitude": 1, "longitude": 2}})",
       kNone, "", std::pair(48.1, -11.5), {}, false},
      {"geoDataExif at 0, 0 is no place", R"({"geoDataExif": {"latitude": 0, "longitude": 0}, "geoData": {"latitude": 1, "longitude": 2}})",
       kNone, "", {}, {}, false},
      {"one coordinate at 0 is a place", R"({"geoDataExif": {"latitude": 0, "longitude": 32.5}})", kNone, "",
       std::pair(0.0, 32.5), {}, false},
      {"geoData alone is not used", R"({"geoData": {"latitude": 1, "longitude": 2}})", kNone, "", {}, {}, false},
      {"description cut to 2000 bytes", R"({"description": ")" + long2500 + R"("})", kNone, "", {},
       long2500.substr(0, 2000), false},
      {"the cut keeps characters whole", R"({"description": ")" + straddling + R"("})", kNone, "", {},
       std::string(1999, 'y'), false},
      {"favorited", R"({"favorited": true, "description": ""})", kNone, "", {}, {}, true},
      {"wrapped in albumData",
       R"({"albumData": {"photoTakenTime": {"timestamp": "1562235072"}, "favorited": true, "description": "w"}})",
       1562235072, "", {}, "w", true},
      {"control characters are removed before decoding",
       "{\"description\": \"line\none\ttab\",\n\"PHOTOTAKENTIME\": {\"timestamp\": \"7\"}}", 7, "", {}, "lineonetab",
       false},
  };
  for (const Case& c : cases) {
    // A new item for each case, so a date or liked mark from the case before cannot make a check
    // pass.
    platform::LocalMediaItem item;
    auto md = read(c.json, item);
    ASSERT_OK(md) << c.name;
    if (c.timestamp == kNone) {
      EXPECT_TRUE(md->Timestamp.IsZero()) << c.name;
    } else {
      EXPECT_EQ(md->Timestamp.Unix(), c.timestamp) << c.name;
      EXPECT_EQ(md->Timestamp.Offset(), 0) << c.name << ": UTC";
    }
    EXPECT_EQ(item.DateAdded, c.dateAdded) << c.name;
    // Stops the test on a mismatch, because the position is dereferenced below.
    ASSERT_EQ(md->GpsCoords.has_value(), c.gps.has_value()) << c.name;
    if (c.gps) {
      EXPECT_EQ(md->GpsCoords->Latitude, c.gps->first) << c.name;
      EXPECT_EQ(md->GpsCoords->Longitude, c.gps->second) << c.name;
    }
    EXPECT_EQ(md->Description, c.description) << c.name;
    EXPECT_EQ(item.Liked, c.liked) << c.name;
  }
}

// A malformed time is an error even if a later field holds a good one, unlike a time before 1900,
// which is merely passed over. The number with twenty nines exceeds the largest 64-bit value,
// 9223372036854775807, and is refused instead of being clamped.
TEST_F(SidecarTest, RefusesWhatItCannotReadAndLeavesTheItemAlone) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {"{not json", "syntax error"},
      {R"({"photoTakenTime": {"timestamp": "12x"}, "creationTime": {"timestamp": "1562235072"}})",
       "invalid syntax"},
      {R"({"creationTime": {"timestamp": ""}})", "invalid syntax"},
      {R"({"date": {"timestamp": "99999999999999999999"}})", "value out of range"},
      {R"({"favorited": "yes"})", "GoogleMetaData.favorited"},
  };
  for (const Case& c : cases) {
    platform::LocalMediaItem item;
    // A marker value: if the item were written to before the error was found, the marker would be
    // gone.
    item.DateAdded = "kept";
    auto md = read(c.json, item);
    ASSERT_FALSE(md) << c.json;
    EXPECT_THAT(md.error().Text(), HasSubstr(c.error)) << c.json;
    EXPECT_EQ(item.DateAdded, "kept") << c.json;
    EXPECT_FALSE(item.Liked) << c.json;
  }
  // The archive of the last case is still in place and holds just IMG.jpg.json, so the error comes
  // from looking up the member and not from opening the archive.
  platform::LocalMediaItem item;
  EXPECT_THAT(takeout_.GetMetadataFromJson(item, dir_.Join("export") + "/" + kZip1 + "/Takeout/missing.json")
                  .error()
                  .Text(),
              HasSubstr("not found in zip"));
}

TEST(CleanInvalidChars, RemovesEveryByteBelow32) {
  // The limit is exact: the space, 32, stays, 0x1f goes, and 0x7f stays although it is a control
  // character too. The length of 10 covers all bytes of the literal.
  EXPECT_EQ(cleanInvalidChars(std::string("a\x01\tb\n\r c\x1f\x7f", 10)), "ab c\x7f");
  // The bytes of "é" are above 127 and would be negative as signed char, so comparing them to 32
  // without care for the sign would remove them.
  EXPECT_EQ(cleanInvalidChars("é ok"), "é ok");
}

}  // namespace
}  // namespace orvanta::takeout
