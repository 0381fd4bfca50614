/*
 * Checks the preparation of a video upload in two layers. The first tests call the encoding
 * settings, the source split and the upload list directly, with small inputs whose results can be
 * worked out by hand. The later ones import a real clip into a logged-in library, upload it
 * against the fake service and compare what that service, the database row, the observer and the
 * disk hold afterwards. Clips are made once and copied for each case, and a medium must be queued
 * before it can be uploaded. Failures are provoked by changing the fake's state, injecting
 * answers, replacing the transcoder or cancelling the context.
 */
#include "sync/upload_video.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/metadata_codec.h"
#include "crypto/envelope.h"
#include "db/repo.h"
#include "platform/desktop_platform.h"
#include "platform/forwarding_testing.h"
#include "platform/platform.h"
#include "platform/readers.h"
#include "platform/tools_testing.h"
#include "sync/upload_service.h"
#include "testing/logged_in_library.h"
#include "utils/error_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::sync {
namespace {

namespace fs = std::filesystem;
using platform::tools_testing::MakeClip;
using platform::tools_testing::MustRun;
using platform::tools_testing::TestClip;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// A file that cannot be opened reads as empty Bytes, so a missing file shows up in the caller's
// comparison and not as an error here.
Bytes readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
// Replaces what the path held before; given empty Bytes it still creates a file of zero bytes,
// which the empty-rendition case relies on.
void writeAll(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
Bytes asBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }
// The mask drops the file type bits and keeps the permissions. A path that cannot be examined
// gives 0, which matches neither 0600 nor 0700.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The ffmpeg processes this test process has started and not yet reaped.
std::vector<int> ffmpegChildren() {
  std::vector<int> out;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    // A process may end between the directory listing and this open, and many entries of /proc are
    // not processes; both fail the getline below and are skipped.
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // "pid (comm) state ppid ..."
    const size_t open = line.find('('), close = line.rfind(')');
    // The name may itself hold spaces or parentheses, so it is bounded by the first '(' and the
    // last ')'. The fields after it start two characters past the ')'.
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    // stoi stops at the first character that is not a digit, so it takes the pid from the front of
    // the line. An ffmpeg that has exited but was not waited for still has its entry and is
    // counted.
    if (ppid == self && line.substr(open + 1, close - open - 1) == "ffmpeg") out.push_back(std::stoi(line));
  }
  return out;
}

// Waits up to limit for cond.
bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  // The steady clock keeps the limit unaffected by changes to the system time. The condition is
  // tested before the deadline, so it gets at least one try, and one more after the last sleep.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Keeps the order of the observer's calls as words. The lock lets callbacks arrive from another
// thread than the one reading the steps, as in the cancellation test, where the upload runs in the
// background.
class StepRecorder final : public UploadObserver {
 public:
  void Confirming(int64_t) override { add("Confirming"); }
  void Error(int64_t, const orvanta::Error&) override { add("Error"); }
  void Processing(int64_t) override { add("Processing"); }
  void UploadProgress(int64_t, int64_t, int64_t) override {
    std::lock_guard lock(mu_);
    // Consecutive progress calls collapse into one entry, because their number depends on sizes
    // and timing. Progress, Progress, Confirming is kept as Progress, Confirming, so tests can
    // compare the whole list exactly.
    if (steps_.empty() || steps_.back() != "Progress") steps_.push_back("Progress");
  }
  void Uploaded(int64_t) override { add("Uploaded"); }
  void Uploading(int64_t) override { add("Uploading"); }
  std::vector<std::string> Steps() {
    // Returns a copy made under the lock, so the caller's list does not change while further steps
    // arrive.
    std::lock_guard lock(mu_);
    return steps_;
  }

 private:
  void add(const char* step) {
    std::lock_guard lock(mu_);
    steps_.push_back(step);
  }
  std::mutex mu_;
  std::vector<std::string> steps_;
};

// The desktop platform with its transcoder replaced when `transcode` is set; every transcoder
// call's arguments are kept.
class transcoderOverride final : public platform::forwarding_testing::ForwardingPlatform {
 public:
  struct Call {
    std::string source, target;
    int width, height, mbps;
  };
  explicit transcoderOverride(std::shared_ptr<platform::Platform> p) : ForwardingPlatform(std::move(p)) {}

  std::function<Result<std::shared_ptr<AsyncTask>>(const Call&)> transcode;
  std::vector<Call> calls;

  Result<std::shared_ptr<AsyncTask>> TranscodeOriginalVideoH264AAC(const std::string& source, const std::string& target,
                                                                   int width, int height, int bitrateMbps) override {
    Call c{source, target, width, height, bitrateMbps};
    // Recorded before the replacement runs, so the arguments can be checked even when the call is
    // then refused. The list has no lock: read it once the call is over.
    calls.push_back(c);
    if (transcode) return transcode(c);
    return p_->TranscodeOriginalVideoH264AAC(source, target, width, height, bitrateMbps);
  }
};

