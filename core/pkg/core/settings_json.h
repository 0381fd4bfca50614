// JSON forms of the settings records the desktop front end gets: the backup choices under their
// field names, a flag row as "enabled" and "name".
#pragma once

#include <type_traits>

#include "api/json.h"
#include "core/feature_flags.h"
#include "core/settings.h"

namespace orvanta::core {

inline auto JsonFields(std::type_identity<UploadSettings>) {
  namespace json = api::json;
  return json::Record("UploadSettings", json::Field("BackupMode", &UploadSettings::BackupMode),
                      json::Field("Cellular", &UploadSettings::Cellular),
                      json::Field("Videos", &UploadSettings::Videos), json::Field("Camera", &UploadSettings::Camera),
                      json::Field("ShowMap", &UploadSettings::ShowMap));
}

inline auto JsonFields(std::type_identity<FeatureFlagState>) {
  namespace json = api::json;
  return json::Record("FeatureFlagState", json::Field("enabled", &FeatureFlagState::Enabled),
                      json::Field("name", &FeatureFlagState::Name));
}

}  // namespace orvanta::core
