// The search bar's texts: the built-in filters, the type word of a suggestion and the short
// excerpt of a suggestion's text around what the user typed. The search area's GetSearchFilter
// and GetSearchAutocomplete (search_area.h) build their records with these.
//
// Pure functions; safe from any thread (Translations locks itself).
#pragma once

#include <string>
#include <string_view>

#include "core/types.h"

namespace orvanta::i18n {
class Translations;
}

namespace orvanta::core {

// The eleven built-in filters in their fixed order, each caption looked up now:
//   on_this_day   "OnThisDay"     builtin:query_on_this_day
//   favorite      "Liked"         builtin:query_liked
//   photo         "Photos"        builtin:query_photos
//   video         "Videos"        builtin:videos
//   motion_photo  "MotionPhotos"  builtin:motion_photos
//   unsorted      "Unsorted"      builtin:unsorted
//   largest       "LargestFiles"  builtin:largest
//   hidden        "Hidden"        builtin:query_hidden
//   trash         "Trash"         builtin:query_trashed
//   uploaded      "Uploaded"      builtin:uploaded
//   not_uploaded  "NotUploaded"   builtin:not_uploaded
FilterList builtinSearchFilters(const i18n::Translations& translations);

// The type word of a suggestion type (the system's name): 0 "time", 1 "location", 2 "text",
// 3 "category", 4 "person"; every other type (keywords 6, cameras 7, persons 10) "".
std::string mapCompletionType(int type);

// The excerpt of a suggestion's text for the seed as typed (the system's name). A short text
// comes back unchanged: one without a line break of at most 20 bytes, or one of at most 20 code
// points, line breaks included. A longer one is searched for the seed with both lower-cased
// (Unicode, code point by code point) and given one leading blank each, so that the seed is
// found only where a word starts; the excerpt starts at the match's first code point (at 0
// without a match) and runs for up to 16 code points. Nothing is added. Bytes that are not
// UTF-8 count as one code point each and are kept.
std::string formatDescription(std::string_view seed, std::string_view text);

}  // namespace orvanta::core
