/*
 * Signs storage addresses and serves uploads and downloads on them. For a PUT, a plan made from
 * the state first says whether to keep the bytes and whether to stall; the handler then judges the
 * body that was read and stores it. A key's content lives either in objects, with its bytes, or in
 * digests, with only size and hash, and the lookups consult both. An upload is accepted only for a
 * key and size already announced in the media state.
 */
#include <openssl/evp.h>
#include <xxhash.h>

#include <charconv>
#include <random>

#include <fmt/format.h>

#include "fake_media.h"
#include "fake_routes.h"

namespace orvanta::fake {

// The secret is drawn afresh for each area, so an address signed by one fake does not verify on
// another.
StorageArea::StorageArea() {
  std::random_device rd;
  secret_ = fmt::format("{:08x}{:08x}{:08x}{:08x}", rd(), rd(), rd(), rd());
}

namespace {
// Hex SHA-256 of the secret, method and key: the signature of one presigned address.
std::string Sign(std::string_view secret, std::string_view method, std::string_view key) {
  // The method is part of the signed text, so an address made for PUT is refused for GET.
  std::string text = fmt::format("{}\n{}\n{}", secret, method, key);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}
}  // namespace

// Gives a path relative to the service's base address; the key goes in as it is, slashes included,
// e.g. "/storage/1000/orig?X-Expires=900&X-Signature=...".
std::string StorageArea::PresignedPath(std::string_view method, std::string_view key) const {
  return fmt::format("/storage/{}?X-Expires=900&X-Signature={}", key, Sign(secret_, method, key));
}

// Recomputes the signature instead of remembering issued addresses, so one address can be used
// repeatedly.
bool StorageArea::Verify(std::string_view method, std::string_view key, std::string_view signature) const {
  return signature == Sign(secret_, method, key);
}

bool StorageArea::Contains(const std::string& key) const { return objects.contains(key) || digests.contains(key); }

// Both branches give the XXH3 of the whole content, so callers need not know whether the bytes
// were kept.
std::optional<uint64_t> StorageArea::Checksum(const std::string& key) const {
  if (auto it = objects.find(key); it != objects.end()) return XXH3_64bits(it->second.data(), it->second.size());
  if (auto it = digests.find(key); it != digests.end()) return it->second.xxh3;
  return std::nullopt;
}

void StorageArea::Erase(const std::string& key) {
  objects.erase(key);
  digests.erase(key);
}

std::optional<StorageStall> StorageArea::TakeStall(const std::string& key) {
  for (StorageStall& stall : stalls) {
    if (!stall.key.empty() && stall.key != key) continue;
    // Counts each matching request, applied or not. With skip 1 and times 1, n = 0 passes, n = 1
    // stalls and n = 2 passes. Once a stall applies, the ones after it in the list do not count
    // that request.
    int n = stall.seen++;
    if (n < stall.skip || (stall.times >= 0 && n >= stall.skip + stall.times)) continue;
    return stall;
  }
  return std::nullopt;
}

namespace {

// The size announced for a storage key ("<id>/..."), or nothing.
std::optional<int64_t> AnnouncedSize(FakeState& state, const std::string& key) {
  int64_t id = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
  // The end is tested before it is read, since a key of digits alone leaves nothing to look at.
  // For "1000/orig" parsing stops at the slash with id 1000; a number too large for the type gives
  // an error and so no size.
  if (ec != std::errc() || end == key.data() + key.size() || *end != '/') return std::nullopt;
  auto m = state.media.media.find(id);
  if (m == state.media.media.end()) return std::nullopt;
  auto o = m->second.objects.find(key);
  if (o == m->second.objects.end()) return std::nullopt;
  return o->second;
}

Reply Put(Call& c, const StreamedBody& body) {
  const std::string key = c.Match(1);
  const auto& req = c.request;
  auto& storage = c.state.storage;
  if (!storage.Verify("PUT", key, req.get_param_value("X-Signature"))) {
    return ErrorReply(403, "signature does not match");
  }
  if (!req.has_header("Content-Length")) return ErrorReply(411, "length required");
  // Compared as text with the bytes actually read.
  if (req.get_header_value("Content-Length") != std::to_string(body.size)) {
    return ErrorReply(400, "content length does not match the body");
  }
  auto size = AnnouncedSize(c.state, key);
  if (!size) return ErrorReply(403, "no upload announced for this key");
  if (*size != body.size) return ErrorReply(400, "size differs from the announced size");
  // The header must be lowercase hex without leading zeros, as the format writes it; a padded
  // value would not match.
  if (req.has_header("X-Checksum-XXH3") && req.get_header_value("X-Checksum-XXH3") != fmt::format("{:x}", body.xxh3)) {
    return ErrorReply(400, "checksum mismatch");
  }
  // Clears both maps first, so a key stored again after keepBytes changed is never in both; a
  // leftover digest would make downloads answer 410.
  storage.Erase(key);
  if (body.kept) {
    storage.objects[key] = body.bytes;
  } else {
    storage.digests[key] = {body.size, body.xxh3};
  }
  return EmptyReply(200);
}

}  // namespace

Reply StoredObject(const StorageArea& storage, const std::string& key) {
  // Tells a key whose bytes were dropped (410) from one never stored (404).
  if (storage.digests.contains(key)) return ErrorReply(410, "kept without its bytes");
  auto it = storage.objects.find(key);
  if (it == storage.objects.end()) return ErrorReply(404, "no such key");
  Reply r;
  r.body = it->second;
  r.contentType = "application/octet-stream";
  return r;
}

void AddStorageRoutes(Router& r) {
  r.StreamedPut(
      "/storage/(.+)",
      [](const httplib::Request& req, FakeState& s) {
        StreamPlan plan{.keepBytes = s.storage.keepBytes};
        // Runs before the signature is checked, so a PUT that is later refused also uses up a
        // stall's skip and times.
        if (auto stall = s.storage.TakeStall(req.matches[1].str())) {
          plan.stallAfter = stall->after;
          plan.hold = stall->hold;
        }
        return plan;
      },
      Put);
  r.Public("GET", "/storage/(.+)", [](Call& c) {
    const std::string key = c.Match(1);
    if (!c.state.storage.Verify("GET", key, c.request.get_param_value("X-Signature"))) {
      return ErrorReply(403, "signature does not match");
    }
    return StoredObject(c.state.storage, key);
  });
}

}  // namespace orvanta::fake