// ---- settings and the source's parts ----

TEST(CalculateEncodingSettings, RateFrameRateAndSize) {
  // The cases pin both limits. 50,000,000 bit/s would give about 35.8 Mbps and is held at 4, while
  // 24 fps is raised to 30. A bit rate of 0 counts as unknown, so even the 60 fps given beside it
  // is ignored. A 3840x2160 source comes out at 1920x1080, whereas 1080x1920 keeps its size.
  struct Case {
    const char* name;
    std::optional<platform::VideoMetaData> details;
    int width, height;
    double mbps, fps;
    int outWidth, outHeight;
  } cases[] = {
      {"no details", std::nullopt, 3840, 2160, 4, 30, 1920, 1080},
      {"bit rate 0 keeps the defaults", platform::VideoMetaData{.BitsPerSecond = 0, .Fps = 60}, 1280, 720, 4, 30, 1280,
       720},
      {"1,000,000 bit/s at 24 fps", platform::VideoMetaData{.BitsPerSecond = 1000000, .Fps = 24}, 1280, 720,
       0.75 * 1000000 / 1048576, 30, 1280, 720},
      {"5,000,000 bit/s at 60 fps", platform::VideoMetaData{.BitsPerSecond = 5000000, .Fps = 60}, 3840, 2160,
       0.75 * 5000000 / 1048576, 60, 1920, 1080},
      {"a high rate is capped", platform::VideoMetaData{.BitsPerSecond = 50000000, .Fps = 30}, 1080, 1920, 4, 30, 1080,
       1920},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = CalculateEncodingSettings(c.details, c.width, c.height);
    ASSERT_OK(settings);
    ASSERT_THAT(*settings, SizeIs(1));
    const platform::EncodingSettings& s = settings->at("1920le");
    EXPECT_EQ(s.Codec, "h264");
    EXPECT_DOUBLE_EQ(s.Mbps, c.mbps);
    EXPECT_DOUBLE_EQ(s.Fps, c.fps);
    EXPECT_EQ(s.Width, c.outWidth);
    EXPECT_EQ(s.Height, c.outHeight);
  }
  // The same formula checked against plain numbers: 0.75 × 1,000,000 / 1,048,576 is about 0.715,
  // and five times that is about 3.576.
  EXPECT_NEAR(CalculateEncodingSettings(platform::VideoMetaData{.BitsPerSecond = 1000000}, 2, 2)->at("1920le").Mbps,
              0.72, 0.01);
  EXPECT_NEAR(CalculateEncodingSettings(platform::VideoMetaData{.BitsPerSecond = 5000000}, 2, 2)->at("1920le").Mbps,
              3.58, 0.01);
}

