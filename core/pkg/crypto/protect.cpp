/*
 * Seals secret values with a per-user key file and turns them into marked text and back.
 * ProtectText calls Protect and encodes the result; UnprotectText reverses this and passes
 * unmarked text through. Both directions get the key from KeyFileProtector::key, which caches it
 * under a mutex, and only Protect lets it create the file. Clear values and key copies are held by
 * cleansed guards that wipe them on each way out.
 */
#include "crypto/protect.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "crypto/envelope.h"
#include "crypto/keys.h"
#include "utils/fs.h"

namespace orvanta::crypto {

namespace {

constexpr std::string_view kKeyFileName = "protection.key";
// First byte of every sealed plaintext: lets the empty value be sealed (the envelope refuses
// empty data) and leaves room for another layout later.
constexpr uint8_t kFormat = 1;

std::string folderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// True when nothing is at path, also when a folder on the way is missing or a file.
bool missing(const std::string& path) {
  // lstat does not follow a link, so a dangling symbolic link counts as present and no key is made
  // in its place.
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// Clears a buffer that held a clear value before it is freed.
struct cleansed {
  // Declare the guard after its vector: destruction runs in reverse, so the wipe happens while the
  // storage still exists. It reaches only the storage the vector holds at the end, not blocks
  // given up by earlier growth.
  std::vector<uint8_t>& v;
  ~cleansed() {
    if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  }
};

std::string encodeBase64(std::span<const uint8_t> data) {
  // The extra byte is for the zero EVP_EncodeBlock writes after the text; its result leaves that
  // out. Four bytes take 8 characters and 9 bytes of room.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), int(data.size()));
  out.resize(size_t(n));
  return out;
}

bool isBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Padded standard Base64 in its one canonical form, or nothing.
std::optional<std::vector<uint8_t>> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') pad++;
  // EVP_DecodeBlock tolerates white space around the text, so characters are checked here first.
  // This also refuses '=' anywhere but in the last two places.
  for (size_t i = 0; i + pad < text.size(); i++) {
    if (!isBase64Char(text[i])) return std::nullopt;
  }
  std::vector<uint8_t> out(text.size() / 4 * 3);
  if (!text.empty()) {
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    // The decoder counts padding as zero bytes: "QQ==" returns 3, and taking off pad = 2 leaves
    // the single byte 'A'. "QR==" decodes to the same byte but encodes back as "QQ==", so the
    // comparison below refuses it.
    if (n < 0 || size_t(n) < pad) return std::nullopt;
    out.resize(size_t(n) - pad);
  }
  // Refuses texts whose unused bits are set, so that one sealed value has one text.
  if (encodeBase64(out) != text) return std::nullopt;
  return out;
}

}  // namespace

Result<std::string> DefaultProtectionKeyFile() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored and $HOME is used instead.
  if (config != nullptr && config[0] == '/') return fmt::format("{}/orvanta/{}", config, kKeyFileName);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return Fail(Error("cannot find the configuration folder: $HOME is not set"));
  return fmt::format("{}/.config/orvanta/{}", home, kKeyFileName);
}

