// The orvanta desktop executable: command line first, then the window (desktop/startup.h).
#include <malloc.h>

#include <cstdio>
#include <string_view>

#include "desktop/doctor.h"
#include "desktop/startup.h"
#include "logging/redact.h"
#include "utils/build_constants.h"
#include "utils/process.h"

namespace {

void printHelp() {
  std::fputs(
      "orvanta desktop - End-to-end encrypted photo and video backup\n"
      "\n"
      "Usage:\n"
      "  orvanta [command]\n"
      "\n"
      "Available Commands:\n"
      "  doctor      Run a health check on the orvanta desktop client\n"
      "  --version   Print version information\n"
      "  --help      Print this help message\n"
      "\n"
      "When run without arguments, starts the GUI application\n",
      stdout);
}

void printVersion() {
  using namespace orvanta::build;
  std::printf("orvanta desktop version: %s\n", kVersion);
  std::printf("Commit: %s\n", kCommit);
  std::printf("Build Date: %s\n", kBuildDate);
  std::printf("Compiler version: GCC %s\n", __VERSION__);
  std::printf("OS/Arch: %s/%s\n", kOS, kArch);
}

}  // namespace

int main(int argc, char** argv) {
  // Two malloc arenas for every thread, instead of up to eight per core: the pools' short-lived
  // workers each left an arena of freed pages behind, about 12 MiB at rest after a backup.
  mallopt(M_ARENA_MAX, 2);
  // Process-wide state, before anything logs or starts a thread (utils/process.h). The default
  // logger (standard error, INFO) and the uncaught handler (standard error) keep their defaults
  // until start-up replaces the logger.
  orvanta::logging::InstallRedaction();
  orvanta::SetProcessBuildInfo(orvanta::GetBuildInfo());

  // Only the first argument counts, as written; anything unlisted starts the window.
  std::string_view arg = argc > 1 ? argv[1] : "";
  if (arg == "-h" || arg == "--help") {
    printHelp();
    return 0;
  }
  if (arg == "-v" || arg == "--version") {
    printVersion();
    return 0;
  }
  if (arg == "doctor") return orvanta::desktop::runDoctor(stdout);
  return orvanta::desktop::onReady();
}
