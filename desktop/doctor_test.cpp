/*
 * Checks the doctor from single lines of text up to whole runs. The text tests fill the result
 * structs by hand and compare exact strings. The others run the collectors, the jobs, doctorReport
 * and runDoctor against a fake HTTP service, temporary folders, and a platform whose tool path and
 * model folder the test picks. Failures are provoked from outside: a stopped service, a search
 * path lacking tools, shell scripts posing as tools, or a plain file where a folder belongs. Tests
 * that use systemPath() for passing jobs need real ffmpeg, ffprobe and vipsthumbnail on the PATH.
 */
#include "desktop/doctor.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/app_binding.h"
#include "desktop/app_testing.h"
#include "di/di_desktop.h"
#include "testing/fake_service.h"
#include "ml/onnx_models_testing.h"
#include "platform/tools.h"
#include "utils/fs.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::desktop {
namespace {

namespace fs = std::filesystem;
using temp_dir_testing::TempDir;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Files left anywhere below the cache folder.
std::vector<std::string> leftInCache(const std::string& data) {
  // Folders are listed as well as files, so a run's private folder that stayed behind shows up
  // even when empty. The iterator throws when "cache" does not exist, so an empty answer also
  // proves that the cache folder itself was kept.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(data) / "cache")) out.push_back(e.path().string());
  return out;
}

TEST(DoctorText, OSInfoLinesAreExactAndUnknownOnesLeftOut) {
  OSInfo info{.OS = "linux", .Arch = "amd64", .Toolchain = "GCC", .ToolchainVersion = "12.2.0", .Cores = 8};
  EXPECT_EQ(info.String(),
            "🖥️  OS Information:\n"
            "  OS:       linux\n"
            "  Arch:     amd64\n"
            "  GCC:      12.2.0\n"
            "  Cores:    8\n");
  // The selector is invisible in most editors, so its bytes are checked apart. The screen sign
  // takes 4 bytes in UTF-8; the 6 bytes from offset 4 are the selector's 3, two spaces and the "O"
  // of "OS".
  EXPECT_EQ(info.String().substr(4, 6), "\xEF\xB8\x8F  O");  // U+FE0F, then two spaces

  // The same struct is filled further, so the three optional lines must come after Cores and in
  // this order.
  info.Name = "Debian GNU/Linux";
  info.Version = "12 (bookworm)";
  info.Kernel = "6.1.0-18-amd64";
  EXPECT_TRUE(info.String().ends_with(
      "  Cores:    8\n  Name:     Debian GNU/Linux\n  Version:  12 (bookworm)\n  Kernel:   6.1.0-18-amd64\n"));
}

// The first case puts PRETTY_NAME before NAME and VERSION_ID before VERSION: keys must match
// whole, and VERSION wins wherever it stands. In the third, the file's text is NAME='It\'s', so
// the backslash goes along with the quotes, and the VERSION in the comment line does not count.
TEST(DoctorText, OSReleaseIsParsed) {
  struct Case {
    std::string text;
    std::string name, version;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n",
       "Debian GNU/Linux", "12 (bookworm)"},
      {"NAME=Arch\nVERSION_ID=rolling\n", "Arch", "rolling"},  // unquoted, VERSION missing
      {"NAME='It\\'s'\n# VERSION=x\n", "It's", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    OSRelease r = parseOSRelease(c.text);
    EXPECT_EQ(r.Name, c.name) << c.text;
    EXPECT_EQ(r.Version, c.version) << c.text;
  }
}

TEST(DoctorText, SectionLinesAreExact) {
  // The three entries take the three possible lines: an error, status 200, and an answer with
  // another status. The outer braces are the struct's, the inner ones its vector's.
  const ConnectivityInfo connectivity{{
      {.Name = "orvanta API", .URL = "http://a/v", .Err = Error("GET http://a/v: refused")},
      {.Name = "orvanta API", .URL = "http://a/v", .StatusCode = 200},
      {.Name = "orvanta API", .URL = "http://a/v", .StatusCode = 503},
  }};
  EXPECT_EQ(connectivity.String(),
            "🌐 Connectivity Check:\n"
            "  ❌ orvanta API:  Unable to reach http://a/v (GET http://a/v: refused)\n"
            "  ✅ orvanta API:  Able to reach http://a/v\n"
            "  ⚠ orvanta API: \xEF\xB8\x8F Received status code 503 from http://a/v\n");

  // Optional parts vanish when empty: ffprobe has no "supported:" list, and a warning gets its own
  // indented line without turning the tool into a failure. With an error, the line shows the name
  // and the cause without a version.
  const ProcessingToolsInfo tools{{
      {.Name = "ffmpeg", .Version = "6.0", .SupportedList = {"h264_vaapi", "libx264"}, .Warnings = {"slow"}},
      {.Name = "ffprobe", .Version = "6.0"},
      {.Name = "vipsthumbnail", .Version = "vips-8.14.1", .SupportedList = {"png", "jpeg"}},
      {.Name = "ffmpeg", .Err = Error("no supported codecs found")},
  }};
  EXPECT_EQ(tools.String(),
            "🔧 Processing Tools:\n"
            "  ✅ ffmpeg (6.0) supported: h264_vaapi, libx264\n"
            "    ⚠️ Warning: slow\n"
            "  ✅ ffprobe (6.0)\n"
            "  ✅ vipsthumbnail (vips-8.14.1) supported: png, jpeg\n"
            "  ❌ ffmpeg: no supported codecs found\n");

  // The last entry has neither success nor an error, the state of a default-built result; it must
  // still print a cause, the generic "Test failed". A success without details takes one line.
  const ProcessingTestsInfo tests{{
      {.Name = "vips resize", .Success = true, .Details = "Successfully resized test image"},
      {.Name = "video transcode", .Success = true},
      {.Name = "face recognition", .Err = Error("ONNX model failed: x")},
      {.Name = "vips resize"},
  }};
  EXPECT_EQ(tests.String(),
            "🧪 Processing Tests:\n"
            "  ✅ vips resize\n"
            "     Successfully resized test image\n"
            "  ✅ video transcode\n"
            "  ❌ face recognition: ONNX model failed: x\n"
            "  ❌ vips resize: Test failed\n");

  // Every failed entry counts once towards the verdict; a status other than 200 is a failure.
  EXPECT_EQ(connectivity.Failed(), 2);
  EXPECT_EQ(tools.Failed(), 1);
  // The job with an error and the one that merely lacks success both count, so Failed() goes by
  // Success and not by Err.
  EXPECT_EQ(tests.Failed(), 2);
  EXPECT_EQ(doctorVerdict(0), "✅ Doctor check complete!\n");
  // One failure reads "check", more read "checks".
  EXPECT_EQ(doctorVerdict(1), "❌ Doctor check complete: 1 check failed\n");
  EXPECT_EQ(doctorVerdict(5), "❌ Doctor check complete: 5 checks failed\n");
}

TEST(DoctorText, TestImageIsTheSmallestTransparentPNG) {
  const std::string_view png = TransparentPixelPNG();
  EXPECT_EQ(png.size(), 67u);
  EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
  // The file ends with the type and checksum of the IEND chunk. That chunk carries no data, so
  // these 8 bytes are the same in any PNG, and a truncated image would lack them.
  EXPECT_TRUE(png.ends_with("IEND\xae\x42\x60\x82"));
}

class DoctorConnectivity : public ::testing::Test {
 protected:
  // Start answers an Error, which is false on success. A fatal failure in SetUp makes gtest skip
  // the test body, so no test runs against a service that is not up.
  void SetUp() override { ASSERT_FALSE(fake.Start()); }
  std::string url() const { return fake.BaseUrl() + "/api/v1/version"; }
  fake::FakeService fake;
};

TEST_F(DoctorConnectivity, AnswersErrorsAndRedirects) {
  // Runs one check and verifies what holds for every outcome: a single result, the fixed name, and
  // the address as asked, even when redirects led elsewhere. at(0) throws on an empty list, where
  // operator[] would be undefined behaviour.
  auto one = [&](const std::string& address) {
    auto results = collectConnectivity(Context::Background(), address);
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(results.at(0).Name, "orvanta API");
    EXPECT_EQ(results.at(0).URL, address);
    return results.at(0);
  };

  ConnectivityResult up = one(url());
  EXPECT_FALSE(up.Err) << up.Err.Text();
  EXPECT_EQ(up.StatusCode, 200);

  // A redirect to a 200 route is followed; the answer of the last hop counts.
  fake.Inject("GET", "/moved", fake::Injection::Answer(302).Header("Location", "/api/v1/version"));
  ConnectivityResult moved = one(fake.BaseUrl() + "/moved");
  EXPECT_FALSE(moved.Err) << moved.Err.Text();
  EXPECT_EQ(moved.StatusCode, 200);
  // The count of 2 is the direct request above plus the redirect's last hop, which proves that the
  // second request really reached the version route.
  EXPECT_TRUE(fake.WaitForRequests("GET", "/api/v1/version", 2));

  // The route redirects to itself, so only the limit on redirects can end the exchange.
  fake.Inject("GET", "/loop", fake::Injection::Answer(307).Header("Location", "/loop"));
  EXPECT_TRUE(contains(one(fake.BaseUrl() + "/loop").Err.Text(), "stopped after 10 redirects"));
  // A redirect may not leave http and https: without that rule a server's answer could make the
  // check open a local file.
  fake.Inject("GET", "/file", fake::Injection::Answer(302).Header("Location", "file:///etc/passwd"));
  EXPECT_TRUE(contains(one(fake.BaseUrl() + "/file").Err.Text(), "not http or https"));

  // Injected only now, because the direct check and the /moved redirect above need this route's
  // ordinary 200.
  fake.Inject("GET", "/api/v1/version", fake::Injection::Answer(503, "down"));
  EXPECT_EQ(one(url()).StatusCode, 503);

  fake.Stop();
  ConnectivityResult down = one(url());
  EXPECT_TRUE(down.Err);
  // The transport's wording depends on the system, so the expected line is built from the result's
  // own error text.
  EXPECT_TRUE(contains(ConnectivityInfo{{down}}.String(),
                       "  ❌ orvanta API:  Unable to reach " + url() + " (" + down.Err.Text() + ")\n"));
}

// A data folder with a platform whose tools are looked up on `searchPath` and whose ONNX runner
// looks for models in `models`.
struct DoctorHost {
  // The tools are fixed when the platform is built, the models by the second step in the body. An
  // empty folder for either one simulates a machine where it is missing.
  DoctorHost(const std::string& searchPath, const std::string& models)
      : platform(platform::NewDesktopPlatform("desktop", home.Join("orvanta"), slog::Default(), false,
                                              platform::ToolFolders{.Beside = "", .SearchPath = searchPath})) {
    di::InitializeDesktopPlatform(*platform, models);
  }
  // The same path the platform was built with, so the jobs' private folders land in that
  // platform's own data folder.
  std::string data() const { return home.Join("orvanta"); }

