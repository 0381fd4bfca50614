/*
 * Runs the download functions against a fake service that holds sealed copies of real media made
 * by ffmpeg. The media is built once for the suite, while each test gets a new fixture object with
 * its own target folder, service and signed-in client. Tests upload items under fixed remote ids,
 * set the service's behaviour or inject faults, then compare the target file, the error text and
 * the names left in the folder. The cases cover whole downloads, refusals before any request,
 * failures during a transfer and slow lines.
 */
#include "sync/download.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "media_cache/download_testing.h"
#include "platform/tools_testing.h"
#include "progress/updater_testing.h"
#include "testing/fake_service.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/fs_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::sync {
namespace {

using fake::Injection;
using fs_testing::ReadBytes;
using platform::tools_testing::MakeClip;
using platform::tools_testing::MakePicture;
using platform::tools_testing::MustRun;
using media_cache::download_testing::MediaKey;
using media_cache::download_testing::Sealed;
using media_cache::download_testing::SignIn;
using media_cache::download_testing::Upload;
using progress::updater_testing::RecordingUpdater;
using temp_dir_testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Permission bits only, without the file type. A file that cannot be read by stat gives 0, so a
// missing target fails the comparison with 0600 instead of ending the test.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Directory iteration has no fixed order, so the names are sorted to let ElementsAre compare them
// in sequence.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A record that can be downloaded as it stands, with the key the uploads are sealed under; tests
// of refusals then spoil one field of it.
db::Medium item(int64_t id, int64_t type, int64_t remoteID, int64_t format = 0) {
  db::Medium m;
  m.ID = id;
  m.Type = type;
  m.Format = format;
  m.RemoteID = std::to_string(remoteID);
  m.Key = MediaKey();
  return m;
}

// The statics hold what is costly to make and only read by the tests. The other members are
// rebuilt for each test, so uploads, injections and recorded requests do not carry over from one
// test to the next.
class DownloadTest : public ::testing::Test {
 protected:
  // A photo, a live photo's video and a video with sound, made by ffmpeg once for the suite.
  static void SetUpTestSuite() {
    // Owned by the suite through a raw pointer: created here before the first test and deleted in
    // TearDownTestSuite, so sample() works only between the two.
    media_ = new TempDir("sync_download_media");
    MakePicture(media_->Join("photo.jpg"), 96, 64);
    MakeClip(media_->Join("live.mov"), {.width = 96, .height = 64});
    MakeClip(media_->Join("video.mp4"), {.width = 160, .height = 120, .seconds = 2, .sound = true});
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }
  static Bytes sample(const std::string& name) { return ReadBytes(media_->Join(name)); }

  void SetUp() override {
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
    // with a client that is not signed in.
    ASSERT_OK(SignIn(fake, api));
  }

  // The source cut into consecutive byte ranges, as a video's "orig" parts are.
  static std::vector<Bytes> partsOf(const Bytes& source, size_t count) {
    std::vector<Bytes> out;
    // Rounded up so that at most `count` parts come out, the last one taking what is left: 10
    // bytes in 3 parts give a size of 4 and parts of 4, 4 and 2 bytes.
    const size_t size = (source.size() + count - 1) / count;
    for (size_t at = 0; at < source.size(); at += size) {
      out.emplace_back(source.begin() + ptrdiff_t(at), source.begin() + ptrdiff_t(std::min(source.size(), at + size)));
    }
    return out;
  }

