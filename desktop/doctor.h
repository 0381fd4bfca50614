// The doctor: a health check of the installation with one report, printed by `orvanta doctor`
// (runDoctor, with an update check) and answered to the front end's debug view (App::RunDoctor).
//
// The report: the operating system, whether the service answers, which media tools are found and
// what they support, and three tiny real jobs (an image resize, a video transcode, a run of the
// face-detection model). No failure of a collector or job stops it: each becomes its error line.
// The jobs write into a private folder of their own (0700, a unique name) inside the cache folder,
// removed when the run ends, so overlapping runs never touch each other's files.
//
// Everything runs on the calling thread; the tools run as child processes that each job waits for.
// Overlapping runs share nothing but the platform, which is thread-safe.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop_platform.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::desktop {

// The one connectivity target: the production service's version endpoint.
std::string DefaultConnectivityURL();

struct OSInfo {
  std::string OS;         // "linux"
  std::string Arch;       // "amd64", "arm64", ...
  std::string Toolchain;  // "GCC"
  std::string ToolchainVersion;
  int Cores = 0;          // processors this process may use
  std::string Name;       // distribution, from os-release; may be empty
  std::string Version;    // distribution's version, from os-release; may be empty
  std::string Kernel;     // uname's release; may be empty

  // "🖥️  OS Information:" and one line per field; Name, Version and Kernel only when known.
  std::string String() const;
};

// The host's facts (the os-release files and uname read now).
OSInfo collectOSInfo();
// The distribution's name and version of an os-release text: NAME and VERSION (VERSION_ID when
// VERSION is missing), quotes removed; empty when absent.
struct OSRelease {
  std::string Name;
  std::string Version;
};
OSRelease parseOSRelease(std::string_view text);
// The distribution's version from /etc/os-release (else /usr/lib/os-release); "" when unknown.
// (The name is the system's; on this platform it reads the Linux version.)
std::string getWindowsVersion();

struct ConnectivityResult {
  std::string Name;
  std::string URL;
  int StatusCode = 0;
  Error Err;  // transport failure or time-out
};

struct ConnectivityInfo {
  std::vector<ConnectivityResult> Results;
  // Results that failed or answered other than 200.
  int Failed() const;
  // "🌐 Connectivity Check:" and an error, 200 or status line per result.
  std::string String() const;
};

// The time the whole connectivity exchange may take, redirects included.
inline constexpr std::chrono::seconds kConnectivityTimeout{5};
// Redirects followed before the exchange fails.
inline constexpr int kMaxConnectivityRedirects = 10;

// One GET of url ("orvanta API"), redirects followed (http and https only).
std::vector<ConnectivityResult> collectConnectivity(const Context& ctx, const std::string& url = DefaultConnectivityURL());

struct ToolStatus {
  std::string Name;
  std::string Version;
  std::vector<std::string> SupportedList;
  Error Err;
  std::vector<std::string> Warnings;

  std::string String() const;
};

struct ProcessingToolsInfo {
  std::vector<ToolStatus> Tools;
  // Tools with an error.
  int Failed() const;
  // "🔧 Processing Tools:" and each entry's line.
  std::string String() const;
};

// "ffmpeg" (version and the H.264 encoders that encode one frame here), "ffprobe" (version),
// "vipsthumbnail" (version and formats), looked up in the platform's tool folders.
std::vector<ToolStatus> collectProcessingTools(const Context& ctx, platform::DesktopPlatform& platform);

struct ProcessingTestResult {
  std::string Name;
  bool Success = false;
  Error Err;
  std::string Details;

  std::string String() const;
};

struct ProcessingTestsInfo {
  std::vector<ProcessingTestResult> Tests;
  // Jobs that did not succeed.
  int Failed() const;
  // "🧪 Processing Tests:" and each result's lines.
  std::string String() const;
};

// The 67-byte PNG of one fully transparent pixel the resize job starts from.
std::string_view TransparentPixelPNG();

// Each job writes its files into folder and removes them at the end.
ProcessingTestResult testVipsResize(const Context& ctx, platform::DesktopPlatform& platform, const std::string& folder);
ProcessingTestResult testVideoTranscode(const Context& ctx, platform::DesktopPlatform& platform,
                                        const std::string& folder);
ProcessingTestResult testFaceRecognition(const Context& ctx, platform::DesktopPlatform& platform,
                                         const std::string& folder);

// The three jobs in order, in a private folder made for this run inside dataDirectory's "cache"
// folder and removed afterwards. A folder that cannot be made fails every job with "failed to
// create test folder: <cause>".
std::vector<ProcessingTestResult> runProcessingTests(const Context& ctx, platform::DesktopPlatform& platform,
                                                     const std::string& dataDirectory);

// Creates dataDirectory's "cache" folder with all parents (0755); the error unchanged.
Error createDoctorCache(const std::string& dataDirectory);

// The report's first lines: the title, a rule, an empty line and the version line.
std::string doctorHeader();

// The report's last line: "✅ Doctor check complete!" when no check failed, else
// "❌ Doctor check complete: N check(s) failed".
std::string doctorVerdict(int failedChecks);

// The four sections, each followed by an empty line, then the verdict, each given to print as it
// is ready. The number of failed checks (connectivity, tools, jobs).
int doctorSections(const Context& ctx, platform::DesktopPlatform& platform, const std::string& dataDirectory,
                   const std::string& connectivityURL, const std::function<void(const std::string&)>& print);

// The front end's report: the header, an empty line, the sections; "Error creating cache
// directory: <cause>\n" when the cache folder cannot be made.
std::string doctorReport(const Context& ctx, platform::DesktopPlatform& platform, const std::string& dataDirectory,
                         const std::string& connectivityURL = DefaultConnectivityURL());

// Where the console run looks and writes; the defaults are the production ones.
struct DoctorTargets {
  std::optional<std::string> dataDirectory;  // none: "orvanta" in the home folder
  std::string connectivityURL = DefaultConnectivityURL();
  std::string downloadBaseURL;               // empty: the download server
  platform::ToolFolders tools = platform::DefaultToolFolders();
  std::string modelFolder;                   // empty: beside the executable
};

// The console run's status when a check failed.
inline constexpr int kDoctorChecksFailed = 2;

// The console run (`runDoctor`): the report with the update check on out, platform errors
// logged at ERROR between its lines. 0 when every check passed, kDoctorChecksFailed when one
// failed; 1 when the cache folder cannot be made ("Error creating cache directory: <cause>").
int runDoctor(std::FILE* out, const DoctorTargets& targets = {});

}  // namespace orvanta::desktop