  // Must stay declared before platform: members are initialized in this order, and platform's
  // initializer already calls home.Join. Destruction runs the other way, so this object lets go of
  // the platform before the folder goes.
  TempDir home{"doctor"};
  std::shared_ptr<platform::DesktopPlatform> platform;
};

// The fallback matters because building a std::string from the null that getenv returns for an
// unset variable is undefined behaviour.
std::string systemPath() { return std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"; }

// A folder holding only vipsthumbnail: a search path without ffmpeg.
struct VipsOnly {
  // Links the real tool under its usual name, so the lookup finds it here and nothing else. When
  // the system has none the folder stays empty, and the test using it then fails on its
  // vipsthumbnail line.
  VipsOnly() {
    const std::string vips = platform::GetExecutablePath("vipsthumbnail", {.SearchPath = systemPath()});
    if (!vips.empty()) fs::create_symlink(vips, dir.Join("vipsthumbnail"));
  }
  TempDir dir{"vips-only"};
};

class DoctorReport : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(fake.Start()); }
  std::string url() const { return fake.BaseUrl() + "/api/v1/version"; }
  fake::FakeService fake;
  TempDir noModels{"no-models"};
};

TEST_F(DoctorReport, AllToolsAndAModel) {
  DoctorHost host(systemPath(), ml::onnx_models_testing::ModelRoot() + "/three");
  const std::string report = doctorReport(Context::Background(), *host.platform, host.data(), url());

  EXPECT_TRUE(report.starts_with("orvanta desktop doctor - Health Check\n" + std::string(40, '=') + "\n\nVersion: "));
  // The version line's closing bracket is followed directly by the empty line: the front end's
  // report has no update line, unlike the console run's.
  EXPECT_TRUE(contains(report, ")\n\n🖥️  OS Information:\n  OS:       linux\n")) << report;
  EXPECT_TRUE(contains(report, "  ✅ orvanta API:  Able to reach " + url() + "\n\n🔧")) << report;
  EXPECT_TRUE(contains(report, "  ✅ ffmpeg (")) << report;
  EXPECT_TRUE(contains(report, "libx264")) << report;
  EXPECT_TRUE(contains(report, "  ✅ ffprobe (")) << report;
  EXPECT_TRUE(contains(report, "  ✅ vipsthumbnail (vips-")) << report;
  // One unbroken text from the section's heading to the verdict, so an extra line, a changed order
  // or an additional job fails the test. The "three" model yields the 3 faces.
  EXPECT_TRUE(contains(report,
                       "🧪 Processing Tests:\n"
                       "  ✅ vips resize\n     Successfully resized test image\n"
                       "  ✅ video transcode\n     Successfully transcoded test video\n"
                       "  ✅ face recognition\n     ONNX model executed successfully, detected 3 potential faces\n"
                       "\n✅ Doctor check complete!\n"))
      << report;
  EXPECT_EQ(leftInCache(host.data()), std::vector<std::string>{});
}

