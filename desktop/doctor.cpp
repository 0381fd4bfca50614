/*
 * Runs a health check of the machine and writes it as readable text: system details, one web
 * request, the media tools, and three small processing jobs. Each check keeps its error in a
 * result value instead of stopping, so later checks still run; the results then render themselves
 * and count their failures. doctorSections fixes the order and adds up the counts. It is reached
 * two ways: runDoctor builds its own platform, prints as it goes and returns an exit code, while
 * App::RunDoctor uses the running app's platform and gets the whole text back. Both create the
 * cache folder first, because the processing jobs make their private folder inside it.
 */
#include "desktop/doctor.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <system_error>

#include <fmt/format.h>
#include <vips/vips8>

#include "account/service.h"
#include "api/http.h"
#include "core/update_check.h"
#include "desktop/app.h"
#include "desktop/app_binding.h"
#include "di/di_desktop.h"
#include "platform/ff_probes.h"
#include "platform/float_array.h"
#include "platform/host.h"
#include "platform/image_decode.h"
#include "platform/vips.h"
#include "utils/build_constants.h"
#include "utils/fs.h"
#include "utils/slog.h"

namespace orvanta::desktop {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConnectivityName = "orvanta API";

// Removes a job's file; a file that is already gone is fine.
void removeQuietly(const std::string& path) {
  // The error_code form reports failure through ec instead of throwing. That matters because this
  // is called from destructors, where an escaping exception would end the program.
  std::error_code ec;
  fs::remove(path, ec);
}

std::string trimSpace(std::string_view s) {
  // Takes unsigned char because isspace is undefined for negative values, which bytes of UTF-8
  // text can be as plain char.
  const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  auto begin = std::find_if(s.begin(), s.end(), notSpace);
  // Searches backwards but no further than begin, so text of nothing but spaces gives an empty
  // range. base() points just past the last kept character: "  a b " becomes "a b".
  auto end = std::find_if(s.rbegin(), std::string_view::reverse_iterator(begin), notSpace).base();
  return std::string(begin, end);
}

// A value of an os-release line, its quotes and backslash escapes removed.
std::string unquoteOSRelease(std::string_view v) {
  std::string s = trimSpace(v);
  // Quotes go only as a matching pair. The size check keeps a lone quote character from being
  // taken as both ends of a pair.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    s = s.substr(1, s.size() - 2);
  }
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Skips the backslash and takes the next character as it is, so a\"b becomes a"b. A backslash
    // at the very end has nothing to escape and is kept.
    if (s[i] == '\\' && i + 1 < s.size()) i++;
    out += s[i];
  }
  return out;
}

OSRelease readOSRelease() {
  // The first file that can be read wins and the two are not merged. With neither readable the
  // fields stay empty, and the report leaves those lines out.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto text = ReadFile(path)) return parseOSRelease(*text);
  }
  return {};
}

// What a connectivity exchange keeps of the answer: the status. The body is not read.
class StatusOnly final : public api::BodySink {
 public:
  Result<bool> Begin(int, const api::Headers&) override { return false; }
  Error Write(std::span<const uint8_t>) override { return {}; }
};

// Other 3xx codes, such as 300 and 304, are not followed and count as the final answer.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One GET, redirects followed through the landed client, which follows none itself.
Result<int> getStatus(const Context& ctx, std::string url) {
  const api::HttpClient client{};
  // Has no end condition: each pass either returns or moves url to the next address. hop is the
  // number of redirects followed so far.
  for (int hop = 0;; hop++) {
    StatusOnly sink;
    auto answer = client.Do(ctx, api::HttpRequest{.method = "GET", .url = url, .bodySink = &sink});
    if (!answer) return Fail(answer.error());
    const std::string* location = answer->headers.Get("Location");
    // A redirect without a Location has nowhere to go, so its own status, say 302, is the result
    // and later counts as a failed check.
    if (!isRedirect(answer->status) || !location) return answer->status;
    // Tested after the answer has arrived, so a limit of N allows N + 1 requests. With a limit of
    // 2, requests go out at hops 0, 1 and 2, and a redirect in the third answer is the error.
    if (hop == kMaxConnectivityRedirects) {
      return Fail(Errorf("GET {}: stopped after {} redirects", url, kMaxConnectivityRedirects));
    }
    std::optional<std::string> next = api::ResolveReference(url, *location);
    if (!next) return Fail(Errorf("GET {}: cannot follow redirect to {}", url, *location));
    auto origin = api::OriginOf(*next);
    // Keeps a server's answer from sending the client to another kind of address, such as a file
    // one.
    if (!origin || (origin->scheme != "http" && origin->scheme != "https")) {
      return Fail(Errorf("GET {}: redirect to an address that is not http or https", url));
    }
    // Replaced only now, so the error texts above name the address that gave the redirect.
    url = std::move(*next);
  }
}

