// How view models obtain the texts they show.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "utils/time.h"

namespace orvanta::viewmodels {

// A translation key in, the text of the selected language out; the core passes
// Translations::GetTranslation (i18n/translations.h), which returns the key itself for a key no
// table has. Called from any thread, sometimes with a view model's lock held: it must take no
// view model's lock.
using TranslateFunc = std::function<std::string(std::string_view key)>;

// A point in time in, its date as the selected language writes it out; the core passes
// Translations::FormatDate. The same rules as for TranslateFunc.
using FormatDateFunc = std::function<std::string(const Time& t)>;

}  // namespace orvanta::viewmodels
