/*
 * Reads the environment, the clock and the scheduler afresh at each call and keeps no state
 * between calls. The data folder is built on the home folder and passes its error on; the locale
 * lookup chooses a variable and leaves the conversion to the culture name function. Only these two
 * folder functions can report an error, while the others fall back to a default such as offset 0
 * or English.
 */
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "platform/host.h"

#include "utils/text.h"

namespace orvanta::platform {
namespace {

bool asciiLetters(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

bool asciiDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}


// The view points into the environment itself, so callers copy it before a variable changes. Unset
// and empty look the same to them.
std::string_view env(const char* name) {
  const char* v = ::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

}  // namespace

Result<std::string> UserHomeDir() {
  std::string_view home = env("HOME");
  if (home.empty()) return Fail(Error("$HOME is not defined"));
  return std::string(home);
}

Result<std::string> DefaultDataDirectory() {
  Result<std::string> home = UserHomeDir();
  if (!home) return Fail(home.error());
  std::string dir = std::move(*home);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // The root keeps its only slash and gets no second one: "/" gives "/orvanta", "/home/anna//"
  // gives "/home/anna/orvanta".
  if (dir != "/") dir += '/';
  return dir + "orvanta";
}

long LocalUTCOffsetSeconds() {
  time_t now = ::time(nullptr);
  struct tm local {};
  if (::localtime_r(&now, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

std::string CultureName(std::string_view posixLocale) {
  std::string_view name = posixLocale.substr(0, posixLocale.find_first_of(".@"));
  std::string_view lang = name.substr(0, name.find('_'));
  std::string_view region = lang.size() < name.size() ? name.substr(lang.size() + 1) : std::string_view();
  bool langOk = (lang.size() == 2 || lang.size() == 3) && asciiLetters(lang);
  // Equal sizes mean there was no underscore. "de_" has sizes 2 and 3, so its empty region is
  // refused instead of passing as absent.
  bool regionOk = lang.size() == name.size() ||  // no region
                  (region.size() == 2 && asciiLetters(region)) || (region.size() == 3 && asciiDigits(region));
  if (!langOk || !regionOk) return std::string(kEnglishCulture);  // also "C" and "POSIX"

  std::string out = ToLowerAscii(lang);
  if (!region.empty()) out += "-" + ToUpperAscii(region);
  return out;
}

std::string LocaleFromEnvironment() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string_view v = env(name);
    if (!v.empty()) return CultureName(v);
  }
  return std::string(kEnglishCulture);
}

int AvailableProcessorCount() {
  // The mask must be large enough for the kernel's CPU numbering; grow it until it is.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    int rc = ::sched_getaffinity(0, size, set);
    int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    // Saved before CPU_FREE, which may overwrite errno.
    int err = errno;
    CPU_FREE(set);
    if (rc == 0) return std::max(count, 1);
    // EINVAL is the answer to a mask that is too small; a larger one would not cure other errors.
    if (err != EINVAL) break;
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

}  // namespace orvanta::platform
