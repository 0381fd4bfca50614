// The desktop's plain line logger on standard output.
#include <fmt/format.h>

#include "platform/desktop_platform.h"

namespace orvanta::platform {
namespace {

std::string_view levelTag(slog::Level level) {
  switch (level) {
    case slog::LevelInfo: return "ℹ️ INFO";
    case slog::LevelWarn: return "⚠️ WARNING";
    case slog::LevelError: return "🔴 ERROR";
    case slog::LevelDebug: return "🪲 DEBUG";
    default: return "";
  }
}

class desktopLogger final : public platform::Logger {
 public:
  explicit desktopLogger(std::string id) : id_(std::move(id)) {}

  // One write per line, so lines of several threads never mix.
  void Log(slog::Level level, std::string_view message) override {
    (void)slog::StdoutWriter()->Write(fmt::format("{} {}: {}\n", id_, levelTag(level), message));
  }

 private:
  std::string id_;
};

}  // namespace

std::shared_ptr<platform::Logger> DesktopPlatform::Logger() { return std::make_shared<desktopLogger>(id_); }

}  // namespace orvanta::platform
