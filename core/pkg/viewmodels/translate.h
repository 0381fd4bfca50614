// How view models obtain the texts they show.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orvanta::viewmodels {

// A translation key in, the text of the selected language out; the core passes
// Translations::GetTranslation (i18n/translations.h), which returns the key itself for a key no
// table has. Called from any thread, sometimes with a view model's lock held: it must take no
// view model's lock.
using TranslateFunc = std::function<std::string(std::string_view key)>;

}  // namespace orvanta::viewmodels
