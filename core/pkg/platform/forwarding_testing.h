// Test support: a Platform that hands every call to another, so that a test overrides only
// the calls it changes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace orvanta::platform::forwarding_testing {

// An override in a derived class changes only the calls that arrive through this object. When the
// wrapped platform calls one of its own methods, it runs its own version, so a test that needs
// such an inner call changed must override the outer method too.
class ForwardingPlatform : public Platform {
 public:
  // p must not be null: the methods call through p_ without a check.
  explicit ForwardingPlatform(std::shared_ptr<Platform> p) : p_(std::move(p)) {}

  Result<std::string> CacheDirectory() override { return p_->CacheDirectory(); }
  Result<std::string> DataDirectory() override { return p_->DataDirectory(); }
  Result<std::string> DeviceID() override { return p_->DeviceID(); }
  std::string GetConnectionType() override { return p_->GetConnectionType(); }
  Result<int> GetCurrenUTCOffsetMinutes() override { return p_->GetCurrenUTCOffsetMinutes(); }
  Result<std::shared_ptr<AsyncTask>> GetImageClassification(const std::string& path) override {
    return p_->GetImageClassification(path);
  }
  Result<std::string> GetLocale() override { return p_->GetLocale(); }
  Result<platform::Dimensions> GetOriginalImageDimensions(const std::string& reference) override {
    return p_->GetOriginalImageDimensions(reference);
  }
  Result<platform::VideoMetaData> GetVideoMetaData(const std::string& reference) override {
    return p_->GetVideoMetaData(reference);
  }
  Result<std::shared_ptr<AsyncTask>> GetVideoPreview(const std::string& reference,
                                                     const platform::ResizeSettingList& settings) override {
    return p_->GetVideoPreview(reference, settings);
  }
  Result<int> GetWorkerCount() override { return p_->GetWorkerCount(); }
  Result<platform::LocalMediaItem> LocalMediaItem(const std::string& reference) override {
    return p_->LocalMediaItem(reference);
  }
  std::shared_ptr<platform::Logger> Logger() override { return p_->Logger(); }
  Result<std::string> Name() override { return p_->Name(); }
  Result<std::vector<uint8_t>> RescanFolder(const std::string& folderPath) override {
    return p_->RescanFolder(folderPath);
  }
  Result<std::shared_ptr<AsyncTask>> RunOcr(const std::string& path) override { return p_->RunOcr(path); }
  std::shared_ptr<AsyncDataTask> RunOnnxModel(const std::string& modelName, std::vector<uint8_t> input,
                                              const platform::IntegerList& shape) override {
    // input arrives by value and is not needed here afterwards, so its buffer is moved on instead
    // of being copied a second time.
    return p_->RunOnnxModel(modelName, std::move(input), shape);
  }
  Result<std::shared_ptr<AsyncTask>> ScaleMediaAll(const std::string& reference,
                                                   const platform::ResizeSettingList& settings) override {
    return p_->ScaleMediaAll(reference, settings);
  }
  Result<std::shared_ptr<AsyncTask>> TranscodeOriginalVideoH264AAC(const std::string& source, const std::string& target,
                                                                   int width, int height, int bitrateMbps) override {
    return p_->TranscodeOriginalVideoH264AAC(source, target, width, height, bitrateMbps);
  }
  Result<std::string> Version() override { return p_->Version(); }

 protected:
  // Protected so that an override can still reach the real call, before or after its own change.
  // The shared ownership keeps the wrapped platform alive at least as long as this object.
  std::shared_ptr<Platform> p_;
};

// Counts the lookups of one watched reference (from 1) and says when the chosen one comes, so
// that a platform can make the file vanish or the lookup fail at exactly that moment. Thread-safe.
class LookupTrap {
 public:
  // Starts the count afresh, so lookups made before arming do not matter and a trap can be armed
  // again for another reference. After Arm("a", 2), the first lookup of "a" gives false, one of
  // "b" gives false without counting, the second of "a" gives true and a third gives false again.
  void Arm(std::string reference, int at) {
    std::lock_guard lock(mu_);
    watched_ = std::move(reference);
    at_ = at;
    lookups_ = 0;
  }
  // Whether this lookup of reference is the armed one.
  bool Springs(const std::string& reference) {
    std::lock_guard lock(mu_);
    // The order of the two tests matters: the counter moves only when the reference matches.
    return reference == watched_ && ++lookups_ == at_;
  }

 private:
  // Guards the three fields below as one, so a lookup cannot see a new reference with an old
  // count.
  std::mutex mu_;
  std::string watched_;
  // Counted lookups start at 1, so with 0 the trap does not spring.
  int at_ = 0;
  int lookups_ = 0;
};

}  // namespace orvanta::platform::forwarding_testing
