// The core's façade: settings, language, environment, account figures and state.
#include <string>

#include "account/service.h"
#include "core/core.h"
#include "db/repo.h"
#include "utils/measure_time.h"

namespace orvanta::core {

bool OrvantaCore::IsLoggedIn() {
  return guarded([this] {
    logger.Debug("called IsLoggedIn");
    return repo->IsLoggedIn(Context::Background());
  });
}

std::string OrvantaCore::GetLanguage() {
  return guarded([this] {
    logger.Debug("called GetLanguage");
    auto language = MeasureDurationV(logger, "GetLanguage", [this]() -> Result<std::string> {
      return accountService->GetLanguage(Context::Background());
    });
    return language ? *language : std::string();
  });
}

}  // namespace orvanta::core
