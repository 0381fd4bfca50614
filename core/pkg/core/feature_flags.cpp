#include "core/feature_flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/core.h"
#include "core/settings.h"
#include "db/repo.h"
#include "utils/slog.h"

namespace orvanta::core {

FeatureFlags::FeatureFlags(std::shared_ptr<db::Repo> repo) : repo_(std::move(repo)) {}

std::string FeatureFlags::GetFlags() const { return fmt::format("{}", fmt::join(kFeatureFlags, ",")); }

bool FeatureFlags::IsFeatureEnabled(const std::string& name) {
  return repo_->IsFeatureEnabled(Context::Background(), name);
}

std::vector<FeatureFlagState> FeatureFlags::GetAllFlagStates() {
  std::vector<FeatureFlagState> states;
  states.reserve(kFeatureFlags.size());
  for (std::string_view name : kFeatureFlags) {
    states.push_back(FeatureFlagState{.Enabled = IsFeatureEnabled(std::string(name)), .Name = std::string(name)});
  }
  return states;
}

Error FeatureFlags::SetFeatureEnabled(const std::string& name, bool enabled) {
  slog::Default().Info("Set feature flag", slog::String("feature", name), slog::Bool("enabled", enabled));
  if (std::find(kFeatureFlags.begin(), kFeatureFlags.end(), name) == kFeatureFlags.end()) {
    return Errorf("invalid feature: {}", name);
  }
  const Context ctx = Context::Background();
  if (Error err = repo_->SetFeatureEnabled(ctx, name, enabled)) return err;
  if (Error err = repo_->SetFeatureDirty(ctx, name, true)) return err;
  if (!core_) return {};
  core_->applyLoggingFeatureFlags();
  OrvantaCore* core = core_;
  if (Error err = core->goAsync("syncSettingsIfOnline", [core](const Context&) { core->syncSettingsIfOnline(); })) {
    core->logger.Error("could not start settings sync", slog::Err(err));
  }
  return {};
}

// ---- The core's accessors ----

std::shared_ptr<core::FeatureFlags> OrvantaCore::FeatureFlags() { return featureFlags_; }

void OrvantaCore::syncSettingsIfOnline() {
  crashGuarded([this] {
    if (!shouldSyncRemote()) {
      logger.Debug("skipping settings sync because device is offline");
      return;
    }
    if (Error err = settings_->syncSettings(Context::Background())) {
      onSyncError(err);
      logger.Error("failed to sync settings", slog::Err(err));
    }
  });
}

}  // namespace orvanta::core
