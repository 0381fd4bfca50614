// Protection of secret values at rest for the signed-in user.
//
// The library database may be copied off the machine; secret settings in it are sealed with a
// random per-user key that stays behind. KeyFileProtector keeps that key (32 random bytes) in a
// file of mode 0600 inside a folder of mode 0700, outside the data folder: by default
// "$XDG_CONFIG_HOME/orvanta/protection.key", else "~/.config/orvanta/protection.key". Values are
// sealed with the envelope of crypto/envelope.h (AES-256-GCM, a fresh nonce each time), so one
// value protects to a different result every time.
//
// What this does not do: any program running as the same user can read the key file, just as
// it can read the database.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace orvanta::crypto {

// Protects byte strings for the signed-in user and opens them again. Implementations are safe
// to use from any thread.
class DataProtector {
 public:
  virtual ~DataProtector() = default;
  // Seals data, the empty string included.
  virtual Result<std::vector<uint8_t>> Protect(std::span<const uint8_t> data) = 0;
  // Opens what Protect sealed. Fails for anything else: another key, an altered byte.
  virtual Result<std::vector<uint8_t>> Unprotect(std::span<const uint8_t> sealed) = 0;
};

// The key file in the user's configuration folder. Error: "cannot find the configuration
// folder: $HOME is not set" when neither $XDG_CONFIG_HOME (absolute) nor $HOME is set.
Result<std::string> DefaultProtectionKeyFile();

// A DataProtector over the key in keyFile. The key is read on first use and kept in memory.
// Protect makes the key when the file does not exist yet: its missing folders with 0700, then
// the file with 0600 through a temporary file that is linked into place without replacing, so
// that processes racing to make it all end up with the first one's key. Unprotect never makes a
// key. Errors name the key file and never carry a key or a value:
//   "open <keyFile>: No such file or directory" (Unprotect before any key was made),
//   "mkdir <folder>: <reason>", "open/write/sync/link <keyFile>: <reason>" (making it),
//   "invalid protection key file <keyFile>: N bytes" (a file that does not hold 32 bytes;
//   it is left as it is),
//   the envelope's errors ("message authentication failed", ...) from Unprotect.
class KeyFileProtector final : public DataProtector {
 public:
  explicit KeyFileProtector(std::string keyFile) : keyFile_(std::move(keyFile)) {}

  Result<std::vector<uint8_t>> Protect(std::span<const uint8_t> data) override;
  Result<std::vector<uint8_t>> Unprotect(std::span<const uint8_t> sealed) override;

  const std::string& KeyFile() const { return keyFile_; }

 private:
  Result<std::vector<uint8_t>> key(bool create);

  const std::string keyFile_;
  std::mutex mu_;
  std::vector<uint8_t> key_;  // empty until read
};

// The marker that starts every protected text. No clear secret starts with it: the secrets are
// Base64 or letters and digits, and this contains ':'.
inline constexpr std::string_view kProtectedTextMarker = "protected:v1:";

// The stored text of a value: kProtectedTextMarker followed by the padded standard Base64 of the
// sealed bytes. Fails with the protector's error.
Result<std::string> ProtectText(DataProtector& protector, std::string_view value);

// The value of a stored text. A text without the marker is a value stored before protection
// and comes back unchanged. A marked text that does not open (another key, an altered or
// truncated text, a missing key file) is an error: callers treat the value as absent. The error
// never carries the text or the value. Never throws.
Result<std::string> UnprotectText(DataProtector& protector, std::string_view stored);

}  // namespace orvanta::crypto