TEST(SplitFile, PartsCoverTheSourceAndNoneIsEmpty) {
  // Each part takes size / count + 1 bytes, and 28 more are listed for encryption. 10 bytes in 3
  // give parts of 4, 4 and 2, listed as 32, 32 and 30; 1000 in 7 give six of 143 and one of 142. 6
  // in 3 give parts of 3, so two parts use up the source. The duration still divides by the count
  // asked for: 3 s / 3 is 1000 ms, although two parts exist.
  struct Case {
    const char* name;
    size_t size;
    int count;
    double seconds;
    std::vector<int64_t> sizes;  // encrypted sizes
    int64_t duration;
    bool fromFile;
  } cases[] = {
      {"10 bytes in 3", 10, 3, 10, {32, 32, 30}, 3333, false},
      {"6 bytes in 3: no empty third part", 6, 3, 3, {31, 31}, 1000, false},
      {"one part", 5, 1, 2.5, {33}, 2500, false},
      {"1000 bytes in 7", 1000, 7, 0, {171, 171, 171, 171, 171, 171, 170}, 0, false},
      {"10 bytes of a file in 3", 10, 3, 10, {32, 32, 30}, 3333, true},
      {"6 bytes of a file in 3", 6, 3, 3, {31, 31}, 1000, true},
      {"5 MiB of a file in 2", 5 << 20, 2, 1, {(5 << 19) + 29, (5 << 19) + 27}, 500, true},
      {"5 MiB in 2", 5 << 20, 2, 1, {(5 << 19) + 29, (5 << 19) + 27}, 500, false},
  };
  // The line checked after the loop is logged at DEBUG, so the capture has to start at that level.
  slog_testing::Capture log{slog::LevelDebug};
  // The source lies in a directory of its own, so that the count of files in the parts' directory
  // sees parts alone.
  temp_dir_testing::TempDir file("split_source");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir_testing::TempDir dir("split");
    Bytes source(c.size);
    // Steps of 7 run through all 256 byte values before repeating, so bytes lost, doubled or out
    // of order make the joined parts differ from the source.
    for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 7 + 1);
    // From memory through the buffer, and from a file copied by the kernel.
    BytesReader memory(source);
    writeAll(file.Join("source"), source);
    auto opened = platform::NewPathReadCloserSizer(file.Join("source"));
    ASSERT_OK(opened);
    // The two readers have different types; the cast gives both branches the common base, so that
    // one reference can stand for either.
    Reader& reader = c.fromFile ? static_cast<Reader&>(**opened) : memory;
    auto parts = SplitFile(log.logger, reader, int64_t(source.size()), dir.Path(), c.count, c.seconds);
    ASSERT_OK(parts);
    std::vector<int64_t> sizes;
    Bytes joined;
    for (size_t i = 0; i < parts->size(); ++i) {
      const api::Segment& p = (*parts)[i];
      sizes.push_back(p.Size);
      EXPECT_EQ(p.Duration, c.duration);
      EXPECT_EQ(p.Path, dir.Join(fmt::format("seg{:04d}.m4s", i)));
      EXPECT_EQ(modeOf(p.Path), 0600u);
      const Bytes part = readAll(p.Path);
      EXPECT_EQ(int64_t(part.size()) + 28, p.Size);
      joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(joined, source);
    // Counts the directory's entries rather than the returned list, which would not reveal a
    // leftover empty file.
    EXPECT_EQ(size_t(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator())), parts->size())
        << "no file left for a part not made";
  }
  EXPECT_THAT(log.Lines(), Contains(AllOf(HasSubstr("msg=\"splitting file\""), HasSubstr("totalSize=10"),
                                          HasSubstr("chunkCount=3"))));

  // The source is empty and the directory does not exist. Expecting the create error means that
  // the first part's file is opened before the end of the reader is noticed.
  BytesReader empty(std::span<const uint8_t>{});
  auto missing = SplitFile(log.logger, empty, 0, "/nonexistent/orig", 2, 1);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), StartsWith("could not create part file /nonexistent/orig/seg0000.m4s: open "));
}