Result<std::vector<uint8_t>> KeyFileProtector::key(bool create) {
  std::lock_guard lock(mu_);
  // Returns a copy, which the caller must wipe. The lock is held through the file work below, so
  // threads sharing this object read or make the key once.
  if (!key_.empty()) return key_;
  // Caches the key only if its length is right, so after a bad file the next call reads again. The
  // string is wiped as soon as it is copied.
  auto take = [&](std::string bytes) -> Result<std::vector<uint8_t>> {
    std::vector<uint8_t> k(bytes.begin(), bytes.end());
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (k.size() != kKeySize) return Fail(Errorf("invalid protection key file {}: {} bytes", keyFile_, k.size()));
    key_ = std::move(k);
    return key_;
  };
  Result<std::string> read = ReadFile(keyFile_);
  if (read) return take(std::move(*read));
  // A new key could not open anything sealed earlier, so Unprotect gets the read error instead.
  if (!create) return Fail(read.error());
  if (!missing(keyFile_)) {
    // Made by another process between the read and the check, or unreadable: read once more.
    read = ReadFile(keyFile_);
    if (!read) return Fail(read.error());
    return take(std::move(*read));
  }

  auto failed = [&](const Error& cause) {
    return Fail(WrapAs(cause, fmt::format("cannot create protection key {}: {}", keyFile_, cause.Text())));
  };
  if (Error err = MakeFolders(folderOf(keyFile_), 0700)) return failed(err);
  std::vector<uint8_t> fresh = NewKey();
  Result<bool> made =
      CreateFileAtomic(keyFile_, std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()), 0600);
  if (!made) {
    OPENSSL_cleanse(fresh.data(), fresh.size());
    return failed(made.error());
  }
  // The fresh key is cached only once its file is in place; otherwise values could be sealed with
  // a key that is lost at exit. False means the file already existed and this key must be dropped.
  if (*made) {
    key_ = std::move(fresh);
    return key_;
  }
  // Another process made it first: use its key.
  OPENSSL_cleanse(fresh.data(), fresh.size());
  read = ReadFile(keyFile_);
  if (!read) return Fail(read.error());
  return take(std::move(*read));
}

Result<std::vector<uint8_t>> KeyFileProtector::Protect(std::span<const uint8_t> data) {
  Result<std::vector<uint8_t>> k = key(true);
  if (!k) return Fail(k.error());
  cleansed keyGuard{*k};
  std::vector<uint8_t> plain;
  cleansed plainGuard{plain};
  // Reserving the full size keeps the inserts from reallocating, which would free a block of clear
  // data before the guard could wipe it.
  plain.reserve(data.size() + 1);
  plain.push_back(kFormat);
  plain.insert(plain.end(), data.begin(), data.end());
  return Encrypt(plain, *k);
}

Result<std::vector<uint8_t>> KeyFileProtector::Unprotect(std::span<const uint8_t> sealed) {
  Result<std::vector<uint8_t>> k = key(false);
  if (!k) return Fail(k.error());
  cleansed keyGuard{*k};
  Result<std::vector<uint8_t>> plain = Decrypt(sealed, *k);
  if (!plain) return Fail(plain.error());
  cleansed plainGuard{*plain};
  // The emptiness test must come first, as it protects the access to byte 0. A plaintext of just
  // the format byte opens as the empty value.
  if (plain->empty() || (*plain)[0] != kFormat) return Fail(Error("unknown protected value format"));
  return std::vector<uint8_t>(plain->begin() + 1, plain->end());
}

Result<std::string> ProtectText(DataProtector& protector, std::string_view value) {
  Result<std::vector<uint8_t>> sealed =
      protector.Protect(std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
  if (!sealed) return Fail(sealed.error());
  return std::string(kProtectedTextMarker) + encodeBase64(*sealed);
}

Result<std::string> UnprotectText(DataProtector& protector, std::string_view stored) {
  if (!stored.starts_with(kProtectedTextMarker)) return std::string(stored);
  // Exceptions thrown while decoding or opening become an error result, because callers expect no
  // throw.
  try {
    std::optional<std::vector<uint8_t>> sealed = decodeBase64(stored.substr(kProtectedTextMarker.size()));
    if (!sealed) return Fail(Error("protected value is not valid base64"));
    Result<std::vector<uint8_t>> plain = protector.Unprotect(*sealed);
    if (!plain) return Fail(Wrap(plain.error(), "cannot open protected value"));
    // The returned string is built before the guard wipes plain; wiping that string is left to the
    // caller.
    cleansed guard{*plain};
    return std::string(plain->begin(), plain->end());
  } catch (...) {
    return Fail(PanicError(CurrentExceptionText()));
  }
}

}  // namespace orvanta::crypto
