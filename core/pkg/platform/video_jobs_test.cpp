#include "platform/video_jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "exec/exec_testing.h"
#include "platform/tools_testing.h"
#include "platform/video_metadata.h"
#include "platform/zip_testing.h"
#include "utils/bytes_testing.h"
#include "utils/error_testing.h"
#include "utils/fs.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using temp_dir_testing::TempDir;
using tools_testing::MustRun;
using tools_testing::WriteScript;

class VideoJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform = NewDesktopPlatform("desktop", dir.Join("data"), logs.logger, false, ToolFolders{app, "/usr/bin:/bin"});
  }

  // A 1-second H.264 clip of this size, with an AAC track when audio is set.
  std::string clip(const std::string& name, int width, int height, bool audio) {
    std::string path = dir.Join(name);
    std::vector<std::string> args = {
        "-v", "error", "-y", "-f", "lavfi", "-i", fmt::format("testsrc=size={}x{}:rate=25:duration=1", width, height)};
    if (audio) args.insert(args.end(), {"-f", "lavfi", "-i", "sine=duration=1", "-c:a", "aac"});
    args.insert(args.end(), {"-c:v", "libx264", "-pix_fmt", "yuv444p", "-profile:v", "high444", path});
    MustRun("ffmpeg", args);
    return path;
  }

  // "<codec_name>,<profile>,<codec_type>[,<width>,<height>,<pix_fmt>]" per stream, as ffprobe orders them.
  static std::vector<std::string> streams(const std::string& path) {
    std::string out =
        MustRun("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,codec_name,profile,pix_fmt,width,height",
                            "-of", "compact=p=0:nk=1:s=,", "file:" + path});
    std::vector<std::string> lines;
    for (size_t at = 0; at < out.size();) {
      size_t nl = out.find('\n', at);
      lines.push_back(out.substr(at, nl - at));
      at = nl == std::string::npos ? out.size() : nl + 1;
    }
    return lines;
  }

  // The DEBUG lines in which the platform announced a tool run.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const std::string& l : logs.Lines()) {
      if (l.find("msg=\"calling ") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // The options that confine a run to its one input, as the command line shows them.
  static std::string confined() { return "-protocol_whitelist file -format_whitelist " + std::string(kMediaInputFormats); }

  // Entries of the cache folder.
  std::vector<std::string> cacheEntries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.Join("data/cache"))) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  TempDir dir;
  std::string app = dir.Join("app");
  slog_testing::Capture logs{slog::LevelDebug};
  std::shared_ptr<DesktopPlatform> platform;
};

TEST_F(VideoJobsTest, PreviewStillsFromOneRun) {
  std::string portrait = clip("portrait.mp4", 180, 320, false);
  ASSERT_OK(MakeFolders(dir.Join("out"), 0755));
  ResizeSettingList settings{{{1920, 1080, 85, dir.Join("out/1920le.jpg")},
                              {250, 250, 85, dir.Join("out/150 sq.webp")},
                              {250, 100, 0, dir.Join("out/250h.jpg")}}};
  Result<std::shared_ptr<AsyncTask>> task = platform->GetVideoPreview(portrait, settings);
  ASSERT_OK(task);
  EXPECT_THAT(calls(), IsEmpty());  // nothing runs before the start
  ASSERT_OK((*task)->StartTask());

  EXPECT_THAT(streams(dir.Join("out/1920le.jpg")), ElementsAre(StartsWith("mjpeg,Baseline,video,1920,1080,")));
  EXPECT_THAT(streams(dir.Join("out/150 sq.webp")), ElementsAre(StartsWith("webp,")));
  EXPECT_THAT(streams(dir.Join("out/150 sq.webp")).front(), HasSubstr(",video,250,250,"));
  EXPECT_THAT(streams(dir.Join("out/250h.jpg")), ElementsAre(StartsWith("mjpeg,Baseline,video,250,100,")));
  ASSERT_EQ(calls().size(), 1u);
  const std::string graph =
      "[0:v]scale=w=1920:h=1080:force_original_aspect_ratio=increase,crop=1920:1080[out0];"
      "[0:v]scale=w=250:h=250:force_original_aspect_ratio=increase,crop=250:250[out1];"
      "[0:v]scale=w=250:h=100:force_original_aspect_ratio=increase,crop=250:100[out2]";
  EXPECT_THAT(calls()[0], HasSubstr("calling ffmpeg -y " + confined() + " -i file:" + portrait + " -ss 00:00:00.000 -filter_complex " +
                                    graph + " -map [out0] -frames:v 1 -update 1 -q:v 85 file:" +
                                    dir.Join("out/1920le.jpg") + " -map [out1] -frames:v 1 -update 1 -q:v 85 file:" +
                                    dir.Join("out/150 sq.webp") + " -map [out2] -frames:v 1 -update 1 file:" +
                                    dir.Join("out/250h.jpg") + "\""));
}