TEST_F(DoctorReport, FakeStoppedWithoutFfmpegAndWithoutModel) {
  VipsOnly vipsOnly;
  DoctorHost host(vipsOnly.dir.Path().string(), noModels.Path().string());
  fake.Stop();
  const std::string report = doctorReport(Context::Background(), *host.platform, host.data(), url());

  // The match stops at the opening bracket, since the cause inside it is the transport's own
  // wording.
  EXPECT_TRUE(contains(report, "  ❌ orvanta API:  Unable to reach " + url() + " (")) << report;
  EXPECT_TRUE(contains(report, "  ❌ ffmpeg: ")) << report;
  EXPECT_TRUE(contains(report, "  ❌ ffprobe: ")) << report;
  EXPECT_TRUE(contains(report, "  ✅ vipsthumbnail (vips-")) << report;
  EXPECT_TRUE(contains(report, "  ✅ vips resize\n     Successfully resized test image\n")) << report;
  EXPECT_TRUE(contains(report, "  ❌ video transcode: failed to generate test video: ")) << report;
  // The model is missing too, but the job stops earlier, at making its input image with ffmpeg, so
  // that is the error reported.
  EXPECT_TRUE(contains(report, "  ❌ face recognition: failed to generate test image: ")) << report;
  // The service, ffmpeg, ffprobe and the two jobs that need ffmpeg.
  EXPECT_TRUE(report.ends_with("\n\n❌ Doctor check complete: 5 checks failed\n")) << report;
  EXPECT_EQ(leftInCache(host.data()), std::vector<std::string>{});
}

