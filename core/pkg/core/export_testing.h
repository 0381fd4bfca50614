// Test and benchmark support for the export: the account's media on the fake service with their
// originals (and live videos) sealed in its storage, and albums that hold them, as another client
// of the account would have made them. Every function runs under the fake's state lock
// (FakeService::WithState).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api/metadata.h"
#include "crypto/envelope.h"
#include "crypto/keys.h"
#include "testing/fake_state.h"
#include "testing/fixtures.h"
#include "utils/bytes.h"
#include "utils/error.h"

namespace orvanta::core::export_testing {

// A medium on the fake: its service id, its key and the plain bytes of its files.
struct RemoteMedium {
  int64_t id = 0;
  Bytes key;
  std::string fileName;
  std::string original;
  std::optional<std::string> liveVideo;
};

// What to add.
struct MediumToAdd {
  std::string fileName;
  std::string original;
  int32_t type = 0;                      // 0 photo, 1 video, 2 live photo
  int64_t format = 0;                    // with type 2: 0 keeps the video apart ("live_orig")
  int32_t status = 1;                    // 1 on the service, 2 in the trash
  std::optional<std::string> liveVideo;  // stored as "live_orig"
  bool storeOriginal = true;             // false: the service has no "orig" to hand out
  uint32_t fileSize = 0;                 // the metadata's file size (0: the original's size)
};

inline std::string sealText(std::string_view plain, std::span<const uint8_t> key) {
  auto sealed = crypto::Encrypt(std::span(reinterpret_cast<const uint8_t*>(plain.data()), plain.size()), key);
  if (!sealed) return {};
  return std::string(sealed->begin(), sealed->end());
}

// Adds the medium with its files sealed under a fresh media key.
inline Result<RemoteMedium> AddMedium(fake::FakeState& s, const fake::TestAccount& account, const MediumToAdd& medium) {
  api::MediaMetaData md;
  md.Name = medium.fileName;
  md.MediaType = api::MediaType(medium.type);
  md.FileSize = medium.fileSize ? medium.fileSize : uint32_t(medium.original.size());
  md.Width = 64;
  md.Height = 48;
  fake::FakeMedia item;
  item.type = medium.type;
  item.format = medium.format;
  item.status = medium.status;
  auto keys = fake::AddSealedMedia(s, account, item, md);
  if (!keys) return Fail(keys.error());
  RemoteMedium m{.id = keys->mediaId,
                 .key = Bytes(keys->mediaKey.begin(), keys->mediaKey.end()),
                 .fileName = medium.fileName,
                 .original = medium.original,
                 .liveVideo = medium.liveVideo};
  auto store = [&](const std::string& rep, const std::string& plain) {
    const std::string key = fmt::format("{}/{}", m.id, rep);
    s.storage.objects[key] = sealText(plain, m.key);
    s.media.media.at(m.id).objects[key] = int64_t(s.storage.objects[key].size());
  };
  if (medium.storeOriginal) store("orig", medium.original);
  if (medium.liveVideo) store("live_orig", *medium.liveVideo);
  return m;
}

// An album of the account named name (folder levels joined by "|||") holding the media.
inline int64_t AddAlbum(fake::FakeState& s, const fake::TestAccount& account, const std::string& name,
                        const std::vector<RemoteMedium>& media) {
  const Bytes key = crypto::NewKey();
  fake::FakeCollection c;
  c.owner = account.account.id;
  c.updatedAt = s.sync.Tick();
  c.cryKey = sealText(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), account.indexKey);
  c.cryName = sealText(name, key);
  const int64_t id = s.collections.Add(c).id;
  for (const RemoteMedium& m : media) {
    fake::FakeMembership member;
    member.collectionId = id;
    member.mediaId = m.id;
    member.cryKey = sealText(std::string_view(reinterpret_cast<const char*>(m.key.data()), m.key.size()), key);
    member.addedBy = account.account.id;
    member.updatedAt = s.sync.Tick();
    s.collections.memberships.push_back(member);
  }
  return id;
}

}  // namespace orvanta::core::export_testing