TEST_F(VideoJobsTest, PreviewTargetsAreTakenAsTheyAreWritten) {
  // The image writer would read "%1d" as a frame number and write into "out1" instead.
  std::string portrait = clip("portrait.mp4", 180, 320, false);
  ASSERT_OK(MakeFolders(dir.Join("out%1d"), 0755));
  ASSERT_OK(MakeFolders(dir.Join("out1"), 0755));
  ResizeSettingList settings{{{64, 64, 85, dir.Join("out%1d/still%%.webp")}, {32, 32, 0, dir.Join("out%1d/b.jpg")}}};
  Result<std::shared_ptr<AsyncTask>> task = platform->GetVideoPreview(portrait, settings);
  ASSERT_OK(task);
  ASSERT_OK((*task)->StartTask());

  // Checked on the file system: the probe tool would read the names as patterns too.
  for (const char* name : {"out%1d/still%%.webp", "out%1d/b.jpg"}) {
    std::error_code ec;
    EXPECT_GT(std::filesystem::file_size(dir.Join(name), ec), 0u) << name << ": " << ec.message();
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.Join("out1")));
}

TEST_F(VideoJobsTest, PreviewFailures) {
  Result<std::shared_ptr<AsyncTask>> none = platform->GetVideoPreview(dir.Join("x.mp4"), {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no resize settings provided");

  // Building never looks at the files: a missing source, an archive member and a missing target
  // folder all fail in the run.
  std::string real = clip("real.mp4", 64, 48, false);
  Result<std::string> bytes = ReadFile(real);
  ASSERT_OK(bytes);
  zip_testing::WriteZip(dir.Join("a.zip"), {{"real.mp4", bytes_testing::AsBytes(*bytes)}});
  const std::pair<std::string, std::string> runs[] = {
      {dir.Join("missing.mp4"), dir.Join("s.jpg")},
      {dir.Join("a.zip/real.mp4"), dir.Join("s.jpg")},
      {real, dir.Join("no-folder/s.jpg")},
  };
  for (const auto& [source, target] : runs) {
    Result<std::shared_ptr<AsyncTask>> task = platform->GetVideoPreview(source, {{{64, 64, 85, target}}});
    ASSERT_OK(task);
    Error err = (*task)->StartTask();
    EXPECT_THAT(err.Text(),
                StartsWith("exit status 1\nexit_code:\n1\n\ncommand:\n/usr/bin/ffmpeg -y " + confined() + " -i file:"))
        << source;
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

TEST_F(VideoJobsTest, TranscodesToH264HighAndAac) {
  std::string withAudio = clip("with-audio.mp4", 320, 180, true);
  std::string silent = clip("silent.mp4", 320, 180, false);
  struct Case {
    std::string source;
    int width, height;
    std::string vf;  // "" for none
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {withAudio, 0, 0, "", {"h264,High,video,320,180,yuv420p", "aac,LC,audio"}},
      {silent, 160, 0, "scale=160:-2", {"h264,High,video,160,90,yuv420p"}},
      {silent, 0, 100, "scale=-2:100", {"h264,High,video,178,100,yuv420p"}},
      {silent, 96, 64, "scale=96:64", {"h264,High,video,96,64,yuv420p"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vf);
    logs.writer->Clear();
    std::string target = dir.Join(fmt::format("renditions/{}/video.mp4", n++));
    Result<std::shared_ptr<AsyncTask>> task =
        platform->TranscodeOriginalVideoH264AAC(c.source, target, c.width, c.height, 4);
    ASSERT_OK(task);
    // Made for the user's eyes only, as every folder of decrypted media.
    for (const std::string& folder : {dir.Join("renditions"), dir.Join(fmt::format("renditions/{}", n - 1))}) {
      struct stat st {};
      ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
      EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
    ASSERT_OK((*task)->StartTask());
    EXPECT_EQ(streams(target), c.want);
    EXPECT_EQ(std::filesystem::status(target).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_EQ(calls().size(), 1u);
    std::string scale = c.vf.empty() ? "" : " -vf " + c.vf;
    EXPECT_THAT(calls()[0], HasSubstr("calling ffmpeg " + confined() + " -i file:" + c.source +
                                      " -map 0:v:0 -map 0:a:0? -c:v h264 -profile:v high -level 4.0 -pix_fmt yuv420p "
                                      "-b:v 4M" +
                                      scale + " -c:a aac -b:a 128k -movflags +faststart -y file:" + target + "\""));
  }
}

// Members of the same name in two archives, transcoded at once: each run reads its own member from
// a folder of its own, and the folders are gone afterwards, whatever the outcome.
TEST_F(VideoJobsTest, ArchiveMembersGetFoldersOfTheirOwn) {
  std::string wide = clip("wide.mp4", 320, 180, false), narrow = clip("narrow.mp4", 96, 128, true);
  Result<std::string> wideBytes = ReadFile(wide), narrowBytes = ReadFile(narrow);
  ASSERT_OK(wideBytes);
  ASSERT_OK(narrowBytes);
  zip_testing::WriteZip(dir.Join("one.zip"), {{"DCIM/clip.mp4", bytes_testing::AsBytes(*wideBytes)}});
  zip_testing::WriteZip(dir.Join("two.zip"), {{"DCIM/clip.mp4", bytes_testing::AsBytes(*narrowBytes), true},
                                              {"DCIM/broken.mp4", bytes_testing::AsBytes("no video")}});

  auto one =
      platform->TranscodeOriginalVideoH264AAC(dir.Join("one.zip/DCIM/clip.mp4"), dir.Join("out/one.mp4"), 0, 0, 1);
  auto two =
      platform->TranscodeOriginalVideoH264AAC(dir.Join("two.zip/DCIM/clip.mp4"), dir.Join("out/two.mp4"), 0, 0, 1);
  ASSERT_OK(one);
  ASSERT_OK(two);
  std::vector<std::string> folders = cacheEntries();
  ASSERT_EQ(folders.size(), 2u);
  for (const std::string& f : folders) {
    EXPECT_THAT(f, StartsWith("transcode-"));
    EXPECT_EQ(std::filesystem::status(dir.Join("data/cache/" + f)).permissions(), std::filesystem::perms::owner_all);
  }
  auto runOne = std::async(std::launch::async, [&] { return (*one)->StartTask(); });
  auto runTwo = std::async(std::launch::async, [&] { return (*two)->StartTask(); });
  ASSERT_OK(runOne.get());
  ASSERT_OK(runTwo.get());
  EXPECT_THAT(streams(dir.Join("out/one.mp4")), ElementsAre("h264,High,video,320,180,yuv420p"));
  EXPECT_THAT(streams(dir.Join("out/two.mp4")), ElementsAre("h264,High,video,96,128,yuv420p", "aac,LC,audio"));
  EXPECT_THAT(cacheEntries(), IsEmpty());

  // A run that fails, building that fails, and a task dropped unstarted leave nothing either.
  auto broken =
      platform->TranscodeOriginalVideoH264AAC(dir.Join("two.zip/DCIM/broken.mp4"), dir.Join("out/b.mp4"), 0, 0, 1);
  ASSERT_OK(broken);
  Error err = (*broken)->StartTask();
  EXPECT_THAT(err.Text(), StartsWith("exit status 1\n"));
  EXPECT_THAT((*broken)->Result(), HasSubstr("Invalid data found when processing input"));
  EXPECT_THAT(cacheEntries(), IsEmpty());

  auto missing =
      platform->TranscodeOriginalVideoH264AAC(dir.Join("two.zip/DCIM/none.mp4"), dir.Join("out/m.mp4"), 0, 0, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "failed to get unzipped path: file DCIM/none.mp4 not found in zip");
  ASSERT_OK(WriteFileAtomic(dir.Join("file"), "x"));
  auto noFolder =
      platform->TranscodeOriginalVideoH264AAC(dir.Join("one.zip/DCIM/clip.mp4"), dir.Join("file/m.mp4"), 0, 0, 1);
  ASSERT_FALSE(noFolder);
  EXPECT_THAT(noFolder.error().Text(), StartsWith("failed to create directory: mkdir " + dir.Join("file")));
  EXPECT_THAT(cacheEntries(), IsEmpty());

  {
    auto dropped =
        platform->TranscodeOriginalVideoH264AAC(dir.Join("one.zip/DCIM/clip.mp4"), dir.Join("out/d.mp4"), 0, 0, 1);
    ASSERT_OK(dropped);
    EXPECT_THAT(cacheEntries(), Not(IsEmpty()));
  }
  EXPECT_THAT(cacheEntries(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(dir.Join("out/d.mp4")));
}

TEST_F(VideoJobsTest, CancellingATranscodeKillsTheToolAndRemovesTheExtraction) {
  std::string small = clip("small.mp4", 64, 48, false);
  Result<std::string> bytes = ReadFile(small);
  ASSERT_OK(bytes);
  zip_testing::WriteZip(dir.Join("a.zip"), {{"clip.mp4", bytes_testing::AsBytes(*bytes)}});
  // A stand-in that reports the extracted input (the argument after "-i"), then waits to be killed.
  WriteScript(app + "/3rdparty/ffmpeg", R"(while [ "$1" != -i ]; do shift; done; echo "$2" >&2; exec sleep 60)");

  auto task = platform->TranscodeOriginalVideoH264AAC(dir.Join("a.zip/clip.mp4"), dir.Join("out/v.mp4"), 0, 0, 1);
  ASSERT_OK(task);
  auto running = std::async(std::launch::async, [&] { return (*task)->StartTask(); });
  int pid = exec::exec_testing::WaitForWritingChild(30s);
  ASSERT_NE(pid, 0) << "ffmpeg did not start";
  ASSERT_EQ(cacheEntries().size(), 1u);
  (*task)->CancelTask();
  ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
  Error err = running.get();
  EXPECT_TRUE(Is(err, ErrorKind::Cancelled)) << err.Text();
  EXPECT_TRUE(exec::exec_testing::Reaped(pid));
  // The tool was handed the extracted copy, which is gone with its folder.
  EXPECT_THAT((*task)->Result(), StartsWith("file:" + dir.Join("data/cache/transcode-")));
  EXPECT_THAT((*task)->Result(), HasSubstr("/clip.mp4"));
  EXPECT_THAT(cacheEntries(), IsEmpty());
}

// A run still going at its limit is killed and reaped, and the medium fails with the limit named.
TEST_F(VideoJobsTest, ARunPastItsTimeLimitIsKilled) {
  std::string small = clip("small.mp4", 64, 48, false);
  // A stand-in that never finishes.
  WriteScript(app + "/3rdparty/ffmpeg", "echo started >&2; exec sleep 60");
  platform->SetToolLimit(ToolTimeLimit{.Floor = 300ms, .PerMiB = 0ms});
  for (const bool preview : {false, true}) {
    SCOPED_TRACE(preview ? "preview" : "transcode");
    auto task = preview ? platform->GetVideoPreview(small, ResizeSettingList{{{32, 32, 0, dir.Join("still.jpg")}}})
                        : platform->TranscodeOriginalVideoH264AAC(small, dir.Join("out/v.mp4"), 0, 0, 1);
    ASSERT_OK(task);
    // On a busy machine the limit can end the stand-in before it is seen running, so the test
    // does not wait to see it: the run must end with the limit named and leave no child behind,
    // running or unreaped (Children counts zombies too).
    auto running = std::async(std::launch::async, [&] { return (*task)->StartTask(); });
    ASSERT_EQ(running.wait_for(60s), std::future_status::ready);
    Error err = running.get();
    EXPECT_TRUE(Is(err, ErrorKind::DeadlineExceeded)) << err.Text();
    EXPECT_THAT(err.Text(), StartsWith("ffmpeg ran past its time limit of 0.3s: context deadline exceeded\n"));
    EXPECT_TRUE(exec::exec_testing::Children().empty());
  }
}

// Every container a medium can be still probes, makes stills and transcodes with the runs
// confined to it.
TEST_F(VideoJobsTest, EveryContainerOfAMediumProbesPreviewsAndTranscodes) {
  const std::vector<std::string> h264 = {"-c:v", "libx264", "-pix_fmt", "yuv420p"};
  struct Case {
    std::string name;
    std::vector<std::string> encode;
  } cases[] = {
      {"h264.mp4", h264},
      {"quicktime.mov", h264},
      {"hevc.mp4", {"-c:v", "libx265", "-tag:v", "hvc1", "-x265-params", "log-level=error"}},
      {"phone.3gp", h264},
      {"clip.mkv", h264},
      {"clip.webm", {"-c:v", "libvpx", "-b:v", "200k"}},
      {"clip.avi", {"-c:v", "mpeg4"}},
      {"program.mpg", {"-c:v", "mpeg1video"}},
      {"elementary.mpeg", {"-c:v", "mpeg2video", "-f", "mpeg2video"}},
  };
  ASSERT_OK(MakeFolders(dir.Join("out"), 0700));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join(c.name);
    std::vector<std::string> args = {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=0.5"};
    args.insert(args.end(), c.encode.begin(), c.encode.end());
    args.push_back(path);
    MustRun("ffmpeg", args);

    Result<VideoMetaData> md = platform->GetVideoMetaData(path);
    ASSERT_OK(md);
    EXPECT_EQ(md->Width, 64);
    EXPECT_EQ(md->Height, 48);

    const std::string still = dir.Join("out/" + c.name + ".jpg");
    Result<std::shared_ptr<AsyncTask>> preview = platform->GetVideoPreview(path, {{{32, 32, 85, still}}});
    ASSERT_OK(preview);
    ASSERT_OK((*preview)->StartTask());
    EXPECT_THAT(streams(still), ElementsAre(StartsWith("mjpeg,Baseline,video,32,32,")));

    const std::string rendition = dir.Join("out/" + c.name + ".h264.mp4");
    Result<std::shared_ptr<AsyncTask>> transcode = platform->TranscodeOriginalVideoH264AAC(path, rendition, 0, 0, 1);
    ASSERT_OK(transcode);
    ASSERT_OK((*transcode)->StartTask());
    EXPECT_THAT(streams(rendition), ElementsAre("h264,High,video,64,48,yuv420p"));
  }
}

// A "video" that is really a list naming other media: an HLS playlist or an ffconcat list saved
// under a video's name. Left to themselves, ffmpeg and ffprobe would read the files it names;
// confined, every probe, still and transcode of it fails, as a file and as an archive member fed
// on standard input, and nothing of the other file comes out.
TEST_F(VideoJobsTest, PlaylistsAndConcatListsThatNameOtherFilesAreRefused) {
  // The files the lists point at, of a size no other clip has.
  ASSERT_OK(MakeFolders(dir.Join("other"), 0700));
  ASSERT_OK(MakeFolders(dir.Join("sync/x/sub"), 0700));
  ASSERT_OK(MakeFolders(dir.Join("out"), 0700));
  const std::string privateTs = dir.Join("other/private.ts"), privateMp4 = dir.Join("sync/x/sub/private.mp4");
  for (const std::string& target : {privateTs, privateMp4}) {
    MustRun("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=208x120:rate=25:duration=1", "-c:v",
                       "libx264", "-pix_fmt", "yuv420p", target});
  }
  // A local server that no run may reach.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  auto playlist = [](const std::string& line) {
    return "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + line + "\n#EXT-X-ENDLIST\n";
  };
  struct Case {
    std::string name, text;
    bool readsOtherUnconfined;  // checked, so that the fixture is what it claims
  } cases[] = {
      {"playlist naming a .ts by absolute path", playlist(privateTs), true},
      {"playlist naming a file by relative path", playlist("../../other/private.ts"), true},
      {"playlist naming an http address", playlist(fmt::format("http://127.0.0.1:{}/private.ts", ntohs(addr.sin_port))),
       false},
      {"concat list naming a file by relative path", "ffconcat version 1.0\nfile sub/private.mp4\n", true},
      {"concat list naming a file by absolute path", "ffconcat version 1.0\nfile '" + privateMp4 + "'\n", false},
  };
  const std::string innocent = dir.Join("sync/x/innocent.mp4"), archive = dir.Join("sync/x.zip");
  const std::string still = dir.Join("out/still.jpg"), rendition = dir.Join("out/rendition.mp4");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK(WriteFileAtomic(innocent, c.text));
    zip_testing::WriteZip(archive, {{"innocent.mp4", bytes_testing::AsBytes(c.text)}});
    if (c.readsOtherUnconfined) {
      EXPECT_THAT(MustRun("ffprobe", {"-v", "error", "-show_entries", "stream=width", "-of", "csv=p=0", "file:" + innocent}),
                  HasSubstr("208\n"));
    }

    for (const std::string& source : {innocent, archive + "/innocent.mp4"}) {
      SCOPED_TRACE(source);
      Result<VideoMetaData> md = platform->GetVideoMetaData(source);
      ASSERT_FALSE(md) << md->String();
      EXPECT_THAT(md.error().Text(), HasSubstr("exit status 1\nexit_code:\n1"));

      Result<std::shared_ptr<AsyncTask>> transcode = platform->TranscodeOriginalVideoH264AAC(source, rendition, 0, 0, 1);
      ASSERT_OK(transcode);
      Error err = (*transcode)->StartTask();
      EXPECT_THAT(err.Text(), StartsWith("exit status 1\n"));
      EXPECT_THAT((*transcode)->Result(), HasSubstr("not on whitelist"));
      EXPECT_FALSE(std::filesystem::exists(rendition));
    }
    // Stills are cut from files only.
    Result<std::shared_ptr<AsyncTask>> preview = platform->GetVideoPreview(innocent, {{{64, 64, 85, still}}});
    ASSERT_OK(preview);
    Error err = (*preview)->StartTask();
    EXPECT_THAT(err.Text(), StartsWith("exit status 1\n"));
    EXPECT_THAT((*preview)->Result(), HasSubstr("not on whitelist"));
    EXPECT_FALSE(std::filesystem::exists(still));
  }
  EXPECT_LT(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), 0) << "a run connected to the playlist's address";
  EXPECT_EQ(errno, EAGAIN);
  ::close(listener);
}

}  // namespace
}  // namespace orvanta::platform