TEST_F(DoctorReport, ListsOnlyTheEncodersThatEncodeAFrame) {
  // An ffmpeg that lists three H.264 encoders of which only libx264 can encode here.
  TempDir tools{"fake-ffmpeg"};
  // The script sees its arguments joined as one string and takes the first matching pattern. A
  // trial encode naming h264_nvenc or h264_vaapi exits 1, while one with libx264 falls through to
  // the last pattern and exits 0. Mode 0755 is needed for it to run at all.
  ASSERT_FALSE(WriteFileAtomic(tools.Join("ffmpeg"),
                               "#!/bin/sh\n"
                               "case \"$*\" in\n"
                               "  -version) echo 'ffmpeg version 9.9 Copyright (c) the authors'; exit 0;;\n"
                               "  -codecs) echo ' DEV.LS h264 H.264 / AVC (decoders: h264 ) (encoders: h264_nvenc h264_vaapi libx264 )'; exit 0;;\n"
                               "  *h264_nvenc*|*h264_vaapi*) echo 'no device' >&2; exit 1;;\n"
                               "  *) exit 0;;\n"
                               "esac\n",
                               0755));
  DoctorHost host(tools.Path().string(), noModels.Path().string());
  const std::vector<ToolStatus> found = collectProcessingTools(Context::Background(), *host.platform);
  // Fatal, because the next line indexes the list; ffmpeg is expected first.
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].String(), "  ✅ ffmpeg (9.9) supported: libx264\n");

  // None that encodes: the tool fails as one without encoders.
  ASSERT_FALSE(WriteFileAtomic(tools.Join("ffmpeg"),
                               "#!/bin/sh\n"
                               "case \"$*\" in\n"
                               "  -version) echo 'ffmpeg version 9.9 Copyright (c) the authors'; exit 0;;\n"
                               "  -codecs) echo ' DEV.LS h264 H.264 / AVC (encoders: h264_nvenc )'; exit 0;;\n"
                               "  *) exit 1;;\n"
                               "esac\n",
                               0755));
  // The host is the same as before and only the script has changed, so this also requires that
  // each call probes the tool afresh rather than reusing an earlier answer.
  EXPECT_EQ(collectProcessingTools(Context::Background(), *host.platform)[0].String(),
            "  ❌ ffmpeg: no supported codecs found\n");
}

