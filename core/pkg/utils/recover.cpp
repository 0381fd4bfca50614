#include "utils/recover.h"

#include <execinfo.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "utils/slog.h"

namespace orvanta {

namespace {

void writeStack() noexcept {
  constexpr char kHeader[] = "stack trace:\n";
  (void)!write(STDERR_FILENO, kHeader, sizeof kHeader - 1);
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

}  // namespace

Error RecoverFunction() {
  if (!std::current_exception()) return {};
  std::string what = CurrentExceptionText();
  try {
    slog::Default().Error("💥💥💥 recovering from panic", slog::String("err", what));
  } catch (...) {
    // The log line is lost; the error below still tells the caller.
  }
  writeStack();
  return PanicError(what);
}

}  // namespace orvanta
