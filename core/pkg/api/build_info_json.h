// JSON keys of the build description (utils/build.h): the field names with a lower-case first
// letter. The mapping lives here, above utils, so that utils needs no JSON library.
#pragma once

#include <type_traits>

#include "api/json.h"
#include "utils/build.h"

namespace orvanta {

// Found by argument-dependent lookup, so it sits in BuildInfo's namespace.
inline auto JsonFields(std::type_identity<BuildInfo>) {
  namespace json = api::json;
  return json::Record("BuildInfo", json::Field("commit", &BuildInfo::Commit),
                      json::Field("buildTime", &BuildInfo::BuildTime), json::Field("version", &BuildInfo::Version),
                      json::Field("toolchainVersion", &BuildInfo::ToolchainVersion),
                      json::Field("operatingSystem", &BuildInfo::OperatingSystem),
                      json::Field("architecture", &BuildInfo::Architecture));
}

}  // namespace orvanta