// The run's path of a job's file.
std::string in(const std::string& folder, std::string_view name) { return (fs::path(folder) / name).string(); }

bool exists(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, and any error, not just a missing file, reads as false. An empty
  // file counts as existing.
  return ::stat(path.c_str(), &st) == 0;
}

// Runs ffmpeg with args and waits for the outcome. buildFailure prefixes an error in making the
// task, runFailure one in running it; an empty runFailure passes the tool's own error on
// unchanged.
Error runTool(const Context& ctx, platform::DesktopPlatform& platform, std::vector<std::string> args,
              std::string_view buildFailure, std::string_view runFailure) {
  auto task = platform.CallFFMPEG("ffmpeg", std::move(args));
  if (!task) return Wrap(task.error(), buildFailure);
  // The task runs under its own context; the doctor's ending cancels it.
  CancelHook stop = ctx.OnCancel([t = *task] { t->CancelTask(); });
  Error err = (*task)->StartTask();
  // A successful run comes through here too, so this relies on Wrap leaving an empty error empty.
  if (!runFailure.empty()) return Wrap(err, runFailure);
  return err;
}

// Whether encoder turns one frame into output: a listed encoder may lack its device (a GPU's).
bool encodesOneFrame(const Context& ctx, platform::DesktopPlatform& platform, const std::string& encoder) {
  // The source is generated by ffmpeg and the null output throws the result away, so the probe
  // reads and leaves no files. No failure texts are given, since only success or failure is used.
  return !runTool(ctx, platform,
                  {"-f", "lavfi", "-i", "color=c=black:s=64x64:d=1", "-frames:v", "1", "-c:v", encoder, "-f", "null", "-"},
                  "", "");
}

// The encoders of the list that encode a frame here, in the list's order.
std::vector<std::string> usableEncoders(const Context& ctx, platform::DesktopPlatform& platform,
                                        const std::vector<std::string>& listed) {
  std::vector<std::string> out;
  // Starts one ffmpeg process per listed encoder, one after another, so a long list makes the
  // check slower.
  for (const std::string& e : listed) {
    if (encodesOneFrame(ctx, platform, e)) out.push_back(e);
  }
  return out;
}

// The version as the tool prints it ("vips-8.14.1").
Result<std::string> vipsVersion(const Context& ctx, platform::DesktopPlatform& platform) {
  // Any output is taken as the version once trimmed; a run that succeeds but prints nothing is
  // still an error, so the report does not show an empty version.
  platform::ToolOutput run = platform::CallVips(ctx, "vipsthumbnail", {"--version"}, platform.Tools());
  if (run.Err) return Fail(Wrap(run.Err, "could not get version"));
  std::string version = trimSpace(run.Stdout);
  if (version.empty()) return Fail(Error("could not get version: vipsthumbnail printed none"));
  return version;
}

ProcessingTestResult failed(std::string name, Error err) {
  return ProcessingTestResult{.Name = std::move(name), .Err = std::move(err)};
}

}  // namespace

std::string DefaultConnectivityURL() { return std::string(account::kProdBaseUrl) + "/api/v1/version"; }

// ---- OS ----

OSRelease parseOSRelease(std::string_view text) {
  OSRelease out;
  std::string versionId;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Takes the line and its newline off the front. The last line may lack a newline, and then the
    // rest is dropped; either way text gets shorter, so the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const size_t eq = line.find('=');
    // Skips blank lines and others without an equals sign. A commented-out line such as #NAME=x
    // gets past this, but its key is #NAME and matches nothing.
    if (eq == std::string_view::npos) continue;
    const std::string key = trimSpace(line.substr(0, eq));
    // Only the first equals sign splits the line, so a value may contain more of them. If a key is
    // repeated, the last line wins.
    const std::string value = unquoteOSRelease(line.substr(eq + 1));
    if (key == "NAME") out.Name = value;
    if (key == "VERSION") out.Version = value;
    if (key == "VERSION_ID") versionId = value;
  }
  // Done after the loop because VERSION may come after VERSION_ID in the file, and it takes
  // precedence wherever it stands.
  if (out.Version.empty()) out.Version = versionId;
  return out;
}