TEST_F(DoctorReport, FaceTestWithoutModelFileReportsTheModelError) {
  DoctorHost host(systemPath(), noModels.Path().string());
  TempDir folder{"face"};
  // With ffmpeg on the path the input image can be made, so the job gets as far as the model and
  // fails there.
  ProcessingTestResult face = testFaceRecognition(Context::Background(), *host.platform, folder.Path().string());
  EXPECT_FALSE(face.Success);
  EXPECT_TRUE(face.Err.Text().starts_with("ONNX model failed: ")) << face.Err.Text();
  // The input image must be removed on the failing path as well.
  EXPECT_FALSE(fs::exists(folder.Join("test_face.png")));
}

TEST_F(DoctorReport, VipsThatWritesNothing) {
  // A vipsthumbnail that succeeds without writing its output.
  TempDir tools{"fake-vips"};
  ASSERT_FALSE(WriteFileAtomic(tools.Join("vipsthumbnail"), "#!/bin/sh\nexit 0\n", 0755));
  DoctorHost host(tools.Path().string(), noModels.Path().string());
  TempDir folder{"resize"};
  ProcessingTestResult resize = testVipsResize(Context::Background(), *host.platform, folder.Path().string());
  // Exit status 0 alone is no success: the job has to look for the output file itself.
  EXPECT_EQ(resize.String(), "  ❌ vips resize: output file not created\n");
  EXPECT_TRUE(fs::is_empty(folder.Path()));
}

TEST_F(DoctorReport, OverlappingRunsKeepTheirOwnFiles) {
  DoctorHost host(systemPath(), ml::onnx_models_testing::ModelRoot() + "/three");
  // Both runs share one platform and one data folder, the case the unique private folder per run
  // exists for.
  auto run = [&] { return ProcessingTestsInfo{runProcessingTests(Context::Background(), *host.platform, host.data())}; };
  // launch::async forces a thread of its own. Under the default policy the library may defer the
  // call until get(), and the runs might then never overlap.
  auto first = std::async(std::launch::async, run);
  auto second = std::async(std::launch::async, run);
  for (auto* f : {&first, &second}) {
    const std::string text = f->get().String();
    EXPECT_FALSE(contains(text, "❌")) << text;
  }
  // Checked after both get() calls, when neither run can still own files here.
  EXPECT_EQ(leftInCache(host.data()), std::vector<std::string>{});
}

TEST_F(DoctorReport, CacheFolderThatCannotBeMade) {
  TempDir home{"doctor-blocked"};
  // A plain file takes the data folder's name, so creating "cache" below it must fail.
  ASSERT_FALSE(WriteFileAtomic(home.Join("orvanta"), "not a folder"));
  // The host has a home of its own, so the platform is built normally and just the folder passed
  // to doctorReport is blocked.
  DoctorHost host(systemPath(), noModels.Path().string());
  const std::string report = doctorReport(Context::Background(), *host.platform, home.Join("orvanta"), url());
  EXPECT_TRUE(report.starts_with("Error creating cache directory: ")) << report;
  EXPECT_TRUE(report.ends_with("\n"));
  EXPECT_FALSE(contains(report, "Doctor check complete"));
}

// The console run into a memory stream; the process's default logger is put back afterwards.
struct ConsoleRun {
  explicit ConsoleRun(const DoctorTargets& targets) {
    const slog::Logger before = slog::Default();
    char* buf = nullptr;
    size_t size = 0;
    // buf and size are valid only after a flush or close, so the stream is closed before the text
    // is copied. The buffer is allocated by the library and has to be released with free.
    std::FILE* out = ::open_memstream(&buf, &size);
    status = runDoctor(out, targets);
    std::fclose(out);
    text.assign(buf, size);
    std::free(buf);
    slog::SetDefault(before);
  }
  // Starts at a value runDoctor does not return (it answers 0, 1 or 2), so an unset status cannot
  // pass for a result.
  int status = -1;
  std::string text;
};

