/*
 * Cuts an address at its first "?" or "#"; with neither, npos keeps it whole.
 */
#include "utils/url.h"

namespace orvanta {

std::string AddressWithoutQuery(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

}  // namespace orvanta
