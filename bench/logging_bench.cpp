// Log call costs: a disabled DEBUG call (must not allocate), an enabled WARN line with attributes
// through the text back end with redaction, and the redaction of a message with secrets.
// BM_InfoRedactedVsText times an INFO line through the text back end with the process-wide
// redaction installed and, in the same iterations (taking turns at going first), the same line
// with no redactor: vs_text is the ratio of their times (each record is redacted once, whatever
// the back end), line_us the redacted line's cost. BM_RedactorOnly is the redaction of that
// line's message and attributes alone.
#include <benchmark/benchmark.h>

#include <chrono>

#include "logging/alloc_counter_testing.h"
#include "logging/handler.h"
#include "logging/leveler.h"
#include "logging/redact.h"
#include "utils/slog.h"

namespace orvanta {
namespace {

using logging::alloc_counter_testing::gAllocations;

class discardWriter final : public slog::Writer {
 public:
  Error Write(std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    return {};
  }
};

slog::Logger textLogger() {
  logging::InstallRedaction();
  auto leveler = logging::NewDefaultLeveler(slog::LevelWarn);
  return slog::Logger(slog::NewTextHandler(std::make_shared<discardWriter>(), {leveler}));
}

void reportAllocations(benchmark::State& state, long before) {
  state.counters["allocs/op"] =
      benchmark::Counter(double(gAllocations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_DisabledDebug(benchmark::State& state) {
  slog::Logger log = textLogger();
  const std::string path = "/home/user/Pictures/2024/holiday/IMG_20240501_101500.jpg";
  const Error err("open failed: no such file or directory");
  long before = gAllocations.load();
  for (auto _ : state) {
    log.Debug("⏱️ started", slog::String("name", "ProcessUploadItem"), slog::String("path", path),
              slog::Int64("size", 123456789), slog::Err(err));
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_DisabledDebug);

void BM_EnabledWarnWithAttributes(benchmark::State& state) {
  slog::Logger log = textLogger().With(slog::String("logger", "desktop"));
  const std::string path = "/home/user/Pictures/2024/holiday/IMG_20240501_101500.jpg";
  long before = gAllocations.load();
  for (auto _ : state) {
    log.Warn("⏱️ ✅ finished slowly", slog::String("name", "ProcessUploadItem"), slog::String("path", path),
             slog::Int64("size", 123456789), slog::String("duration", "250.1234ms"));
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_EnabledWarnWithAttributes);

void BM_RedactionHandlerWarn(benchmark::State& state) {
  class nullSink final : public logging::PlatformLogger {
   public:
    void Log(slog::Level, std::string_view m) override { benchmark::DoNotOptimize(m.data()); }
  };
  slog::Logger log(logging::NewLogHandler(std::make_shared<nullSink>(), logging::NewDefaultLeveler(slog::LevelWarn)));
  for (auto _ : state) {
    log.Warn("request failed password=hunter2", slog::String("url", "https://example.com/share#k3y"),
             slog::String("body", R"({"user":{"email":"a@b.c","password":"x"},"urls":["https://s3/a?sig=1"]})"));
  }
}
BENCHMARK(BM_RedactionHandlerWarn);

void BM_InfoRedactedVsText(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  auto leveler = logging::NewDefaultLeveler(slog::LevelInfo);
  slog::Logger log(slog::NewTextHandler(std::make_shared<discardWriter>(), {leveler}));
  const std::string path = "/home/user/Pictures/2024/holiday/IMG_20240501_101500.jpg";
  auto line = [&] {
    log.Info("uploaded", slog::String("name", "ProcessUploadItem"), slog::String("path", path),
             slog::Int64("size", 123456789), slog::String("duration", "250.1234ms"));
  };
  constexpr int kLines = 100;
  auto timeLines = [&] {
    auto t = Clock::now();
    for (int i = 0; i < kLines; i++) line();
    return std::chrono::duration<double>(Clock::now() - t).count();
  };
  double redacted = 0, text = 0;
  bool textFirst = true;  // the two take turns at going first
  for (auto _ : state) {
    if (textFirst) {
      slog::SetRedactor(nullptr);
      text += timeLines();
    }
    logging::InstallRedaction();
    double r = timeLines();
    redacted += r;
    state.SetIterationTime(r);  // one iteration is kLines lines
    if (!textFirst) {
      slog::SetRedactor(nullptr);
      text += timeLines();
      logging::InstallRedaction();
    }
    textFirst = !textFirst;
  }
  state.counters["vs_text"] = redacted / text;
  state.counters["line_us"] = redacted / double(state.iterations()) / kLines * 1e6;
}
BENCHMARK(BM_InfoRedactedVsText)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RedactorOnly(benchmark::State& state) {
  logging::InstallRedaction();
  const slog::Redactor* red = slog::GetRedactor();
  const std::string path = "/home/user/Pictures/2024/holiday/IMG_20240501_101500.jpg";
  const slog::Attr attrs[] = {slog::String("name", "ProcessUploadItem"), slog::String("path", path),
                              slog::Int64("size", 123456789), slog::String("duration", "250.1234ms")};
  for (auto _ : state) {
    auto m = red->RedactMessage("uploaded");
    benchmark::DoNotOptimize(m);
    for (const auto& a : attrs) {
      auto r = red->RedactAttr(a);
      benchmark::DoNotOptimize(r);
    }
  }
}
BENCHMARK(BM_RedactorOnly);

}  // namespace
}  // namespace orvanta
