/*
 * Tests the ffmpeg probes from the tool's printed text to the parsed result. One test uses the
 * ffmpeg installed on the system, which must be present with libx264; the others mostly write a
 * shell script in its place, so that the exact output, exit code or running time is known. The
 * fixture gives each test a fresh folder and a platform that searches it. The failure tests build
 * further platforms with other search folders, and the last one cancels a probe from a second
 * thread.
 */
#include "platform/ff_probes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "exec/exec_testing.h"
#include "platform/ff_probes_json.h"
#include "platform/tools_testing.h"
#include "utils/error_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::platform {
namespace {

using tools_testing::MustRun;
using tools_testing::WriteScript;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using temp_dir_testing::TempDir;

// The platform is given the app folder and the system path. A test that calls fakeFfmpeg gets its
// script; one that does not falls through to the system's tool.
class FFProbesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform = NewDesktopPlatform("desktop", dir.Join("data"), logs.logger, false, ToolFolders{app, "/usr/bin:/bin"});
  }
  // A stand-in ffmpeg beside the executable.
  void fakeFfmpeg(std::string_view body) { WriteScript(app + "/3rdparty/ffmpeg", body); }

  TempDir dir;
  // Built from dir, so dir must stay declared above it.
  std::string app = dir.Join("app");
  slog_testing::Capture logs{slog::LevelWarn};
  std::shared_ptr<DesktopPlatform> platform;
  Context ctx;
};

// Writes no script, so the system's own ffmpeg answers. Since builds differ, it checks a few known
// entries and rules that hold for every line instead of the whole list.
TEST_F(FFProbesTest, DebiansFfmpeg) {
  Result<std::vector<FFCodec>> codecs = GetAvailableCodecs(ctx, *platform);
  ASSERT_OK(codecs);
  auto h264 = std::find_if(codecs->begin(), codecs->end(), [](const FFCodec& c) { return c.Codec == "h264"; });
  ASSERT_NE(h264, codecs->end());
  EXPECT_THAT(h264->Decoders, Contains("h264"));
  EXPECT_THAT(h264->Encoders, Contains("libx264"));
  EXPECT_EQ(h264->Description, "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10");
  for (const FFCodec& c : *codecs) {
    // Only lines with an encoder list: no decode-only codec, and none whose sole encoder bears
    // its name (Debian's aac).
    EXPECT_EQ(c.Flags.size(), 6u) << c.Codec;
    // The second flag stands for encoding, as in "DEV.LS"; a line with an encoder list must have
    // it.
    EXPECT_EQ(c.Flags[1], 'E') << c.Codec;
    EXPECT_FALSE(c.Encoders.empty()) << c.Codec;
    EXPECT_NE(c.Codec, "aac");
  }

  Result<std::vector<std::string>> encoders = GetSupportedEncoders(ctx, *platform);
  ASSERT_OK(encoders);
  EXPECT_THAT(*encoders, Contains("libx264"));
  // Position in the candidate list: 0 for h264_mediacodec, 5 for libx264, and 6 for a name that is
  // not in it.
  auto rank = [](const std::string& e) {
    return std::find(kH264EncoderCandidates.begin(), kH264EncoderCandidates.end(), e) - kH264EncoderCandidates.begin();
  };
  for (size_t i = 0; i < encoders->size(); i++) {
    EXPECT_LT(rank((*encoders)[i]), 6) << (*encoders)[i];
    if (i > 0) {
      // Equal ranks are allowed, because two codecs may list the same encoder.
      EXPECT_LE(rank((*encoders)[i - 1]), rank((*encoders)[i]));
    }
  }

  for (std::string tool : {"ffmpeg", "ffprobe"}) {
    Result<std::string> version = GetFFMPEGVersion(tool, ctx, *platform);
    ASSERT_OK(version);
    EXPECT_FALSE(version->empty());
    // The space after the version proves that the whole word was taken and not just its beginning.
    EXPECT_THAT(MustRun(tool, {"-version"}), StartsWith(tool + " version " + *version + " "));
  }
}

// Of the four codec lines only h264 and x264alias have an encoder list. The aac line has decoders
// only, h263i has neither, and the legend lines must not be taken for codecs.
TEST_F(FFProbesTest, CodecLinesAndEncoderOrder) {
  fakeFfmpeg(R"(cat <<'EOF'
Codecs:
 D..... = Decoding supported
 .E.... = Encoding supported
 -------
 DEV.LS h264                 H.264 / AVC (decoders: h264 h264_qsv ) (encoders: libx264 h264_nvenc h264_vaapi )
 DEAIL. aac                  AAC (Advanced Audio Coding) (decoders: aac aac_fixed )
 D.V.L. h263i                Intel H.263
 .EV.L. x264alias            Encoder (only)   (encoders:  libx264   h264_vaapi )
EOF)");
  Result<std::vector<FFCodec>> codecs = GetAvailableCodecs(ctx, *platform);
  ASSERT_OK(codecs);
  ASSERT_EQ(codecs->size(), 2u);
  const FFCodec& h = (*codecs)[0];
  EXPECT_EQ(h.Flags, "DEV.LS");
  EXPECT_EQ(h.Codec, "h264");
  EXPECT_EQ(h.Description, "H.264 / AVC");
  EXPECT_THAT(h.Decoders, ElementsAre("h264", "h264_qsv"));
  EXPECT_THAT(h.Encoders, ElementsAre("libx264", "h264_nvenc", "h264_vaapi"));
  const FFCodec& x = (*codecs)[1];
  // The extra spaces before the encoder list are gone, while the parentheses that belong to the
  // description stay.
  EXPECT_EQ(x.Description, "Encoder (only)");
  EXPECT_THAT(x.Decoders, IsEmpty());
  EXPECT_THAT(x.Encoders, ElementsAre("libx264", "h264_vaapi"));

  // Uses the codec without decoders, to pin that an empty list is written as [] and its key is
  // kept.
  Result<std::string> json = api::json::Marshal(x);
  ASSERT_OK(json);
  EXPECT_EQ(*json,
            R"j({"flags":".EV.L.","codec":"x264alias","description":"Encoder (only)","decoders":[],)j"
            R"j("encoders":["libx264","h264_vaapi"]})j");

  // Candidate order first, then codec order; a name listed by two codecs comes twice.
  Result<std::vector<std::string>> encoders = GetSupportedEncoders(ctx, *platform);
  ASSERT_OK(encoders);
  // Both codecs list libx264 and h264_vaapi, so these come twice; only h264 lists h264_nvenc.
  // Although libx264 is printed first, it comes last as the last candidate.
  EXPECT_THAT(*encoders, ElementsAre("h264_nvenc", "h264_vaapi", "h264_vaapi", "libx264", "libx264"));
}