TEST_F(DoctorReport, ConsoleRunWithUpdateCheck) {
  TempDir home{"doctor-console"};
  // The tools are left at their defaults, so this run finds them as a production run would. The
  // other targets point to the fake service, the test models and a temporary folder.
  DoctorTargets targets{.dataDirectory = home.Join("orvanta"),
                        .connectivityURL = url(),
                        .downloadBaseURL = fake.BaseUrl(),
                        .modelFolder = ml::onnx_models_testing::ModelRoot() + "/three"};
  // The offered version is read from the archive's name in the checksum list: 999.0.0 is above the
  // running version, 0.0.1 further down is below it.
  fake.WithState([](fake::FakeState& s) { s.downloads.checksums["desktop"] = "abc  orvanta-desktop-999.0.0-linux.tar.gz\n"; });
  ConsoleRun newer(targets);
  // A newer version is news and not a failed check, so the status stays 0.
  EXPECT_EQ(newer.status, 0);
  EXPECT_TRUE(contains(newer.text, ")\n  🆕 New version available: 999.0.0\n     Download at: " + fake.BaseUrl() +
                                       "/downloads/desktop/\n\n🖥️  OS Information:\n"))
      << newer.text;
  EXPECT_TRUE(contains(newer.text, "detected 3 potential faces\n\n✅ Doctor check complete!\n")) << newer.text;

  fake.WithState([](fake::FakeState& s) { s.downloads.checksums["desktop"] = "abc  orvanta-desktop-0.0.1-linux.tar.gz\n"; });
  EXPECT_TRUE(contains(ConsoleRun(targets).text, ")\n  ✅ You are running the latest version\n\n🖥️"));

  // A failed update check becomes a warning line in the header, and the report goes on to its
  // sections.
  fake.Inject("GET", "/downloads/desktop/checksums.txt", fake::Injection::Answer(500));
  EXPECT_TRUE(contains(ConsoleRun(targets).text,
                       ")\n  ⚠️  Could not check for updates: failed to fetch checksums: HTTP 500\n\n🖥️"));
  EXPECT_EQ(leftInCache(home.Join("orvanta")), std::vector<std::string>{});

  // A failed check (no face model) ends the run with its own status and says so last.
  targets.modelFolder = noModels.Path().string();
  // Just the face job can fail here, hence a count of 1; the status 2 tells this apart from a run
  // that could not start.
  ConsoleRun noModel(targets);
  EXPECT_EQ(noModel.status, kDoctorChecksFailed);
  EXPECT_TRUE(noModel.text.ends_with("\n\n❌ Doctor check complete: 1 check failed\n")) << noModel.text;

  TempDir blocked{"doctor-console-blocked"};
  ASSERT_FALSE(WriteFileAtomic(blocked.Join("orvanta"), "not a folder"));
  targets.dataDirectory = blocked.Join("orvanta");
  ConsoleRun failed(targets);
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.text.starts_with("Error creating cache directory: ")) << failed.text;
  // The cache folder is made before anything is printed, so the error stands alone without the
  // report's title.
  EXPECT_FALSE(contains(failed.text, "Health Check"));
}

class DoctorApp : public app_testing::AppTest {};

TEST_F(DoctorApp, RunDoctorAnswersTheCacheError) {
  // The platform's cache folder replaced by a file: the report stops before reaching out.
  const std::string cache = lib->DataDirectory() + "/cache";
  const std::string kept = lib->DataDirectory() + "/cache.kept";
  // Moved aside instead of deleted, so the platform gets back the very folder it was set up with.
  fs::rename(cache, kept);
  ASSERT_FALSE(WriteFileAtomic(cache, "x"));
  auto answer = Call(*app, "RunDoctor", Json::array());
  // Restored before the assertions, since a failing ASSERT leaves the test at once and teardown
  // would meet the file. The file goes first because a folder cannot be renamed onto a plain file.
  fs::remove(cache);
  fs::rename(kept, cache);
  // The cache error travels as an ordinary string answer, the report's text; the call itself
  // succeeds.
  ASSERT_TRUE(answer) << answer.error().Text();
  ASSERT_TRUE(answer->is_string());
  EXPECT_TRUE(answer->get<std::string>().starts_with("Error creating cache directory: ")) << answer->dump();
}

}  // namespace
}  // namespace orvanta::desktop