// Despite its name this gives the version from os-release, reading the file again on each call.
std::string getWindowsVersion() { return readOSRelease().Version; }

// Mixes two kinds of facts: the architecture and compiler version are fixed when the program is
// built, while cores, release and kernel are read on the running machine.
OSInfo collectOSInfo() {
  OSInfo info{.OS = "linux",
              .Arch = build::kArch,
              .Toolchain = "GCC",
              .ToolchainVersion = __VERSION__,
              .Cores = platform::AvailableProcessorCount()};
  const OSRelease release = readOSRelease();
  info.Name = release.Name;
  info.Version = release.Version;
  struct utsname u;
  // If uname fails, Kernel stays empty and String leaves its line out.
  if (::uname(&u) == 0) info.Kernel = u.release;
  return info;
}

std::string OSInfo::String() const {
  std::string out = "🖥️  OS Information:\n";
  out += fmt::format("  OS:       {}\n", OS);
  out += fmt::format("  Arch:     {}\n", Arch);
  // Pads the label to ten columns so its value lines up with the fixed labels around it: "GCC:"
  // gets six spaces, just as "OS:" has seven written out.
  out += fmt::format("  {:<10}{}\n", Toolchain + ":", ToolchainVersion);
  out += fmt::format("  Cores:    {}\n", Cores);
  if (!Name.empty()) out += fmt::format("  Name:     {}\n", Name);
  if (!Version.empty()) out += fmt::format("  Version:  {}\n", Version);
  if (!Kernel.empty()) out += fmt::format("  Kernel:   {}\n", Kernel);
  return out;
}

// ---- connectivity ----

std::vector<ConnectivityResult> collectConnectivity(const Context& ctx, const std::string& url) {
  // One time limit covers the whole exchange, redirects included, not each hop. The caller's own
  // cancelling still applies through ctx.
  auto [limited, cancel] = WithTimeout(ctx, kConnectivityTimeout);
  ConnectivityResult result{.Name = std::string(kConnectivityName), .URL = url};
  auto status = getStatus(limited, url);
  cancel();
  // Any final status counts as an answer here, even 500. Err is set only when no final status was
  // obtained, and judging the status is left to Failed and String.
  if (status) {
    result.StatusCode = *status;
  } else {
    result.Err = status.error();
  }
  return {result};
}

int ConnectivityInfo::Failed() const {
  // Stricter than having reached the server: 204 or 404 is a failure too, so a line shown with the
  // warning sign below also adds to the failed count.
  return static_cast<int>(std::ranges::count_if(Results, [](const ConnectivityResult& r) { return r.Err || r.StatusCode != 200; }));
}

std::string ConnectivityInfo::String() const {
  std::string out = "🌐 Connectivity Check:\n";
  for (const ConnectivityResult& r : Results) {
    if (r.Err) {
      out += fmt::format("  ❌ {}:  Unable to reach {} ({})\n", r.Name, r.URL, r.Err.Text());
    } else if (r.StatusCode == 200) {
      out += fmt::format("  ✅ {}:  Able to reach {}\n", r.Name, r.URL);
    } else {
      out += fmt::format("  ⚠ {}: \uFE0F Received status code {} from {}\n", r.Name, r.StatusCode, r.URL);
    }
  }
  return out;
}

// ---- tools ----

