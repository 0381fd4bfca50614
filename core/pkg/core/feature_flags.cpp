/*
 * Lists the flags of kFeatureFlags with their states and switches them. Each read goes to the
 * runtime's repository, so no state is cached here. A switch runs in a fixed order: name check,
 * value, dirty mark, logging callback, background sync. Reads take any name, while a switch takes
 * just those in the table.
 */
#include "core/feature_flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/runtime/runtime.h"
#include "core/settings.h"
#include "db/repo.h"
#include "utils/slog.h"

namespace orvanta::core {

FeatureFlags::FeatureFlags(CoreRuntime& rt, Settings& settings, std::function<void()> applyLoggingFeatureFlags)
    : rt(rt), settings_(settings), applyLoggingFeatureFlags_(std::move(applyLoggingFeatureFlags)) {}

std::string FeatureFlags::GetFlags() const { return fmt::format("{}", fmt::join(kFeatureFlags, ",")); }

bool FeatureFlags::IsFeatureEnabled(const std::string& name) {
  return rt.repo->IsFeatureEnabled(Context::Background(), name);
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
  // If the dirty mark fails, the caller gets an error although the new value is already stored,
  // and neither the logging callback nor the sync runs.
  if (Error err = rt.repo->SetFeatureEnabled(ctx, name, enabled)) return err;
  if (Error err = rt.repo->SetFeatureDirty(ctx, name, true)) return err;
  applyLoggingFeatureFlags_();
  // The task captures the settings object by reference, so that object must outlive it.
  if (Error err = rt.goAsync("syncSettingsIfOnline",
                             [&settings = settings_](const Context&) { settings.syncSettingsIfOnline(); })) {
    rt.logger.Error("could not start settings sync", slog::Err(err));
  }
  return {};
}

}  // namespace orvanta::core
