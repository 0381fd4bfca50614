/*
 * Builds accounts and media items with real encryption for the fake service, and opens such items
 * again. MakeTestAccount creates the key chain: the encryption key wraps the main key, the index
 * key is derived from the main key, and it wraps the default collection key. The two Add functions
 * seal an item's metadata with a fresh media key and seal that key in turn, either with the
 * default collection key or through a new collection. They return the plain keys for tests to
 * compare. OpenFakeMedia walks the default collection path backwards.
 */
#include "fixtures.h"

#include <algorithm>
#include <span>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "api/metadata_codec.h"
#include "crypto/envelope.h"
#include "crypto/keys.h"
#include "utils/bytes_testing.h"

namespace orvanta::fake {
namespace {

std::string AsText(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// A view without a copy: the string must outlive the span and stay unchanged while it is in use.
std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Seals data under key as raw bytes for a record of the fake.
Result<std::string> Seal(std::span<const uint8_t> data, std::span<const uint8_t> key) {
  auto sealed = crypto::Encrypt(data, key);
  if (!sealed) return Fail(sealed.error());
  return AsText(*sealed);
}

}  // namespace

// The span points into static storage and stays valid for the whole run. The two hex values belong
// to the exact e-mail, password and iteration count beside them, so changing one of those inputs
// means working out both again.
std::span<const PrecomputedPreKeys> PrecomputedTestPreKeys() {
  static constexpr PrecomputedPreKeys known[] = {
      {"user@example.com", "correct horse battery staple", 1'000'000,
       "19f3740123a77e2169d0681bc3518836db22c0c9ef0c5ed83be899afecf6647d",
       "7d0e6d98b96622358daa710441c365408a257fbc68f8e52aca542a2829ff78d8"},
      {"receiver@example.com", "correct pony staple battery", 1'000'000,
       "3af0fc135db1ab12ee8ef7cdb17af65d6bd80fdd2621ef4ca72f08aeef066632",
       "6ab10b58b94e30ee50ec9a0532e8596c9e6305c3423247fc3f852abe8b789867"},
      {"friend@example.com", "another horse battery staple", 1'000'000,
       "176cdc77414ffb4173d2260c7289a6b9bebd6dd2ff26f8b638e4ba6045a96cb0",
       "faddd47511f92f560637ab0b9b11d04334b1c19d9313d44d3e23c14c2d9c87a9"},
  };
  return known;
}

Result<TestAccount> MakeTestAccount(const std::string& email, const std::string& password, uint64_t iterations) {
  std::vector<uint8_t> encryptionKey;
  std::vector<uint8_t> authToken;
  // All three inputs must match, since the derived keys depend on each. The shared account's
  // e-mail and password with 1,000 iterations, for instance, find no entry and are derived.
  auto known = std::ranges::find_if(PrecomputedTestPreKeys(), [&](const PrecomputedPreKeys& k) {
    return k.email == email && k.password == password && k.iterations == iterations;
  });
  // Each call returns a new span over the same static array, so an iterator from one can be
  // compared with the end of another.
  if (known != PrecomputedTestPreKeys().end()) {
    encryptionKey = bytes_testing::FromHex(known->encryptionKey);
    authToken = bytes_testing::FromHex(known->authToken);
  } else {
    auto pre = crypto::DerivePreKeys(email, password, iterations);
    if (!pre) return Fail(pre.error());
    encryptionKey = std::move(pre->EncryptionKey);
    authToken = std::move(pre->AuthToken);
  }
  TestAccount t;
  t.password = password;
  t.encryptionKey = encryptionKey;
  t.mainKey = crypto::NewKey();
  t.defaultCollectionKey = crypto::NewKey();
  // The label key hangs off the index key, which hangs off the main key, so unwrapping the main
  // key is enough to derive both. Neither is stored in the account record.
  auto index = crypto::Hkdf(t.mainKey, "indexKey", 32);
  if (!index) return Fail(index.error());
  t.indexKey = *index;
  auto label = crypto::Hkdf(t.indexKey, "searchLabelKey", 32);
  if (!label) return Fail(label.error());
  t.labelKey = *label;
  auto wrappedMain = crypto::Encrypt(t.mainKey, encryptionKey);
  if (!wrappedMain) return Fail(wrappedMain.error());
  auto wrappedCollection = crypto::Encrypt(t.defaultCollectionKey, t.indexKey);
  if (!wrappedCollection) return Fail(wrappedCollection.error());

  FakeAccount& a = t.account;
  // The ids are the same for every account made here. A test that puts two into one state must
  // give one of them another id, or the listings, which compare owner ids, would mix their
  // records.
  a.id = 7001;
  a.email = email;
  a.firstName = "Test";
  a.lastName = "User";
  a.kdfIterations = iterations;
  a.authToken = AsText(authToken);
  a.wrappedMainKey = AsText(*wrappedMain);
  a.defaultCollection = 7101;
  a.wrappedDefaultCollectionKey = AsText(*wrappedCollection);
  a.supportToken = "support-7001";
  // The shift is done in 64 bits because the result, 10,737,418,240, does not fit a 32-bit int.
  a.quota.storageAvailable = int64_t{10} << 30;
  return t;
}

const TestAccount& SharedTestAccount() {
  // The initializer of a function's static runs once even when several threads arrive together.
  // These arguments with the default iteration count match a precomputed entry, so no password
  // derivation is paid. The account is const and shared; a test that needs to vary it works on a
  // copy.
  static const TestAccount account = [] {
    auto made = MakeTestAccount("user@example.com", "correct horse battery staple");
    if (!made) throw std::runtime_error("cannot make the shared test account: " + made.error().Text());
    return *std::move(made);
  }();
  return account;
}

// The keys form a chain: the index key opens the collection key, that opens the media key, and
// that opens the metadata. The caller's owner, change time, sealed metadata and media key are
// overwritten.
Result<AnonymousUploadKeys> AddAnonymousUpload(FakeState& state, const TestAccount& account, FakeMedia media,
                                               const api::MediaMetaData& metadata) {
  AnonymousUploadKeys keys;
  keys.mediaKey = crypto::NewKey();
  keys.collectionKey = crypto::NewKey();
  auto encoded = api::MetadataCodec().Encode(metadata);
  if (!encoded) return Fail(encoded.error());
  auto cryMeta = Seal(*encoded, keys.mediaKey);
  auto membershipKey = Seal(keys.mediaKey, keys.collectionKey);
  auto collectionKey = Seal(keys.collectionKey, account.indexKey);
  const std::string name = "anonymous uploads";
  auto cryName = Seal(AsBytes(name), keys.collectionKey);
  // All encoding and sealing is checked before the first change to the state, so a failure leaves
  // no half-added collection or item and uses up no tick.
  for (const auto* sealed : {&cryMeta, &membershipKey, &collectionKey, &cryName}) {
    if (!*sealed) return Fail(sealed->error());
  }

  FakeCollection col;
  col.owner = account.account.id;
  col.updatedAt = state.sync.Tick();
  col.cryName = *cryName;
  col.cryKey = *collectionKey;
  keys.collectionId = state.collections.Add(std::move(col)).id;

  media.owner = account.account.id;
  // A nonzero status from the caller is kept, but the anonymous upload listing picks up only
  // status 1.
  if (media.status == 0) media.status = 1;
  media.updatedAt = state.sync.Tick();
  media.cryMeta = *cryMeta;
  // The listing recognizes an anonymous upload by this empty key, so a key the caller left in the
  // media must go.
  media.cryKey.clear();
  keys.mediaId = state.media.Add(std::move(media)).id;

  // The membership is the only holder of the sealed media key; without it the metadata could not
  // be opened from the state. Its tick comes after those of the collection and the media, so it is
  // the newest of the three changes.
  FakeMembership& m = state.collections.memberships.emplace_back();
  m.collectionId = keys.collectionId;
  m.mediaId = keys.mediaId;
  m.cryKey = *membershipKey;
  m.addedBy = account.account.id;
  m.updatedAt = state.sync.Tick();
  return keys;
}

// Unlike AddAnonymousUpload, this creates no collection and no membership: the media record itself
// holds the media key, sealed with the default collection key. Here too everything that can fail
// comes before the state is touched.
Result<SealedMediaKeys> AddSealedMedia(FakeState& state, const TestAccount& account, FakeMedia media,
                                       const api::MediaMetaData& metadata) {
  SealedMediaKeys keys;
  keys.mediaKey = crypto::NewKey();
  auto encoded = api::MetadataCodec().Encode(metadata);
  if (!encoded) return Fail(encoded.error());
  auto cryMeta = Seal(*encoded, keys.mediaKey);
  if (!cryMeta) return Fail(cryMeta.error());
  auto cryKey = Seal(keys.mediaKey, account.defaultCollectionKey);
  if (!cryKey) return Fail(cryKey.error());

  media.owner = account.account.id;
  if (media.status == 0) media.status = 1;
  media.updatedAt = state.sync.Tick();
  media.cryMeta = *cryMeta;
  media.cryKey = *cryKey;
  keys.mediaId = state.media.Add(std::move(media)).id;
  return keys;
}

// Reverses AddSealedMedia: media key first, then the metadata with it, then decoding. Owner and
// status are not checked, so an item sealed for another account shows up as a failure to open the
// media key.
Result<OpenedMedia> OpenFakeMedia(const TestAccount& account, const FakeMedia& media) {
  // Checked first so that an anonymous upload gets its own message instead of a decryption error.
  if (media.cryKey.empty()) return Fail(Errorf("media {} has no key sealed with the default collection key", media.id));
  OpenedMedia opened;
  auto key = crypto::Decrypt(AsBytes(media.cryKey), account.defaultCollectionKey);
  if (!key) return Fail(Wrap(key.error(), fmt::format("cannot open the media key of {}", media.id)));
  opened.mediaKey = std::move(*key);
  auto encoded = crypto::Decrypt(AsBytes(media.cryMeta), opened.mediaKey);
  if (!encoded) return Fail(Wrap(encoded.error(), fmt::format("cannot open the metadata of {}", media.id)));
  auto metadata = api::MetadataCodec().Decode(*encoded);
  if (!metadata) return Fail(Wrap(metadata.error(), fmt::format("cannot decode the metadata of {}", media.id)));
  opened.metadata = std::move(*metadata);
  return opened;
}

}  // namespace orvanta::fake