std::vector<ToolStatus> collectProcessingTools(const Context& ctx, platform::DesktopPlatform& platform) {
  ToolStatus ffmpeg{.Name = "ffmpeg"};
  if (auto version = platform::GetFFMPEGVersion("ffmpeg", ctx, platform); !version) {
    ffmpeg.Err = version.error();
  } else if (auto encoders = platform::GetSupportedEncoders(ctx, platform); !encoders) {
    // The version was found by now but is left out of the entry: a tool with an error shows only
    // that error.
    ffmpeg.Err = Wrap(encoders.error(), "error retrieving video codecs");
  } else if (std::vector<std::string> usable = usableEncoders(ctx, platform, *encoders); usable.empty()) {
    ffmpeg.Err = Error("no supported codecs found");
  } else {
    ffmpeg.Version = *version;
    // Lists just the encoders that produced a frame on this machine, not all that ffmpeg reported.
    ffmpeg.SupportedList = std::move(usable);
  }

  ToolStatus ffprobe{.Name = "ffprobe"};
  if (auto version = platform::GetFFMPEGVersion("ffprobe", ctx, platform)) {
    ffprobe.Version = *version;
  } else {
    ffprobe.Err = version.error();
  }

  ToolStatus vips{.Name = "vipsthumbnail"};
  // Formats are asked for before the version, so if both would fail, the formats error is the one
  // reported.
  if (auto formats = platform::VipsGetSupportedFormats(ctx, platform.Tools()); !formats) {
    vips.Err = formats.error();
  } else if (auto version = vipsVersion(ctx, platform); !version) {
    vips.Err = version.error();
  } else {
    vips.Version = *version;
    vips.SupportedList = *formats;
  }
  return {ffmpeg, ffprobe, vips};
}

std::string ToolStatus::String() const {
  if (Err) return fmt::format("  ❌ {}: {}\n", Name, Err.Text());
  // A tool without a list, such as ffprobe, whose entry has only a version, gets the short form.
  if (SupportedList.empty()) return fmt::format("  ✅ {} ({})\n", Name, Version);
  std::string out = fmt::format("  ✅ {} ({}) supported: {}\n", Name, Version, fmt::join(SupportedList, ", "));
  for (const std::string& w : Warnings) out += fmt::format("    ⚠️ Warning: {}\n", w);
  return out;
}

int ProcessingToolsInfo::Failed() const {
  return static_cast<int>(std::ranges::count_if(Tools, [](const ToolStatus& t) { return bool(t.Err); }));
}

std::string ProcessingToolsInfo::String() const {
  std::string out = "🔧 Processing Tools:\n";
  for (const ToolStatus& t : Tools) out += t.String();
  return out;
}

// ---- processing tests ----

std::string_view TransparentPixelPNG() {
  // Static, so the returned view stays valid after the function ends.
  static constexpr char kPNG[] =
      "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00"
      "\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0a\x49\x44\x41\x54\x78\x9c\x63\x00\x01\x00\x00\x05\x00\x01\x0d\x0a\x2d"
      "\xb4\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";
  // The length is given outright because the data contains zero bytes, at which a plain C string
  // would stop. The 1 taken off is the literal's own closing zero.
  return std::string_view(kPNG, sizeof(kPNG) - 1);
}

ProcessingTestResult testVipsResize(const Context& ctx, platform::DesktopPlatform& platform, const std::string& folder) {
  const std::string name = "vips resize";
  const std::string input = in(folder, "test_image.png");
  const std::string output = in(folder, "test_image_resized.jpg");
  // Removes both files on every way out, the early failures included. It holds references, so it
  // must be declared after the two paths: locals are destroyed in reverse order, and the paths are
  // still alive when it runs.
  struct cleanup {
    const std::string &a, &b;
    ~cleanup() {
      removeQuietly(a);
      removeQuietly(b);
    }
  } removeBoth{input, output};

  // The input is written by the check itself, so the job depends on no file of the user's.
  if (Error err = WriteFileAtomic(input, TransparentPixelPNG(), 0644)) {
    return failed(name, Wrap(err, "failed to create test image"));
  }
  if (Error err = platform::VIPSResize(ctx, input, 100, 100, false, output, 85, platform.Tools())) {
    return failed(name, err);
  }
  // A run without an error is not enough: the result must really be on disk.
  if (!exists(output)) return failed(name, Error("output file not created"));
  return {.Name = name, .Success = true, .Details = "Successfully resized test image"};
}

