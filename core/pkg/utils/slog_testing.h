// Test support: a text back end whose lines are kept in memory.
//
//   slog_testing::Capture cap(slog::LevelDebug);
//   Run(cap.logger);
//   EXPECT_THAT(cap.Lines(), ElementsAre(HasSubstr("msg=done")));
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/slog.h"

namespace orvanta::slog_testing {

// Keeps every line written to it.
class MemoryWriter final : public slog::Writer {
 public:
  Error Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return {};
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A text logger at a fixed threshold over a MemoryWriter. Tails() gives the lines without their
// "time=... " field, so they can be compared exactly.
struct Capture {
  explicit Capture(slog::Level level = slog::LevelDebug)
      : writer(std::make_shared<MemoryWriter>()),
        logger(slog::NewTextHandler(writer, {slog::FixedLevel(level)})) {}

  std::vector<std::string> Lines() const { return writer->Lines(); }
  std::vector<std::string> Tails() const {
    std::vector<std::string> out;
    for (const std::string& l : writer->Lines()) {
      size_t at = l.find("level=");
      out.push_back(at == std::string::npos ? l : l.substr(at));
    }
    return out;
  }
  // The whole lines (time and line end included) that contain part.
  std::vector<std::string> LinesWith(std::string_view part) const {
    std::vector<std::string> out;
    for (std::string& line : writer->Lines()) {
      if (line.find(part) != std::string::npos) out.push_back(std::move(line));
    }
    return out;
  }
  // The tails that contain part, without their line end.
  std::vector<std::string> TailsWith(std::string_view part) const {
    std::vector<std::string> out;
    for (std::string line : Tails()) {
      if (line.find(part) == std::string::npos) continue;
      if (line.ends_with('\n')) line.pop_back();
      out.push_back(std::move(line));
    }
    return out;
  }

  std::shared_ptr<MemoryWriter> writer;
  slog::Logger logger;
};

}  // namespace orvanta::slog_testing