  static TempDir* media_;
  Context ctx;
  // Members are destroyed in reverse order: the client goes first, then the service, then the
  // folder with the targets.
  TempDir dir{"sync_download"};
  fake::FakeService fake;
  api::ApiClient api{std::make_shared<api::RestClient>("", "orvanta/test", slog::Logger())};
};

TempDir* DownloadTest::media_ = nullptr;

// Downloads four files under each of the four address forms, sixteen in all, and expects the same
// bytes every time. The form changes only how the service leads the client to the data, so it must
// not show in the result.
TEST_F(DownloadTest, EveryKindComesBackAsUploadedWhateverTheServiceAddresses) {
  const Bytes photo = sample("photo.jpg"), live = sample("live.mov"), video = sample("video.mp4");
  Upload(fake, 9001, {{"orig", photo}});
  Upload(fake, 9002, {{"orig", photo}, {"live_orig", live}});
  // Stored only as three parts with a playlist, so the video can match its source only if the
  // parts are joined in order.
  Upload(fake, 9003, {}, {{"orig", partsOf(video, 3)}});
  struct Form {
    bool direct;    // the media address answers with the bytes instead of a redirect
    bool absolute;  // playlists name the service's base address in full
  } forms[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const Form& f : forms) {
    SCOPED_TRACE(fmt::format("direct {}, absolute playlist lines {}", f.direct, f.absolute));
    fake.WithState([&](fake::FakeState& s) {
      s.media.mediaUrlDirect = f.direct;
      s.media.absolutePlaylistUris = f.absolute;
    });
    struct Case {
      std::string name;
      db::Medium media;
      bool sidecar;
      // Refers to the samples above, which outlive the table, so the media bytes are not copied
      // for each case.
      const Bytes& want;
    } cases[] = {
        {"photo.jpg", item(1, 0, 9001), false, photo},
        {"live.jpg", item(2, 2, 9002), false, photo},
        {"live.mov", item(2, 2, 9002), true, live},
        {"video.mp4", item(3, 1, 9003), false, video},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string target = dir.Join(c.name);
      // The same names return under every form. Without the removal, a download that wrote nothing
      // would pass on the bytes left by the form before.
      fs::remove(target);
      RecordingUpdater progress;
      auto got = c.sidecar ? DownloadLivePhotoVideoSidecar(ctx, c.media, api, target, progress)
                           : DownloadOriginalMedia(ctx, c.media, api, target, progress);
      ASSERT_OK(got);
      EXPECT_EQ(*got, target);
      // Compared inside EXPECT_TRUE so that a mismatch does not print the contents of two media
      // files.
      EXPECT_TRUE(ReadBytes(target) == c.want);
      EXPECT_EQ(modeOf(target), 0600u);
      // The action is expected exactly once, also for the video that arrives in three parts.
      EXPECT_THAT(progress.Actions(), ElementsAre("download"));
      EXPECT_FALSE(progress.Progress().empty());
    }
    // Lists the whole folder: a temporary file left beside a target would appear as a further name
    // and fail the match.
    EXPECT_THAT(namesIn(dir.Path().string()), ElementsAre("live.jpg", "live.mov", "photo.jpg", "video.mp4"));
  }
  // The restored source is the video itself: it plays.
  MustRun("ffmpeg", {"-v", "error", "-i", dir.Join("video.mp4"), "-f", "null", "-"});
}

// Each record has one flaw, and a target file already exists when the call is made. Checked are
// the exact error text, what becomes of the earlier file, and that the service never hears of the
// item.
TEST_F(DownloadTest, ItemsThatCannotBeDownloadedFailBeforeAnyRequest) {
  db::Medium noRemote = item(11, 0, 9001);
  noRemote.RemoteID.reset();
  db::Medium emptyRemote = item(11, 0, 9001);
  emptyRemote.RemoteID = "";
  db::Medium noKey = item(11, 1, 9003);
  noKey.Key.reset();
  db::Medium emptyKey = item(11, 2, 9002);
  emptyKey.Key = Bytes();
  struct Case {
    std::string name;
    db::Medium media;
    bool sidecar;
    std::string error;
    // True only for the unknown type, whose branch unlinks the target before it fails; the other
    // refusals return without touching it.
    bool targetRemoved;
  } cases[] = {
      {"no remote id", noRemote, false, "media remoteId is required for download 11", false},
      {"empty remote id", emptyRemote, true, "media remoteId is required for download 11", false},
      {"video without key", noKey, false, "media key not found 11", false},
      {"empty key", emptyKey, true, "media key not found 11", false},
      {"unknown type", item(11, 5, 9001), false, "unsupported media type for download 11: 5", true},
      {"live photo of format 1", item(11, 2, 9002, 1), true, "media type 2 is not a live photo", false},
      {"photo has no live video", item(11, 0, 9001), true, "media type 0 is not a live photo", false},
  };
  const std::string target = dir.Join("there.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, because the unknown type removes it and the next case needs it
    // there again.
    ASSERT_OK(WriteFileAtomic(target, "earlier"));
    progress::NilUpdater progress;
    auto got = c.sidecar ? DownloadLivePhotoVideoSidecar(ctx, c.media, api, target, progress)
                         : DownloadOriginalMedia(ctx, c.media, api, target, progress);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
    EXPECT_EQ(fs::exists(target), !c.targetRemoved);
  }
  // Checked once after the loop, so a request made by any of the cases fails it. Nothing was
  // uploaded in this test either.
  EXPECT_THAT(fake.Requests(), IsEmpty());
}

// Each case starts from intact uploads and adds one fault: a cut connection, an object sealed
// under another key, or a missing playlist. Whatever the fault, the call must fail with the
// matching text and leave the folder empty.
TEST_F(DownloadTest, AFailureHalfWayLeavesNoFileBehind) {
  const Bytes photo = sample("photo.jpg"), live = sample("live.mov"), video = sample("video.mp4");
  const std::vector<Bytes> parts = partsOf(video, 3);
  // Sealed in advance because an injected answer stands in for the stored object and must carry
  // the same kind of encrypted body.
  const std::string part1 = Sealed(parts[1]);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    db::Medium media;
    bool sidecar;
    std::string error;
  } cases[] = {
      {"photo, connection dropped",
       [&] {
         const std::string body = Sealed(photo);
         // The fault sits at the storage address, while the expected text names the media/url
         // address: that is what the client asked for before it was redirected.
         fake.Inject("GET", "/storage/9001/orig",
                     Injection::Answer(200, body, "application/octet-stream").CutAfter(body.size() / 2));
       },
       item(1, 0, 9001), false, "failed to download " + fake.BaseUrl() + "/api/v1/media/url?id=9001&rep=orig: GET "},
      {"live video, wrong key",
       [&] { fake.WithState([&](fake::FakeState& s) { s.storage.objects["9002/live_orig"] = Sealed(live, Bytes(32, 3)); }); },
       item(2, 2, 9002), true, "(size " + std::to_string(live.size() + 28) + "): message authentication failed"},
      {"video, second part dropped",
       [&] {
         // Storage numbers the parts from 0, so 0001 is parts[1] and matches chunk=1 in the
         // expected text. The first part has arrived whole by then, so the failure falls in the
         // middle of the assembly.
         fake.Inject("GET", "/storage/9003/chunks/orig/0001",
                     Injection::Answer(200, part1, "application/octet-stream").CutAfter(part1.size() - 100));
       },
       item(3, 1, 9003), false, "failed to download " + fake.BaseUrl() + "/api/v1/media/url?id=9003&rep=orig&chunk=1: GET "},
      {"video, third part under another key",
       [&] {
         // The third part is sealed under 32 bytes of value 3 instead of the record's key. It
         // transfers completely and fails only at authentication, after two good parts.
         fake.WithState([&](fake::FakeState& s) { s.storage.objects["9003/chunks/orig/0002"] = Sealed(parts[2], Bytes(32, 3)); });
       },
       item(3, 1, 9003), false, "message authentication failed"},
      {"video without playlist", [] {}, item(3, 1, 9004), false,
       "failed to get HLS orig playlist for 9004: received status 404 != 200"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Repeated for every case because some cases overwrite stored objects: without it, the second
    // case would leave 9002/live_orig sealed under the wrong key.
    Upload(fake, 9001, {{"orig", photo}});
    Upload(fake, 9002, {{"orig", photo}, {"live_orig", live}});
    Upload(fake, 9003, {}, {{"orig", parts}});
    // Must come before arrange(), which may add the injection this case depends on.
    fake.ClearInjections();
    c.arrange();
    const std::string target = dir.Join("out.bin");
    progress::NilUpdater progress;
    auto got = c.sidecar ? DownloadLivePhotoVideoSidecar(ctx, c.media, api, target, progress)
                         : DownloadOriginalMedia(ctx, c.media, api, target, progress);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Text(), HasSubstr(c.error));
    // The folder is shared by all cases, so this covers both the target and any temporary file,
    // and a leftover would fail the later cases too.
    EXPECT_THAT(namesIn(dir.Path().string()), IsEmpty());
  }