TEST(VideoUploadFiles, ListOrderKeysAndMissingAddresses) {
  temp_dir_testing::TempDir dir("files");
  VideoPreProcessingResult prepared;
  for (const char* name : {"1920le_0000.mp4", "1920le_0001.m4s", "seg0000.m4s"}) writeAll(dir.Join(name), Bytes(3, 1));
  // Each segment is given as size, duration and path. The files hold 3 bytes, so the listed size
  // is 3 + 28 = 31; the init segment has duration 0.
  prepared.Chunks["1920le"] = {{31, 0, dir.Join("1920le_0000.mp4")}, {31, 1000, dir.Join("1920le_0001.m4s")}};
  prepared.Chunks["orig"] = {{31, 1000, dir.Join("seg0000.m4s")}};
  auto preview = platform::NewPathReadCloserSizer(dir.Join("seg0000.m4s"));
  ASSERT_OK(preview);
  prepared.Preview.FileMap["250h"] = std::shared_ptr<media::ReadCloserWithSize>(std::move(*preview));

  const std::map<std::string, std::string> previews{{"250h", "http://h/p?sig=1"}};
  const std::map<std::string, std::vector<std::string>> chunks{{"1920le", {"http://h/a", "http://h/b"}},
                                                               {"orig", {"http://h/c"}}};
  auto files = prepared.UploadFiles("/v/clip.mp4", "77", previews, chunks, true);
  ASSERT_OK(files);
  std::vector<std::string> rows;
  for (const UploadFile& f : files->UploadFiles) {
    rows.push_back(fmt::format("{} {} {} {} {}", f.S3Key, f.ProgressKey, f.Url, f.Size, f.Name));
    EXPECT_TRUE(f.UseXXH3ChecksumHeader);
    // Opening the source gives the plain file of 3 bytes, while the entry's Size of 31 is what
    // goes over the wire after encryption. Mixing up the two would announce a wrong length.
    auto opened = f.openSource();
    ASSERT_OK(opened);
    EXPECT_EQ((*opened)->Size(), 3);
  }
  // The map sorts "1920le" before "orig", and the previews follow all segments. The address is
  // carried over whole, including its query.
  EXPECT_THAT(rows, ElementsAre("77/chunks/1920le/0000 video_1920le_0000 http://h/a 31 " + dir.Join("1920le_0000.mp4"),
                                "77/chunks/1920le/0001 video_1920le_0001 http://h/b 31 " + dir.Join("1920le_0001.m4s"),
                                "77/chunks/orig/0000 video_orig_0000 http://h/c 31 " + dir.Join("seg0000.m4s"),
                                "77/250h preview_250h http://h/p?sig=1 31 /v/clip.mp4_preview_250h"));

  // Each case leaves out one address. The segments are checked before the previews, so the last
  // case needs complete segment lists to reach the preview's error. An empty string counts as
  // missing just like a list that is too short, and both name index 1.
  struct Case {
    const char* name;
    std::map<std::string, std::string> previews;
    std::map<std::string, std::vector<std::string>> chunks;
    std::string error;
  } cases[] = {
      {"a short list",
       previews,
       {{"1920le", {"http://h/a"}}, {"orig", {"http://h/c"}}},
       "missing upload address for 1920le 1"},
      {"no list for a representation",
       previews,
       {{"1920le", {"http://h/a", "http://h/b"}}},
       "missing upload address for orig 0"},
      {"an empty address",
       previews,
       {{"1920le", {"http://h/a", ""}}, {"orig", {"http://h/c"}}},
       "missing upload address for 1920le 1"},
      {"no preview address", {}, chunks, "missing upload address for preview 250h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = prepared.UploadFiles("/v/clip.mp4", "77", c.previews, c.chunks, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), c.error);
  }
}

// ---- whole uploads against the fake service ----

class UploadVideoTest : public fake::LoggedInLibraryTest {
 protected:
  // Encoding clips is slow, so the suite makes them once. Tests work on copies and leave these
  // files unchanged.
  static void SetUpTestSuite() {
    media_ = new temp_dir_testing::TempDir("upload_video_media");
    // Three seconds with a keyframe every second, with and without sound. At 100 frames a second
    // the transcoder's own keyframe interval (250 frames) gives its rendition two media segments.
    auto clip = [](TestClip c) {
      c.rate = 100;
      c.seconds = 3;
      c.keyframeEvery = 100;
      c.fast = true;
      return c;
    };
    MakeClip(media_->Join("sound.mp4"), clip({.sound = true}));
    MakeClip(media_->Join("silent.mp4"), clip({.width = 240, .height = 320}));
    MakeClip(media_->Join("other.mp4"), clip({.pattern = "testsrc2", .sound = true}));
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  void SetUp() override {
    LoggedInLibraryTest::SetUp();
    // A fatal failure in the base set-up only returns from that function. Without this test the
    // next line would use a library that may not have been built.
    if (HasFatalFailure()) return;
    service = lib->di->UploadService.Get();
  }

  std::string original(const std::string& name) { return lib->home.Join("originals/" + name); }
  // The copy throws if the target exists, so cases that share a clip must pass different names;
  // the tests put a counter into them.
  std::string copyClip(const std::string& clip, const std::string& as) {
    const std::string path = original(as);
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(clip, path);
    return path;
  }

  // A video row for the file, imported in mode "all": queued (-5) with its metadata record.
  db::Medium queued(const std::string& path) {
    // The row is inserted as not imported, its source prepared, then the import turns it into a
    // queued medium. On a failed step an empty Medium comes back, which callers detect by its ID
    // of 0.
    auto found =
        lib->repo->InsertNotImported(lib->ctx, path, fs::path(path).filename().string(), Time::Unix(1500000000), 1,
                                     db::MediaState::NotQueued, "", {}, false, false);
    EXPECT_OK(found);
    if (!found) return {};
    auto source = service->PrepareUploadSource(found->ID, path);
    EXPECT_OK(source);
    if (!source) return {};
    auto imported = service->ImportNotImportedMediaItem(lib->ctx, *found, {}, "all", *source);
    // Released before the import's result is looked at, so that a failed import does not keep the
    // source.
    EXPECT_OK(source->Release());
    EXPECT_OK(imported);
    if (!imported || !*imported) return {};
    // Read again from the database, so the test starts from what was stored and not from the
    // import's return value.
    auto m = row((*imported)->ID);
    EXPECT_TRUE(m && m->State == db::MediaState::Queued && m->Type == 1);
    return m.value_or(db::Medium{});
  }

  // Prepares the source, uploads, and releases the source whatever the outcome. The upload's error
  // is returned; a failed release is reported as a test failure of its own and does not hide it.
  Error upload(UploadService& with, db::Medium& m, UploadObserver& observer, const Context& ctx) {
    auto source = with.PrepareUploadSource(m.ID, m.LocalReference.value_or(""));
    if (!source) return source.error();
    Error err = with.UploadMediaItem(ctx, m, observer, *source);
    EXPECT_OK(source->Release());
    return err;
  }
  Error upload(db::Medium& m, UploadObserver& observer) { return upload(*service, m, observer, lib->ctx); }

  // An upload service over the platform with its transcoder replaced.
  std::shared_ptr<UploadService> serviceWith(std::shared_ptr<platform::Platform> p) {
    // Shares the library's repository, log and client, so the row and request helpers below also
    // see what this service does.
    return NewUploadService(lib->repo, lib->log.logger, lib->di->MediaProvider.Get(), std::move(p), *lib->client,
                            SetupUploadClient(), 2);
  }

  // The id is padded to six digits: medium 42 works in uploads/000042 under the data directory.
  std::string workDir(int64_t id) { return lib->DataDirectory() + fmt::format("/uploads/{:06d}", id); }
  std::optional<db::Medium> row(int64_t id) { return lib->repo->FindMediaById(lib->ctx, id); }
  size_t storagePuts() {
    size_t n = 0;
    // Each comparison adds 1 or 0. Only PUTs to storage count, so the confirmation, also a PUT, is
    // left out.
    for (const auto& r : lib->fake.Requests()) n += r.method == "PUT" && r.path.starts_with("/storage/");
    return n;
  }
  std::string stored(const std::string& key) {
    // Returns a copy of the still encrypted object. A key that was never stored makes at() throw,
    // which fails the test.
    return lib->fake.WithState([&](fake::FakeState& s) { return s.storage.objects.at(key); });
  }

  static temp_dir_testing::TempDir* media_;
  std::shared_ptr<UploadService> service;
};

temp_dir_testing::TempDir* UploadVideoTest::media_ = nullptr;

TEST_F(UploadVideoTest, ClipsUploadEndToEnd) {
  struct Case {
    const char* name;
    std::string clip;
    float aspectRatio;
    bool recordedDuration;  // false: the record has no video part
  } cases[] = {
      {"with sound", "sound.mp4", 320.0f / 240.0f, true},
      {"without sound", "silent.mp4", 240.0f / 320.0f, true},
      {"without a recorded duration", "other.mp4", 320.0f / 240.0f, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count of creation requests further down must cover this case alone.
    lib->fake.ClearRequests();
    const std::string path = copyClip(media_->Join(c.clip), fmt::format("{}_{}", n++, c.clip));
    db::Medium m = queued(path);
    ASSERT_NE(m.ID, 0);
    auto record = api::MetadataCodec().Decode(m.MetaData.value_or(Bytes{}));
    ASSERT_OK(record);
    ASSERT_TRUE(record->VideoMetaData);
    const double recorded = record->VideoMetaData->DurationInSeconds;
    EXPECT_GT(recorded, 2.5);
    // Only the medium in memory loses its video part, the stored row keeps it. The upload has to
    // work from the medium it is handed, and then falls back to the rendition's own duration.
    if (!c.recordedDuration) {
      record->VideoMetaData.reset();
      m.MetaData = api::MetadataCodec().Encode(*record).value();
    }
    StepRecorder steps;
    ASSERT_OK(upload(m, steps));
    EXPECT_THAT(steps.Steps(), ElementsAre("Processing", "Uploading", "Progress", "Confirming", "Uploaded"));

    auto done = row(m.ID);
    ASSERT_TRUE(done && done->RemoteID && done->Key);
    EXPECT_EQ(done->State, db::MediaState::Uploaded);
    const int64_t remote = std::stoll(*done->RemoteID);
    const fake::FakeMedia held = lib->fake.WithState([&](fake::FakeState& s) { return s.media.media.at(remote); });
    EXPECT_EQ(held.status, 1);
    EXPECT_EQ(held.type, 1);
    EXPECT_EQ(held.format, 2);
    EXPECT_EQ(held.aspectRatio, c.aspectRatio);

    // N + 1 rendition entries, the init segment first with no duration, and as many source parts.
    const auto& rendition = held.chunks.at("1920le");
    const auto& parts = held.chunks.at("orig");
    // The clip has 300 frames and the rendition a keyframe at frames 0 and 250, which makes two
    // media segments; with the init segment that is three entries.
    ASSERT_GE(rendition.size(), 3u) << "a segment per keyframe of the rendition";
    EXPECT_EQ(rendition[0].duration, 0);
    EXPECT_EQ(parts.size(), rendition.size());

    // Decrypts a stored object with the key saved in the row, which shows that the key kept
    // locally opens what was sent.
    auto open = [&](const std::string& key) {
      auto plain = crypto::Decrypt(asBytes(stored(key)), *done->Key);
      EXPECT_OK(plain) << key;
      return plain.value_or(Bytes{});
    };
    // Every part carries the same share of the duration: the recorded one, else the rendition's.
    int64_t renditionMs = 0;
    // The init segment adds 0, so the sum is the length of the media segments.
    for (const auto& seg : rendition) renditionMs += seg.duration;
    const double seconds = c.recordedDuration ? recorded : double(renditionMs) / 1000;
    // Divides first and multiplies afterwards, as the split does; another order could round
    // differently and be off by one after truncation. 3 s over 3 parts give 1000 ms each.
    const int64_t share = int64_t(seconds / double(parts.size()) * 1000);
    EXPECT_GT(share, 0);
    Bytes source, hls;
    for (size_t i = 0; i < parts.size(); ++i) {
      const Bytes part = open(fmt::format("{}/chunks/orig/{:04d}", remote, i));
      EXPECT_EQ(int64_t(part.size()) + 28, parts[i].size);
      EXPECT_EQ(parts[i].duration, share);
      source.insert(source.end(), part.begin(), part.end());
    }
    EXPECT_EQ(source, readAll(path)) << "the parts are the source's bytes in order";
    for (size_t i = 0; i < rendition.size(); ++i) {
      const Bytes seg = open(fmt::format("{}/chunks/1920le/{:04d}", remote, i));
      EXPECT_EQ(int64_t(seg.size()) + 28, rendition[i].size);
      hls.insert(hls.end(), seg.begin(), seg.end());
    }
    // The init segment followed by the media segments in order forms one fragmented MP4. Decoding
    // it to the null output shows that the stored pieces fit together.
    const std::string joined = lib->home.Join(fmt::format("rendition{}.mp4", m.ID));
    writeAll(joined, hls);
    MustRun("ffmpeg", {"-v", "error", "-i", joined, "-f", "null", "-"});
    for (const char* preview : {"1920le", "250h", "150sq"}) {
      EXPECT_FALSE(open(fmt::format("{}/{}", remote, preview)).empty()) << preview;
    }

    EXPECT_FALSE(fs::exists(workDir(m.ID))) << "the work folder goes after the upload";
    auto creations = lib->fake.RequestsTo("POST", "/api/v1/media/video");
    ASSERT_THAT(creations, SizeIs(1));
    EXPECT_THAT(creations[0].body, HasSubstr("\"mf\":3"));
    EXPECT_THAT(creations[0].body, HasSubstr("\"type\":1"));
    EXPECT_THAT(creations[0].body, HasSubstr("\"format\":2"));
    EXPECT_THAT(lib->log.Lines(), Contains(HasSubstr("msg=\"uploaded video\"")));
  }
}

TEST_F(UploadVideoTest, RefusalsAndFailures) {
  // Each case names the refusal, the expected error, whether the local row survives and whether
  // bytes reached storage. The refusals at creation and the short list must stop before the first
  // PUT; the bad confirmation comes after the files were sent.
  struct Case {
    const char* name;
    std::function<void()> refuse;
    std::string error;  // empty: none; "quota": ErrStorageQuotaExceeded itself
    bool rowKept;
    bool sent;
  } cases[] = {
      {"409 at creation",
       [&] {
         // Puts a finished medium of the same account into the fake and lets the creation answer
         // point to it. The upload then succeeds without sending anything, and the local row goes
         // away as a duplicate.
         const int64_t held = lib->fake.WithState([&](fake::FakeState& s) {
           fake::FakeMedia m;
           m.owner = lib->account.account.id;
           m.status = 1;
           return s.media.Add(m).id;
         });
         lib->fake.WithState([&](fake::FakeState& s) { s.media.duplicateOf = held; });
       },
       "", false, false},
      {"507 at creation", [&] { lib->fake.WithState([](fake::FakeState& s) { s.media.storageLimit = 1; }); }, "quota",
       true, false},
      {"a short address list",
       [&] {
         // One address for a rendition of at least three segments: index 0 is served and index 1
         // is the first one missing. The addresses are never contacted, since the list is checked
         // as a whole before the transfer.
         const std::string answer =
             R"({"i":"5000","s":0,"uploadUrls":{"preview":{"1920le":"http://127.0.0.1:1/a","250h":"http://127.0.0.1:1/b",)"
             R"("150sq":"http://127.0.0.1:1/c"},"chunks":{"1920le":["http://127.0.0.1:1/d"],"orig":["http://127.0.0.1:1/e"]}}})";
         lib->fake.Inject("POST", "/api/v1/media/video", fake::Injection::Answer(200, answer));
       },
       "failed to create upload files: missing upload address for 1920le 1", true, false},
      {"a confirmation without a record",
       [&] { lib->fake.Inject("PUT", "/api/v1/media/confirm-upload", fake::Injection::Answer(200, "null")); },
       "confirmation of media {} returned no record", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib->fake.ClearRequests();
    db::Medium m = queued(copyClip(media_->Join("silent.mp4"), fmt::format("fail{}.mp4", n++)));
    ASSERT_NE(m.ID, 0);
    // Set up after the import, so that the refusal meets the upload and not the steps that queue
    // the medium.
    c.refuse();
    StepRecorder steps;
    Error err = upload(m, steps);
    if (c.error.empty()) {
      EXPECT_OK(err);
      // The list ends at Uploading: a duplicate reports neither Error nor Uploaded.
      EXPECT_THAT(steps.Steps(), ElementsAre("Processing", "Uploading"));
      EXPECT_THAT(lib->log.Lines(), Contains(HasSubstr("msg=\"video is already uploaded\"")));
    } else if (c.error == "quota") {
      EXPECT_TRUE(err.SameAs(ErrStorageQuotaExceeded));
    } else {
      // The text is known only at run time, hence fmt::runtime. The id fills the {} where there is
      // one and is ignored elsewhere.
      EXPECT_EQ(err.Text(), fmt::format(fmt::runtime(c.error), m.ID));
    }
    if (!c.error.empty()) {
      EXPECT_EQ(steps.Steps().back(), "Error");
    }
    auto kept = row(m.ID);
    EXPECT_EQ(kept.has_value(), c.rowKept);
    if (kept) {
      // After a failure the row is still queued and has no remote id, so the upload can be tried
      // again.
      EXPECT_EQ(kept->State, db::MediaState::Queued);
      EXPECT_FALSE(kept->RemoteID);
    }
    EXPECT_EQ(storagePuts() > 0, c.sent);
    EXPECT_FALSE(fs::exists(workDir(m.ID))) << "the clean-up runs on every outcome";
    // The fake lives for the whole test. A duplicate or limit left set would refuse the next case
    // for the wrong reason.
    lib->fake.ClearInjections();
    lib->fake.WithState([](fake::FakeState& s) {
      s.media.storageLimit.reset();
      s.media.duplicateOf.reset();
    });
  }
}

TEST_F(UploadVideoTest, RenditionFailuresSendNothing) {
  auto p = std::make_shared<transcoderOverride>(lib->platform);
  auto with = serviceWith(p);
  const std::string rendition =
      "could not write intermediateFile, due to some trascoding error, file must not be empty";
  struct Case {
    const char* name;
    std::function<Result<std::shared_ptr<AsyncTask>>(const transcoderOverride::Call&)> transcode;
    std::string error;  // after "video pre-processing failed for <id>: "
  } cases[] = {
      {"an empty rendition",
       [](const transcoderOverride::Call& c) -> Result<std::shared_ptr<AsyncTask>> {
         // The task reports success but leaves a file of zero bytes, so the size check has to
         // catch it. No status error exists here, and the message goes straight to the path.
         return std::shared_ptr<AsyncTask>(NewDefaultAsyncTask([c](const Context&) -> Result<std::string> {
           writeAll(c.target, {});
           return std::string("ok");
         }));
       },
       rendition + ": {target}"},
      {"no rendition",
       [](const transcoderOverride::Call&) -> Result<std::shared_ptr<AsyncTask>> {
         // Also reports success but writes nothing; now the failed stat stands in the message
         // before the path.
         return std::shared_ptr<AsyncTask>(
             NewDefaultAsyncTask([](const Context&) -> Result<std::string> { return std::string("ok"); }));
       },
       rendition + " stat {target}: No such file or directory: {target}"},
      {"a failed run",
       [](const transcoderOverride::Call&) -> Result<std::shared_ptr<AsyncTask>> {
         // Carries an error and a result text at once. The message puts the error first and the
         // text, here the exit status, after it.
         return std::shared_ptr<AsyncTask>(NewDefaultAsyncTask([](const Context&) -> JobOutput<std::string> {
           return {"exit status 1", Error("ffmpeg failed")};
         }));
       },
       "task failed: ffmpeg failed: exit status 1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lib->fake.ClearRequests();
    p->transcode = c.transcode;
    db::Medium m = queued(copyClip(media_->Join("silent.mp4"), fmt::format("bad{}.mp4", n++)));
    ASSERT_NE(m.ID, 0);
    StepRecorder steps;
    Error err = upload(*with, m, steps, lib->ctx);
    const std::string target = workDir(m.ID) + "/1920le/video.mp4";
    std::string want = fmt::format("video pre-processing failed for {}: {}", m.ID, c.error);
    // Puts the real path in place of each "{target}", 8 characters long; the no-rendition text has
    // two. This must wait until the medium's id is known, and the path holds no placeholder, so
    // the loop ends.
    for (size_t at; (at = want.find("{target}")) != std::string::npos;) want.replace(at, 8, target);
    EXPECT_EQ(err.Text(), want);
    // No Uploading step: the rendition is made before the service is asked, so no creation request
    // and no PUT may follow.
    EXPECT_THAT(steps.Steps(), ElementsAre("Processing", "Error"));
    EXPECT_THAT(lib->fake.RequestsTo("POST", "/api/v1/media/video"), IsEmpty());
    EXPECT_EQ(storagePuts(), 0u);
    EXPECT_FALSE(fs::exists(workDir(m.ID)));
    EXPECT_EQ(row(m.ID)->State, db::MediaState::Queued);
  }
}

TEST_F(UploadVideoTest, TheTranscoderGetsTheWholeMegabitsAtLeastOne) {
  auto p = std::make_shared<transcoderOverride>(lib->platform);
  // Refusing to start ends PrepareHLS right after the call under test, so no ffmpeg is needed, and
  // shows that the start error comes back unchanged.
  p->transcode = [](const transcoderOverride::Call&) -> Result<std::shared_ptr<AsyncTask>> {
    return Fail(Error("not started"));
  };
  temp_dir_testing::TempDir work("hls");
  db::Medium m;
  m.LocalReference = "/v/clip.mp4";
  struct Case {
    double mbps;
    int asked;
  } cases[] = {{4, 4}, {3.58, 3}, {0.72, 1}, {1, 1}};
  // The fraction is cut off, not rounded: 3.58 asks for 3. 0.72 would become 0 and is raised to 1.
  // All cases share one work folder, so an existing "1920le" directory must not be an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mbps);
    EncodingSettingsMap settings{{"1920le", {"h264", c.mbps, 30, 1920, 1080}}};
    auto chunks = PrepareHLS(lib->ctx, lib->log.logger, m, work.Path(), settings, *p);
    ASSERT_FALSE(chunks);
    EXPECT_EQ(chunks.error().Text(), "not started");
    ASSERT_FALSE(p->calls.empty());
    EXPECT_EQ(p->calls.back().mbps, c.asked);
    EXPECT_EQ(p->calls.back().target, work.Join("1920le/video.mp4"));
    EXPECT_EQ(p->calls.back().source, "/v/clip.mp4");
    EXPECT_EQ(p->calls.back().width, 1920);
  }
  // The directory is there although no transcode ever started, so it is created before the
  // transcoder is called, and closed to other users.
  EXPECT_EQ(modeOf(work.Join("1920le")), 0700u);
}

TEST_F(UploadVideoTest, CancellingTheTranscodeStopsFfmpegAndCleansUp) {
  // Long enough that the transcode is still running when the test cancels it.
  const std::string path = original("long.mp4");
  fs::create_directories(fs::path(path).parent_path());
  MustRun("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30:duration=20", "-c:v",
                     "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", path});
  db::Medium m = queued(path);
  ASSERT_NE(m.ID, 0);
  auto [ctx, cancel] = WithCancel(lib->ctx);
  StepRecorder steps;
  // The upload blocks until it ends, so it runs on another thread while this one watches and
  // cancels. It uses the medium and the steps by reference; both outlive the future, whose
  // destructor waits for the task.
  auto running = std::async(std::launch::async, [&, c = ctx] { return upload(*service, m, steps, c); });
  const std::string target = workDir(m.ID) + "/1920le/video.mp4";
  // The output file shows that the transcode has begun, and the child process that it is still
  // running. Either alone could hold at a moment when cancelling would not test the stop.
  const bool started = waitFor([&] { return fs::exists(target) && !ffmpegChildren().empty(); });
  // Has to be read before the cancel, because the clean-up removes the folder.
  const mode_t workMode = modeOf(workDir(m.ID));
  cancel();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Asserted only after the cancel and the wait, so that a transcode that was never seen does not
  // leave the upload running to its end.
  ASSERT_TRUE(started) << "the transcoder never ran";
  EXPECT_EQ(workMode, 0700u);
  Error err = running.get();
  EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << err.Text();
  EXPECT_THAT(err.Text(),
              StartsWith(fmt::format("video pre-processing failed for {}: task failed: context canceled", m.ID)));
  // Empty means that ffmpeg was not just killed but also waited for, since an unreaped child would
  // still be listed.
  EXPECT_THAT(ffmpegChildren(), IsEmpty());
  EXPECT_FALSE(fs::exists(workDir(m.ID)));
  EXPECT_EQ(storagePuts(), 0u);
  EXPECT_EQ(row(m.ID)->State, db::MediaState::Queued);
}

}  // namespace
}  // namespace orvanta::sync
