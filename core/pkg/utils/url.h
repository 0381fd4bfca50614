// Addresses as text, cut without parsing them.
#pragma once

#include <string>
#include <string_view>

namespace orvanta {

// The address up to its query or fragment: "https://h/p?x=1#f" -> "https://h/p". Error texts
// and logs show addresses so, which keeps a presigned address's signature out of them.
std::string AddressWithoutQuery(std::string_view url);

}  // namespace orvanta
