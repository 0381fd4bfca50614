// The host's hook for the progress of a long core task, in a header of its own (a header-only
// target) so that the service container, which the core object builds on, can name it without
// linking the core.
#pragma once

#include <cstdint>
#include <string>

namespace orvanta::core {

// Progress of a long core task (debug tasks, export, album restore, caching representations).
class AsyncTaskObserver {
 public:
  virtual ~AsyncTaskObserver() = default;
  virtual void SetFinished(int64_t finished) = 0;
  virtual void SetMessage(const std::string& message) = 0;
  virtual void SetTotal(int64_t total) = 0;
};

// Does nothing; for tasks nobody watches.
class NilTaskObserver final : public AsyncTaskObserver {
 public:
  void SetFinished(int64_t) override {}
  void SetMessage(const std::string&) override {}
  void SetTotal(int64_t) override {}
};

}  // namespace orvanta::core
