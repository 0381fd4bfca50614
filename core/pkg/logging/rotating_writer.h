// A log-file writer that rotates by size and keeps a bounded set of old files.
//
// Lines are appended to `filename` (opened at the first write, created 0600 in a folder made
// 0700 when missing). When a write would
// take the file past maxSizeBytes, the file is renamed to a backup named like it with the UTC time
// inserted before the extension ("log-2026-01-02T03-04-05.006.txt") and a new file is started.
// After each rotation, and at the first open, a background pass gzips backups ("….txt.gz"), keeps
// the newest maxBackups and removes those older than maxAge (by the time in their names), on a
// thread that ends once no pass is asked for.
//
// Thread-safe; each Write call is one whole line. The destructor closes the file and waits for the
// background pass.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "utils/error.h"
#include "utils/slog.h"
#include "utils/task_runner.h"

namespace orvanta::logging {

struct RotatingWriterOptions {
  std::string filename;
  int64_t maxSizeBytes = 50LL * 1024 * 1024;
  int maxBackups = 20;                                      // 0 keeps every backup
  std::chrono::hours maxAge = std::chrono::hours(30 * 24);  // 0 removes none by age
  bool compress = true;
};

class RotatingWriter final : public slog::Writer {
 public:
  explicit RotatingWriter(RotatingWriterOptions options);
  ~RotatingWriter() override;
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Appends the line, rotating first when needed. A line longer than maxSizeBytes is refused.
  Error Write(std::string_view line) override;
  // Starts a new file now.
  Error Rotate();
  // Closes the file and waits until the background pass is done; a later write reopens the file.
  Error Close();

 private:
  Error openExistingOrNew(size_t writeLen);
  Error openNew();
  Error rotateLocked();
  Error closeLocked();
  void wakeMill();
  void millPass();
  void millOnce();

  const RotatingWriterOptions opt_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;

  std::mutex millMu_;
  std::condition_variable millCv_;
  bool millPending_ = false;
  bool millBusy_ = false;
  // Its thread ends as soon as no pass is queued. Last: closed first, so no pass outlives the rest.
  SerialTaskRunner mill_{"log mill", std::chrono::milliseconds(0)};
};

}  // namespace orvanta::logging