// Two ffmpeg runs: the first makes a one-second clip out of nothing, the second encodes it again.
// A failure in the first means the transcode is not tried, and its text says which step it was.
ProcessingTestResult testVideoTranscode(const Context& ctx, platform::DesktopPlatform& platform,
                                        const std::string& folder) {
  const std::string name = "video transcode";
  const std::string video = in(folder, "test_video.mp4");
  const std::string output = in(folder, "test_video_transcoded.mp4");
  struct cleanup {
    const std::string &a, &b;
    ~cleanup() {
      removeQuietly(a);
      removeQuietly(b);
    }
  } removeBoth{video, output};

  // The yuv420p format needs even sides, which 100x100 has. -y lets ffmpeg overwrite without
  // asking, as a prompt would have nobody to answer it.
  if (Error err = runTool(ctx, platform,
                          {"-f", "lavfi", "-i", "color=c=red:s=100x100:d=1", "-pix_fmt", "yuv420p", "-y", video},
                          "failed to create test video", "failed to generate test video")) {
    return failed(name, err);
  }
  // Asks for libx264 by name, whatever encoders the tools section found usable. The empty last
  // text means an ffmpeg error in this run appears without a prefix.
  if (Error err = runTool(ctx, platform,
                          {"-i", video, "-c:v", "libx264", "-preset", "ultrafast", "-crf", "28", "-y", output},
                          "failed to transcode test video", "")) {
    return failed(name, err);
  }
  if (!exists(output)) return failed(name, Error("output file not created"));
  return {.Name = name, .Success = true, .Details = "Successfully transcoded test video"};
}

ProcessingTestResult testFaceRecognition(const Context& ctx, platform::DesktopPlatform& platform,
                                         const std::string& folder) {
  const std::string name = "face recognition";
  const std::string image = in(folder, "test_face.png");
  struct cleanup {
    const std::string& a;
    ~cleanup() { removeQuietly(a); }
  } removeImage{image};

  // Draws a crude face on beige: two black squares for eyes, a brown one for a nose and a red bar
  // for a mouth. No real picture is needed.
  if (Error err = runTool(ctx, platform,
                          {"-f", "lavfi", "-i", "color=c=beige:s=100x100:d=1", "-vf",
                           "drawbox=x=30:y=30:w=10:h=10:c=black:t=fill,drawbox=x=60:y=30:w=10:h=10:c=black:t=fill,"
                           "drawbox=x=45:y=50:w=10:h=10:c=brown:t=fill,drawbox=x=35:y=70:w=30:h=3:c=red:t=fill",
                           "-frames:v", "1", "-y", image},
                          "failed to create test image", "failed to generate test image")) {
    return failed(name, err);
  }
  auto bytes = ReadFile(image);
  if (!bytes) return failed(name, Wrap(bytes.error(), "failed to open test image"));

  // The library has to be initialised before the first VImage is made below.
  platform::InitVips();
  RGBAImage rgba;
  // The vips C++ classes report failure by throwing VError, while the rest of this code returns
  // errors. The try turns one into the other, and it covers the conversion because vips may decode
  // only when pixels are asked for.
  try {
    // vips reads from this memory without copying it, so bytes must outlive decoded. It does,
    // being declared outside the try block.
    vips::VImage decoded = vips::VImage::new_from_buffer(bytes->data(), bytes->size(), "");
    auto converted = platform::ToRGBAImage(decoded);
    if (!converted) return failed(name, Wrap(converted.error(), "failed to decode test image"));
    rgba = std::move(*converted);
  } catch (const vips::VError& e) {
    return failed(name, Wrap(Error(trimSpace(e.what())), "failed to decode test image"));
  }

  // Nearest neighbour to 640 x 640, packed red, green, blue.
  constexpr int kSide = 640;
  // Three bytes for each pixel: 640 * 640 * 3 = 1,228,800.
  std::vector<uint8_t> input(size_t(kSide) * kSide * 3);
  const int w = rgba.Width(), h = rgba.Height();
  for (int y = 0; y < kSide; y++) {
    for (int x = 0; x < kSide; x++) {
      // Maps a target position to a source one by whole-number division. With w = 100, x = 320
      // gives column 50 and x = 639 gives 63900 / 640 = 99, so the last column is not passed. Rows
      // advance by Stride, which need not be the width times 4.
      const uint8_t* p = rgba.Pix() + size_t(h * y / kSide) * rgba.Stride() + size_t(w * x / kSide) * 4;
      // The source has four bytes per pixel and the target three: red, green and blue are copied
      // and alpha is dropped.
      uint8_t* q = input.data() + (size_t(y) * kSide + x) * 3;
      q[0] = p[0];
      q[1] = p[1];
      q[2] = p[2];
    }
  }

  // The shape must describe the buffer exactly as filled above: rows, columns, then three colours.
  // input is moved away here and must not be used afterwards.
  auto task = platform.RunOnnxModel("yolov5s", std::move(input), platform::IntegerList({kSide, kSide, 3}));
  if (Error err = task->StartTask()) return failed(name, Wrap(err, "ONNX model failed"));
  auto rows = platform::DecodeFloatsArray(task->Result());
  // Shows that the result can be read, not that a face was found: zero rows still pass, and the
  // count is only reported.
  if (!rows) return failed(name, Wrap(rows.error(), "failed to decode ONNX results"));
  return {.Name = name,
          .Success = true,
          .Details = fmt::format("ONNX model executed successfully, detected {} potential faces", rows->size())};
}

