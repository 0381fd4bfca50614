// Feature flags: optional behaviour of the client switched on or off per installation. Each flag
// is the setting "feature_" + its name holding "true" or "false"; a flag whose setting is
// missing or holds anything else is off. The readers of single flags sit in the components they
// switch and read the setting directly (db::Repo::IsFeatureEnabled); this store lists and
// switches them for the front end's debug tab.
//
// Ownership and threads: one store per core, owned by the core (std::shared_ptr) and built after
// the core's settings object, which it uses for the sync a switch starts; it reads the library
// and the logger from the runtime at each use. Operations run on their caller's thread; there is
// no lock beyond the repository's.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace orvanta::core {

class CoreRuntime;
class Settings;

// One row of the flag list for the front end (JSON keys "enabled" and "name").
struct FeatureFlagState {
  bool Enabled = false;
  std::string Name;
  bool operator==(const FeatureFlagState&) const = default;
};

// The known flags, in the order of every list and of the joined text.
inline constexpr std::array<std::string_view, 9> kFeatureFlags = {
    "share_links",
    "no_ai",
    "no_crash_log",
    "face_recognition",
    "face_sync",
    "face_debug",
    "disable_parallel_processing",
    "debug_logs",
    "record_logs",
};

class FeatureFlags {
 public:
  // settings: sends a switch to the service; applyLoggingFeatureFlags: the core's logging follows
  // the logging flags.
  FeatureFlags(CoreRuntime& rt, Settings& settings, std::function<void()> applyLoggingFeatureFlags);
  FeatureFlags(const FeatureFlags&) = delete;
  FeatureFlags& operator=(const FeatureFlags&) = delete;

  // The known names joined by ",".
  std::string GetFlags() const;
  // Whether the setting "feature_" + name is exactly "true"; any name is accepted.
  bool IsFeatureEnabled(const std::string& name);
  // One entry per known flag with its current state.
  std::vector<FeatureFlagState> GetAllFlagStates();
  // INFO "Set feature flag" (`feature`, `enabled`) on the process-wide logger. A name not known
  // exactly (case counts): "invalid feature: <name>", nothing stored. Stores the flag and marks
  // its setting dirty, each failure returned. Then the logging flags take effect at once
  // (applyLoggingFeatureFlags; switching them off waits for the next start), and the settings'
  // syncSettingsIfOnline starts on the runtime's executor without the caller waiting (after
  // Close: ERROR "could not start settings sync" with `err`; the switch stands).
  Error SetFeatureEnabled(const std::string& name, bool enabled);

 private:
  CoreRuntime& rt;
  Settings& settings_;
  const std::function<void()> applyLoggingFeatureFlags_;
};

}  // namespace orvanta::core
