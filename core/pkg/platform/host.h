// Facts about the host that the desktop platform reads once at construction: where the user's
// data lives, the local zone's UTC offset, the user's locale and how many processors the process
// may use. Linux forms: $HOME, tm_gmtoff, LC_ALL/LC_MESSAGES/LANG and sched_getaffinity.
//
// The functions read the environment and the local zone as they are at the call; they are safe
// from any thread as long as nothing changes the environment meanwhile.
#pragma once

#include <string>
#include <string_view>

#include "utils/error.h"

namespace orvanta::platform {

// The culture name for English, given when the locale says nothing else.
inline constexpr std::string_view kEnglishCulture = "en-US";

// $HOME; "$HOME is not defined" when it is unset or empty.
Result<std::string> UserHomeDir();

// The data folder: "orvanta" inside the home folder.
Result<std::string> DefaultDataDirectory();

// The local zone's current UTC offset in seconds east (tm_gmtoff of the current time).
long LocalUTCOffsetSeconds();

// The culture name ("de-AT") of a POSIX locale name ("de_AT.UTF-8@euro"): language lower-case,
// region upper-case, codeset and modifier dropped. "C", "POSIX" (with or without a codeset),
// the empty text and names that are not a language with an optional region give English.
std::string CultureName(std::string_view posixLocale);

// The culture name of the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty
// (English when none is).
std::string LocaleFromEnvironment();

// How many processors this process may run on (its affinity mask), at least 1.
int AvailableProcessorCount();

}  // namespace orvanta::platform