std::vector<ProcessingTestResult> runProcessingTests(const Context& ctx, platform::DesktopPlatform& platform,
                                                     const std::string& dataDirectory) {
  // A private folder per run: overlapping runs never remove each other's files.
  std::string pattern = (fs::path(dataDirectory) / "cache" / "doctor-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X characters, which is why it gets the string's
  // own buffer. It creates just the last folder, so cache must exist already.
  if (::mkdtemp(pattern.data()) == nullptr) {
    const Error err = Wrap(PathError("mkdtemp", pattern, errno), "failed to create test folder");
    // All three jobs are reported as failed with the same cause, so the report keeps its three
    // lines and the failed count is 3.
    return {failed("vips resize", err), failed("video transcode", err), failed("face recognition", err)};
  }
  const std::string folder = pattern;
  std::vector<ProcessingTestResult> out;
  // Run one after another in a shared folder; each job uses file names of its own.
  out.push_back(testVipsResize(ctx, platform, folder));
  out.push_back(testVideoTranscode(ctx, platform, folder));
  out.push_back(testFaceRecognition(ctx, platform, folder));
  std::error_code ec;
  // Clears whatever is left along with the folder. An error here is ignored and does not change
  // the results.
  fs::remove_all(folder, ec);
  return out;
}

std::string ProcessingTestResult::String() const {
  if (Err) return fmt::format("  ❌ {}: {}\n", Name, Err.Text());
  if (!Success) return fmt::format("  ❌ {}: Test failed\n", Name);
  std::string out = fmt::format("  ✅ {}\n", Name);
  if (!Details.empty()) out += fmt::format("     {}\n", Details);
  return out;
}

int ProcessingTestsInfo::Failed() const {
  // Either sign of failure is enough, matching String, which shows the failure mark for both.
  return static_cast<int>(std::ranges::count_if(Tests, [](const ProcessingTestResult& t) { return t.Err || !t.Success; }));
}

std::string ProcessingTestsInfo::String() const {
  std::string out = "🧪 Processing Tests:\n";
  for (const ProcessingTestResult& t : Tests) out += t.String();
  return out;
}

// ---- the report ----

Error createDoctorCache(const std::string& dataDirectory) {
  // Has to succeed before runProcessingTests, whose mkdtemp needs this folder.
  return MakeFolders((fs::path(dataDirectory) / "cache").string(), 0755);
}

std::string doctorHeader() {
  return fmt::format("orvanta desktop doctor - Health Check\n{}\n\nVersion: {} (Commit: {}, Built: {})\n",
                     std::string(40, '='), build::kVersion, build::kCommit, build::kBuildDate);
}

std::string doctorVerdict(int failedChecks) {
  if (failedChecks == 0) return "✅ Doctor check complete!\n";
  // Chooses the word by number: "1 check failed", "2 checks failed".
  return fmt::format("❌ Doctor check complete: {} {} failed\n", failedChecks, failedChecks == 1 ? "check" : "checks");
}

// Hands each section to print as soon as it is ready, so a caller that writes straight out shows
// progress during the slow checks. Returns the number of failed checks.
int doctorSections(const Context& ctx, platform::DesktopPlatform& platform, const std::string& dataDirectory,
                   const std::string& connectivityURL, const std::function<void(const std::string&)>& print) {
  print(collectOSInfo().String() + "\n");
  const ConnectivityInfo connectivity{collectConnectivity(ctx, connectivityURL)};
  print(connectivity.String() + "\n");
  const ProcessingToolsInfo tools{collectProcessingTools(ctx, platform)};
  print(tools.String() + "\n");
  const ProcessingTestsInfo tests{runProcessingTests(ctx, platform, dataDirectory)};
  print(tests.String() + "\n");
  // The system section has nothing that can fail. An unreachable server with all else well gives 1
  // + 0 + 0; if the job folder cannot be made as well, 1 + 0 + 3 = 4.
  const int failedChecks = connectivity.Failed() + tools.Failed() + tests.Failed();
  print(doctorVerdict(failedChecks));
  return failedChecks;
}

// Collects the same sections into one string for a caller that cannot take them piece by piece.
// Unlike runDoctor it does not look for updates.
std::string doctorReport(const Context& ctx, platform::DesktopPlatform& platform, const std::string& dataDirectory,
                         const std::string& connectivityURL) {
  // The error text takes the place of the report, as the caller gets only a string.
  if (Error err = createDoctorCache(dataDirectory)) return fmt::format("Error creating cache directory: {}\n", err.Text());
  auto [run, cancel] = WithCancel(ctx);
  std::string out = doctorHeader() + "\n";
  // The returned count is not needed: the verdict is already the last piece of the text.
  doctorSections(run, platform, dataDirectory, connectivityURL, [&out](const std::string& text) { out += text; });
  cancel();
  return out;
}

// Returns 0 when all checks pass, kDoctorChecksFailed when some do not, and 1 when the run could
// not be set up at all.
int runDoctor(std::FILE* out, const DoctorTargets& targets) {
  std::string data;
  // A folder given by the caller wins; the platform's default is looked up only without one.
  if (targets.dataDirectory) {
    data = *targets.dataDirectory;
  } else if (auto dir = platform::DefaultDataDirectory()) {
    data = *dir;
  } else {
    std::fprintf(out, "Error creating cache directory: %s\n", dir.error().Text().c_str());
    return 1;
  }
  if (Error err = createDoctorCache(data)) {
    std::fprintf(out, "Error creating cache directory: %s\n", err.Text().c_str());
    return 1;
  }
  std::fflush(out);

  // Platform errors appear between the report's lines.
  slog::Logger logger(slog::NewTextHandler(slog::StdoutWriter(), {.level = slog::FixedLevel(slog::LevelError)}));
  // Replaces the default logger of the whole process, so code that logs through the default
  // follows the same error-only level.
  slog::SetDefault(logger);
  auto [ctx, cancel] = WithCancel(Context::Background());

  std::shared_ptr<platform::DesktopPlatform> platform;
  // The platform's constructor function reports failure by throwing, which is turned here into a
  // line of output and exit code 1.
  try {
    platform = platform::NewDesktopPlatform("desktop", data, logger, false, targets.tools);
  } catch (const std::exception& e) {
    std::fprintf(out, "Error creating cache directory: %s\n", e.what());
    return 1;
  }
  // Comes before the sections, because their tool and model checks go through this platform.
  di::InitializeDesktopPlatform(*platform, targets.modelFolder);

  // Flushes after every piece. Log lines reach standard output by another writer, so text still
  // held in the buffer would otherwise appear after errors that came later.
  auto print = [out](const std::string& text) {
    std::fputs(text.c_str(), out);
    std::fflush(out);
  };
  print(doctorHeader());

  // An empty base address means the argument is left out, so the function's own default applies.
  auto update = targets.downloadBaseURL.empty()
                    ? core::CheckForUpdateComponent(ctx, build::kVersion, "desktop")
                    : core::CheckForUpdateComponent(ctx, build::kVersion, "desktop", targets.downloadBaseURL);
  // Three outcomes: the lookup failed, it found a newer version, or it found none. Each only
  // prints a line; an available update or a failed lookup does not change the exit code.
  if (!update) {
    print(fmt::format("  ⚠️  Could not check for updates: {}\n", update.error().Text()));
  } else if (*update) {
    print(fmt::format("  🆕 New version available: {}\n     Download at: {}\n", (*update)->Version,
                      (*update)->DownloadURL));
  } else {
    print("  ✅ You are running the latest version\n");
  }
  print("\n");

  const int failedChecks = doctorSections(ctx, *platform, data, targets.connectivityURL, print);
  cancel();
  return failedChecks == 0 ? 0 : kDoctorChecksFailed;
}

// ---- the front end ----

std::string App::RunDoctor() {
  auto data = platform_->DataDirectory();
  if (!data) return fmt::format("Error creating cache directory: {}\n", data.error().Text());
  // Uses the platform the app is already running on, and returns only when all checks are done.
  // With no address given, the declared default is asked.
  return doctorReport(Context::Background(), *platform_, *data);
}

// Puts the method in the table under the name the page calls. That name must match the front end's
// sources, since a test compares the two sets.
void bindDoctorMethods(Bindings& t) { Bind(t, "RunDoctor", &App::RunDoctor); }

}  // namespace orvanta::desktop