TEST_F(FFProbesTest, VersionIsTheThirdWordOfTheFirstLine) {
  struct Case {
    std::string firstLine;
    std::string want;  // "!" + error text when it fails
  };
  const Case cases[] = {
      {"ffmpeg version 7.1-custom Copyright (c) 2000", "7.1-custom"},
      {"a b c", "c"},
      {"ffmpeg version", "!could not determine ffmpeg version"},
      {"single", "!could not determine ffmpeg version"},
  };
  for (const Case& c : cases) {
    // The second line has plenty of words, so a parser that read past the first newline would find
    // a third word for "ffmpeg version" and miss the error.
    fakeFfmpeg("echo '" + c.firstLine + "'; echo 'second line with more words'");
    Result<std::string> version = GetFFMPEGVersion("ffmpeg", ctx, *platform);
    EXPECT_EQ(version ? *version : "!" + version.error().Text(), c.want) << c.firstLine;
  }
}

TEST_F(FFProbesTest, FailuresAreWrapped) {
  fakeFfmpeg("echo 'bad option' >&2; exit 1");
  Result<std::vector<FFCodec>> codecs = GetAvailableCodecs(ctx, *platform);
  ASSERT_FALSE(codecs);
  // The text carries the exit code, the command with the script's full path and the tool's stderr,
  // all behind a single prefix.
  EXPECT_EQ(codecs.error().Text(), "ffmpeg-error: exit status 1\nexit_code:\n1\n\ncommand:\n" + app +
                                       "/3rdparty/ffmpeg -codecs\n\nstderr:\nbad option");
  Result<std::vector<std::string>> encoders = GetSupportedEncoders(ctx, *platform);
  ASSERT_FALSE(encoders);
  // Equal texts show that GetSupportedEncoders passes the error on without wrapping it a second
  // time.
  EXPECT_EQ(encoders.error().Text(), codecs.error().Text());

  // Not installed anywhere: the start error with the bare name.
  platform = NewDesktopPlatform("desktop", dir.Join("data"), logs.logger, false, {dir.Join("none"), dir.Join("none")});
  Result<std::string> version = GetFFMPEGVersion("ffprobe", ctx, *platform);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().Text(),
            "ffmpeg-error: exec: \"ffprobe\": executable file not found in $PATH\ncommand:\nffprobe -version");

  // The context has ended before the probe starts. The error must still be recognised as Cancelled
  // through the "ffmpeg-error" wrap.
  auto [ended, cancel] = WithCancel(ctx);
  cancel();
  platform = NewDesktopPlatform("desktop", dir.Join("data"), logs.logger, false, {app, "/usr/bin"});
  codecs = GetAvailableCodecs(ended, *platform);
  ASSERT_FALSE(codecs);
  EXPECT_TRUE(Is(codecs.error(), ErrorKind::Cancelled)) << codecs.error().Text();
  EXPECT_THAT(codecs.error().Text(), StartsWith("ffmpeg-error: context canceled"));
}

TEST_F(FFProbesTest, AProbeEndsWithItsContext) {
  // With exec, sleep replaces the shell and keeps its pid, so ending that one process leaves no
  // grandchild running.
  fakeFfmpeg("echo 'Codecs:'; exec sleep 60");
  auto [run, cancel] = WithCancel(ctx);
  // The probe blocks its thread, so it runs apart from the cancel. The future's destructor waits
  // for that thread, and being declared after run it is destroyed first, which keeps the captured
  // references valid.
  auto probing = std::async(std::launch::async, [&] { return GetAvailableCodecs(run, *platform); });
  int pid = exec::exec_testing::WaitForWritingChild(std::chrono::seconds(30));
  ASSERT_NE(pid, 0) << "the tool did not start";
  cancel();
  ASSERT_EQ(probing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  Result<std::vector<FFCodec>> codecs = probing.get();
  ASSERT_FALSE(codecs);
  EXPECT_TRUE(Is(codecs.error(), ErrorKind::Cancelled)) << codecs.error().Text();
  // Cancelling must also collect the ended process, so that no child is left behind once the probe
  // has returned.
  EXPECT_TRUE(exec::exec_testing::Reaped(pid));
  EXPECT_TRUE(exec::exec_testing::Children().empty());
}

}  // namespace
}  // namespace orvanta::platform
