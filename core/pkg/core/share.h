// Share links: the records of the share operations (core/share/share_area.h, whose source
// defines these functions too), the keys a share password gives, and the reading of a link.
//
// A share opens an album, or an ad-hoc selection of media, to whoever holds its link. The link is
// the address the service answers for the share, then "#", then the share password, unescaped:
// "https://host/share/5001#Zq8w...". The service never learns the password: it keeps an access
// key derived from it, and the album key sealed with the share index key derived from it.
//
// Keys of a password (getShareKeys): the base key is PBKDF2-HMAC-SHA-512 over the password's
// bytes with kShareSalt and the iteration count the service answers (32 bytes; it never leaves
// the call); the access key is Hkdf(base, "authToken", 32) and proves knowledge of the password;
// the share index key is Hkdf(base, "indexKey", 32) and seals the album key for the share.
//
// Secrets: a share password, a link's "#" part and an access key never reach a log line or an
// error text. Records here are plain values; `Password`, `Link` and `QRCode` carry the password.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/id.h"
#include "utils/error.h"

namespace orvanta::core {

// The fixed salt of every share password's key derivation. Whoever opens a link derives its keys
// again, so creator and receiver must use the same salt: this client's shares open between
// clients of this project. A link made by another client of the service opens only when that
// client derives with these bytes (the SHA-256 of "orvanta share password salt").
inline constexpr std::array<uint8_t, 32> kShareSalt = {
    0xaf, 0x78, 0x22, 0xf5, 0xc8, 0x10, 0x6f, 0x9d, 0x91, 0x2d, 0x30, 0xc7, 0x17, 0xd2, 0xbf, 0x7c,
    0xdb, 0xf3, 0x23, 0xc5, 0x0d, 0x7f, 0xe8, 0xf5, 0x48, 0x0a, 0x81, 0x63, 0x0b, 0xf9, 0x82, 0xf9,
};

// The lowest iteration count a share key derivation accepts.
inline constexpr uint64_t kMinShareIterations = 1'000'000;

// Input of an ad-hoc share. The creation writes a generated `Password` and `Name` back into the
// caller's record, so a repeated call with the record reuses them.
struct ShareParameters {
  std::string Password;       // empty: a fresh 30-character text secret
  std::string Name;           // empty: "Share " and the local date and time, "Share 2024-05-01 09:30:00"
  int64_t ValidMinutes = 0;   // the share ends this many minutes after its creation
  std::string IDList;         // local media ids in decimal, separated by ","
  bool AllowUploads = false;  // receivers may add media (permission 1) or only look (0)
};

// Input of an album share; `Password` as above.
struct ShareCollectionParameters {
  std::string Password;
  int64_t ValidMinutes = 0;
  int64_t CollectionId = 0;  // the album's local id
  bool AllowUploads = false;
};

// A created share.
struct ShareResult {
  std::string RemoteID;         // the share's service id in decimal
  std::string Link;             // the service's link, "#" and the password
  std::string LinkDisplay;      // the service link's host and path, no scheme, query or "#" part
  std::vector<uint8_t> QRCode;  // JPEG of Link's QR code (core/qr_code.h)
};

struct shareKeys {
  std::vector<uint8_t> AccessKey;
  std::vector<uint8_t> IndexKey;
};

// The keys of a share password (see above). A count below kMinShareIterations throws
// std::invalid_argument("invalid iteration count") before anything is derived; a failing
// derivation throws std::runtime_error with its text (neither text holds the password).
shareKeys getShareKeys(std::string_view password, uint64_t iterations);

struct shareURLParts {
  api::ID ShareId;       // the last segment of the link's path as an unsigned decimal; 0 when none
  std::string Password;  // the percent-decoded fragment
};

// Reads a share link, checked in this order:
//   - a link that does not parse as a URL: `parse "<link without its "#" part>": <fault>`, the
//     fault one of "invalid control character in URL", "missing protocol scheme", "invalid
//     URL escape in path", "invalid URL escape in fragment", "invalid port after host" (a
//     fault in the fragment is not quoted);
//   - a path without "/": "invalid URL structure, could not find shareId";
//   - an empty fragment: "password not found in URL".
// A path ending in "/" gives the id 0.
Result<shareURLParts> ExtractURLParts(std::string_view link);

// The link without its "#" part: what logs and errors may show of a share link.
std::string linkWithoutFragment(std::string_view link);

// The host (with its port) and path of an address as ExtractURLParts parses it, for LinkDisplay;
// the parse error as there.
Result<std::string> linkDisplay(std::string_view link);

}  // namespace orvanta::core
