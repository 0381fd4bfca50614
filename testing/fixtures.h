// Fixtures shared by tests that talk to the fake service.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/metadata.h"
#include "fake_account.h"
#include "fake_state.h"
#include "utils/error.h"

namespace orvanta::fake {

// An account as the service would have made it, with the keys its wrapped fields seal, so a
// test can check what a login unlocks.
struct TestAccount {
  FakeAccount account;  // for FakeState::accounts
  std::string password;
  std::vector<uint8_t> encryptionKey;  // what DerivePreKeys makes of e-mail and password
  std::vector<uint8_t> mainKey;
  std::vector<uint8_t> indexKey;
  std::vector<uint8_t> defaultCollectionKey;
  std::vector<uint8_t> labelKey;
};

// What crypto::DerivePreKeys(email, password, iterations) makes, worked out ahead of time.
struct PrecomputedPreKeys {
  std::string_view email;
  std::string_view password;
  uint64_t iterations = 0;
  std::string_view encryptionKey;  // lower-case hex
  std::string_view authToken;      // lower-case hex
};

// The derivations of the tests' own accounts (the shared one and the share tests' friends), which
// MakeTestAccount takes instead of deriving: under the sanitizers one derivation takes seconds,
// and every test process that makes an account would pay them. A test checks each against
// crypto::DerivePreKeys.
std::span<const PrecomputedPreKeys> PrecomputedTestPreKeys();

// Derives the account's keys from e-mail and password (one password derivation: slow, share the
// result between tests; none for an account of PrecomputedTestPreKeys) and seals fresh main and
// default collection keys with them.
Result<TestAccount> MakeTestAccount(const std::string& email, const std::string& password,
                                    uint64_t iterations = 1'000'000);

// One account for the whole test binary, made on first use ("user@example.com", 1,000,000
// iterations). Thread-safe; aborts the test binary when it cannot be made.
const TestAccount& SharedTestAccount();

// The keys of an item that reached the service as an anonymous upload.
struct AnonymousUploadKeys {
  int64_t mediaId = 0;
  int64_t collectionId = 0;
  std::vector<uint8_t> mediaKey;       // fresh; seals the item's metadata
  std::vector<uint8_t> collectionKey;  // fresh; seals the media key in the membership
};

// Adds `media` to the account's items as an anonymous upload, as the service lists them under
// /api/v1/sync/media/anonymous-uploads: owned by the account and on the service (status 0 becomes
// 1), with no media key sealed with the default collection key, its metadata encoded and sealed
// with a fresh media key, and one membership in a new collection of the account (named
// "anonymous uploads") that holds the media key sealed with a fresh collection key, which the
// collection holds sealed with the account's index key. An id of 0 takes the next free one.
// Runs under the fake's state lock (FakeService::WithState). Errors: the codec's and the
// envelope's (empty encoded metadata cannot be sealed).
Result<AnonymousUploadKeys> AddAnonymousUpload(FakeState& state, const TestAccount& account, FakeMedia media,
                                               const api::MediaMetaData& metadata);

// The id and media key of an item added by AddSealedMedia.
struct SealedMediaKeys {
  int64_t mediaId = 0;
  std::vector<uint8_t> mediaKey;  // fresh; seals the item's metadata
};

// Adds `media` to the account's items as the client uploads them: owned by the account, on the
// service unless its status says otherwise (status 0 becomes 1), changed now (a new tick), its
// metadata encoded and sealed with a fresh media key, and that key sealed with the account's
// default collection key, as the media listing hands it out. An id of 0 takes the next free one.
// Runs under the fake's state lock (FakeService::WithState). Errors: the codec's and the
// envelope's (empty encoded metadata cannot be sealed).
Result<SealedMediaKeys> AddSealedMedia(FakeState& state, const TestAccount& account, FakeMedia media,
                                       const api::MediaMetaData& metadata);

// What the account's keys open of an item on the fake, so a test can check what reached it.
struct OpenedMedia {
  std::vector<uint8_t> mediaKey;
  api::MediaMetaData metadata;
};

// Opens the item's media key with the account's default collection key, and its metadata with
// that media key. Errors: "media <id> has no key sealed with the default collection key" (an
// anonymous upload not yet repaired), "cannot open the media key of <id>: <cause>", "cannot open
// the metadata of <id>: <cause>", "cannot decode the metadata of <id>: <cause>".
Result<OpenedMedia> OpenFakeMedia(const TestAccount& account, const FakeMedia& media);

}  // namespace orvanta::fake