  // The parent folder does not exist, so creating the file is what fails. The last pass of the
  // loop uploaded 9003 again and cleared the injections, so the playlist itself is still found.
  const std::string nowhere = dir.Join("missing/video.mp4");
  progress::NilUpdater progress;
  Error err = downloadVideoOriginal(ctx, api, 9003, MediaKey(), nowhere, progress);
  EXPECT_EQ(err.Text(), fmt::format("failed to create file {}: open {}: No such file or directory", nowhere, nowhere));
}

// The service answers an original itself, on a line slow enough that the exchange outlasts the
// service client's limit on a whole exchange (1 second here, 20 in the program): sixteen pieces,
// each sent 100 ms after the one before. Originals and videos still come back whole, bounded by
// their progress (the stall limit) and not by a clock; a representation, which keeps the service
// client's limit, and an original asked with that limit fail on the clock.
TEST_F(DownloadTest, OriginalsOnASlowLineAreBoundedByProgressNotByAClock) {
  std::string session;
  // The client below is separate from the one SetUp signed in, so it needs a session of its own
  // for the same account.
  fake.WithState([&](fake::FakeState& s) { session = s.accounts.StartSession(media_cache::download_testing::kAccount); });
  api::ApiClient hurried{std::make_shared<api::RestClient>(fake.BaseUrl(), "orvanta/test", slog::Logger(), 1s)};
  hurried.SetApiKey(session);
  const Bytes photo = sample("photo.jpg"), live = sample("live.mov"), video = sample("video.mp4");
  Upload(fake, 9001, {{"orig", photo}});
  Upload(fake, 9002, {{"orig", photo}, {"live_orig", live}});
  // A single part, because the injected answer gives the same body to every media/url request;
  // with several parts, each would receive the whole video.
  Upload(fake, 9003, {}, {{"orig", {video}}});
  // The media address answers with the sealed bytes in sixteen paced pieces: 1.6 s at least.
  auto slowly = [&](const Bytes& plain) {
    const std::string sealed = Sealed(plain);
    fake.ClearInjections();
    // The piece size is rounded up so that no seventeenth piece is needed: 1000 sealed bytes give
    // a size of 63, fifteen full pieces and a last one of 55.
    fake.Inject("GET", "/api/v1/media/url",
                Injection::Answer(200, sealed, "application/octet-stream").Pieces((sealed.size() + 15) / 16).Pace(100ms));
  };
  struct Case {
    std::string name;
    db::Medium media;
    bool sidecar;
    const Bytes& want;
  } cases[] = {
      {"photo.jpg", item(1, 0, 9001), false, photo},
      {"live.mov", item(2, 2, 9002), true, live},
      {"video.mp4", item(3, 1, 9003), false, video},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays in force for both downloads of this pass, so they differ only in their limits.
    slowly(c.want);
    const std::string target = dir.Join(c.name);
    RecordingUpdater progress;
    auto got = c.sidecar ? DownloadLivePhotoVideoSidecar(ctx, c.media, hurried, target, progress)
                         : DownloadOriginalMedia(ctx, c.media, hurried, target, progress);
    ASSERT_OK(got);
    EXPECT_TRUE(ReadBytes(*got) == c.want);

    // The same exchange under the limit on the whole exchange ends on the clock.
    progress::NilUpdater nothing;
    // A name of its own, because the first download has already left a finished file at the other
    // path and the check below expects none.
    const std::string timed = dir.Join("timed-" + c.name);
    // The empty braces pass default DownloadLimits in place of the TransferLimits() default
    // argument, which brings the client's limit of 1 second back into force.
    auto cut = c.sidecar ? DownloadLivePhotoVideoSidecar(ctx, c.media, hurried, timed, nothing, {})
                         : DownloadOriginalMedia(ctx, c.media, hurried, timed, nothing, {});
    ASSERT_FALSE(cut);
    EXPECT_TRUE(Is(cut.error(), ErrorKind::DeadlineExceeded)) << cut.error().Text();
    EXPECT_FALSE(fs::exists(timed));
  }
  slowly(photo);
  progress::NilUpdater nothing;
  // No "1920le" was uploaded for 9001. The injection answers the media address whatever
  // representation is asked for, so the request still gets the slow body and runs into the limit.
  auto rep = media_cache::DownloadMediaUrl(ctx, hurried, 9001, "1920le", MediaKey(), nothing);
  ASSERT_FALSE(rep);
  EXPECT_THAT(rep.error().Text(), HasSubstr("(client timeout 1s exceeded)"));
}

}  // namespace
}  // namespace orvanta::sync
