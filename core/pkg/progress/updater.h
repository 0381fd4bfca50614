// Progress reporting of long transfers.
//
// A transfer calls SetAction("download") when it starts and SetProgress with the fraction of the
// expected bytes received so far (0 to 1) while it reads. `NilUpdater` ignores everything; it
// has no state and may be used from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "utils/error.h"

namespace orvanta::progress {

class Updater {
 public:
  virtual ~Updater() = default;
  virtual void Error(const orvanta::Error& err) = 0;
  virtual void Finish() = 0;
  virtual double GetProgress() = 0;
  virtual void SetAction(std::string_view action) = 0;
  virtual void SetProgress(double progress) = 0;
  // An updater for a part of this one's work, weighted by `share`.
  virtual std::shared_ptr<Updater> Sub(double share) = 0;
};

class NilUpdater final : public Updater {
 public:
  void Error(const orvanta::Error&) override {}
  void Finish() override {}
  double GetProgress() override { return 0; }
  void SetAction(std::string_view) override {}
  void SetProgress(double) override {}
  // Another NilUpdater.
  std::shared_ptr<Updater> Sub(double share) override;
};

}  // namespace orvanta::progress
