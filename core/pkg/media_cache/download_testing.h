// Test support for the tests that fetch media from the fake service: one signed-in account whose
// items' files are stored sealed under one media key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/api.h"
#include "crypto/envelope.h"
#include "testing/fake_service.h"
#include "utils/bytes.h"
#include "utils/error.h"

namespace orvanta::media_cache::download_testing {

// The account that owns every item Upload adds.
inline constexpr int64_t kAccount = 4711;

// The key that seals every file Upload stores.
inline Bytes MediaKey() {
  Bytes k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(7 * i + 3);
  return k;
}

// n bytes that differ with the seed and do not repeat every 256 bytes.
inline Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 131 + seed + (i >> 9));
  return b;
}

inline std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The bytes sealed under the key, as the service stores a file.
inline std::string Sealed(const Bytes& plain, const Bytes& key = MediaKey()) {
  return Text(crypto::Encrypt(plain, key).value());
}

// Adds kAccount to the fake, starts it and points the client at it with a session of the account.
// Errors: the fake's when it cannot start.
inline Error SignIn(fake::FakeService& fake, api::ApiClient& client) {
  std::string session;
  fake.WithState([&](fake::FakeState& s) {
    fake::FakeAccount a;
    a.id = kAccount;
    a.email = "ada@example.com";
    s.accounts.Add(a);
    session = s.accounts.StartSession(kAccount);
  });
  if (Error err = fake.Start()) return err;
  client.SetBaseUrl(fake.BaseUrl());
  client.SetApiKey(session);
  return {};
}

// An item of kAccount on the service with its files sealed under MediaKey(): pictures (and video
// previews) under "<id>/<rep>", each video representation as segments "<id>/chunks/<rep>/<nnnn>"
// of segmentMillis each.
inline void Upload(fake::FakeService& fake, int64_t remoteID, const std::map<std::string, Bytes>& pictures,
                   const std::map<std::string, std::vector<Bytes>>& videos = {}, int64_t segmentMillis = 1000) {
  fake.WithState([&](fake::FakeState& s) {
    fake::FakeMedia m;
    m.id = remoteID;
    m.owner = kAccount;
    m.status = 1;
    for (const auto& [rep, plain] : pictures) {
      std::string key = fmt::format("{}/{}", remoteID, rep);
      s.storage.objects[key] = Sealed(plain);
      m.objects[key] = int64_t(s.storage.objects[key].size());
    }
    for (const auto& [rep, segs] : videos) {
      for (size_t i = 0; i < segs.size(); ++i) {
        std::string key = fmt::format("{}/chunks/{}/{:04}", remoteID, rep, i);
        s.storage.objects[key] = Sealed(segs[i]);
        m.chunks[rep].push_back({int64_t(s.storage.objects[key].size()), segmentMillis});
      }
    }
    s.media.Add(m);
  });
}

}  // namespace orvanta::media_cache::download_testing
