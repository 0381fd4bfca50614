/*
 * Checks that media planted in the fake service match what its HTTP routes list and what the
 * shared test account's keys can open. The fixture registers the account and a session, then each
 * of its tests adds media, either through WithState or the real API client, and decrypts what
 * comes back. OpenFakeMedia is exercised on a planted upload before and after its key is
 * re-sealed, and on a photo created by a client request. A separate suite, which needs no fake,
 * recomputes the ready-made key derivations and unlocks the accounts made from them.
 */
#include "fixtures.h"

#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/api.h"
#include "api/metadata_codec.h"
#include "crypto/envelope.h"
#include "crypto/keys.h"
#include "fake_routes.h"
#include "fake_service.h"
#include "utils/bytes_testing.h"
#include "utils/error_testing.h"
#include "utils/slog_testing.h"

namespace orvanta::fake {
namespace {

using Key = std::vector<uint8_t>;

// Text that does not decode yields an empty vector instead of a failure here, so callers must
// check the Decrypt that uses the result. A JSON value that is not a string makes get throw.
Key FromBase64Text(const nlohmann::json& value) {
  auto bytes = FromBase64(value.get<std::string>());
  return bytes ? Key(bytes->begin(), bytes->end()) : Key();
}

// The shared account, logged in on the fake.
class FixturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The account and its session are in place before the fake starts, so the first request
    // already finds them.
    fake.WithState([&](FakeState& s) {
      s.accounts.Add(account.account);
      session = s.accounts.StartSession(account.account.id);
    });
    ASSERT_FALSE(fake.Start());
  }

  // The body of an authenticated GET, parsed.
  nlohmann::json GetJson(const std::string& path) {
    // The session started in SetUp serves as the API key; a null res means that no HTTP answer
    // arrived.
    auto res = httplib::Client("127.0.0.1", fake.Port()).Get(path, {{"X-API-KEY", session}});
    if (!res || res->status != 200) {
      // ADD_FAILURE records the failure and lets the function go on to return a value, which a
      // fatal ASSERT macro cannot do in a non-void function. Status 0 in the message stands for no
      // answer at all.
      ADD_FAILURE() << path << ": " << (res ? res->status : 0);
      // This is a JSON null, whose "result" has size 0 and counts as empty. A caller expecting an
      // empty list would pass on it, so the failure recorded above is what fails the test.
      return {};
    }
    return nlohmann::json::parse(res->body);
  }

  static api::MediaMetaData Metadata(const std::string& name) {
    api::MediaMetaData md;
    md.Name = name;
    md.Width = 4032;
    md.Height = 3024;
    md.Timestamp = Time::Date(2024, 6, 1, 12, 30, 0, 0, 7200);
    // Both values are exact in binary (48 + 1/4 and 16 + 3/8), so ExpectSameMetadata can compare
    // them with EXPECT_EQ and no tolerance after encoding and decoding.
    md.GpsCoords = api::GpsCoordinates{48.25, 16.375};
    return md;
  }

  static void ExpectSameMetadata(const api::MediaMetaData& got, const api::MediaMetaData& want) {
    EXPECT_EQ(got.Name, want.Name);
    EXPECT_EQ(got.Width, want.Width);
    EXPECT_EQ(got.Height, want.Height);
    EXPECT_TRUE(got.Timestamp.Equal(want.Timestamp)) << got.Timestamp.RFC3339();
    // Guards the dereferences of got below. It leaves only this helper, not the calling test, and
    // want is not checked, so want must carry coordinates as Metadata's result does.
    ASSERT_TRUE(got.GpsCoords.has_value());
    EXPECT_EQ(got.GpsCoords->Latitude, want.GpsCoords->Latitude);
    EXPECT_EQ(got.GpsCoords->Longitude, want.GpsCoords->Longitude);
  }

  const TestAccount& account = SharedTestAccount();
  // GoogleTest constructs a new fixture object for each test, so media added by one test are not
  // listed in another.
  FakeService fake;
  std::string session;
};

// Follows one upload through its whole life: planted, listed as anonymous, opened through its own
// collection key, then re-sealed so that the default collection key opens it.
TEST_F(FixturesTest, AnAnonymousUploadIsListedAndUnwrapsWithTheAccountsKeys) {
  const api::MediaMetaData md = Metadata("IMG_0001.HEIC");
  auto keys = fake.WithState([&](FakeState& s) {
    FakeMedia m;
    m.type = 0;
    m.timestamp = md.Timestamp.UnixMilli();
    return AddAnonymousUpload(s, account, m, md);
  });
  ASSERT_OK(keys);

  nlohmann::json listed = GetJson("/api/v1/sync/media/anonymous-uploads")["result"];
  ASSERT_EQ(listed.size(), 1u) << listed;
  const nlohmann::json& entry = listed[0];
  // Ids appear in the JSON as decimal text, hence the comparison with to_string.
  EXPECT_EQ(entry["i"], std::to_string(keys->mediaId));
  EXPECT_EQ(entry["ci"], std::to_string(keys->collectionId));
  // The keys form a chain: the account's index key opens the collection key, and that one opens
  // the media key. Each step is asserted before its result is dereferenced by the next.
  auto collectionKey = crypto::Decrypt(FromBase64Text(entry["ck"]), account.indexKey);
  ASSERT_OK(collectionKey);
  EXPECT_EQ(*collectionKey, keys->collectionKey);
  auto mediaKey = crypto::Decrypt(FromBase64Text(entry["k"]), *collectionKey);
  ASSERT_OK(mediaKey);
  EXPECT_EQ(*mediaKey, keys->mediaKey);

  // The item and its collection are the account's and listed as such.
  nlohmann::json media = GetJson("/api/v1/sync/media?count=10")["result"];
  ASSERT_EQ(media.size(), 1u);
  EXPECT_EQ(media[0]["s"], 1);
  EXPECT_EQ(media[0]["k"], "");
  nlohmann::json collections = GetJson("/api/v1/sync/collection?count=10")["result"];
  ASSERT_EQ(collections.size(), 1u);
  auto name = crypto::Decrypt(FromBase64Text(collections[0]["n"]), keys->collectionKey);
  ASSERT_OK(name);
  EXPECT_EQ(std::string(name->begin(), name->end()), "anonymous uploads");

  // Not open with the default collection key until it is sealed with it, as the repair does.
  const FakeMedia item = fake.WithState([&](FakeState& s) { return s.media.media.at(keys->mediaId); });
  auto closed = OpenFakeMedia(account, item);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(),
            fmt::format("media {} has no key sealed with the default collection key", keys->mediaId));
  // The repair seals the media key recovered from the listing, not the one the fixture returned,
  // so it uses only what a client could have obtained.
  auto repaired = crypto::Encrypt(*mediaKey, account.defaultCollectionKey);
  ASSERT_OK(repaired);
  // The body is an array holding one object with mediaId and cryKey.
  auto res = httplib::Client("127.0.0.1", fake.Port())
                 .Post("/api/v1/media/default-key", {{"X-API-KEY", session}},
                       nlohmann::json::array({{{"mediaId", std::to_string(keys->mediaId)},
                                               {"cryKey", Base64(std::string(repaired->begin(), repaired->end()))}}})
                           .dump(),
                       "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 204);
  EXPECT_TRUE(GetJson("/api/v1/sync/media/anonymous-uploads")["result"].empty());
  // The item is fetched again because the earlier copy predates the repair.
  auto opened = OpenFakeMedia(account, fake.WithState([&](FakeState& s) { return s.media.media.at(keys->mediaId); }));
  ASSERT_OK(opened);
  EXPECT_EQ(opened->mediaKey, keys->mediaKey);
  ExpectSameMetadata(opened->metadata, md);
}

// Here the chain is one step shorter than for an anonymous upload: the default collection key
// opens "k" directly, and the media key then opens the metadata in "m". The version and liked
// values set below must come back in "v" and "li".
TEST_F(FixturesTest, SealedMediaAreListedWithAKeyTheDefaultCollectionKeyOpens) {
  const api::MediaMetaData md = Metadata("IMG_0002.JPG");
  auto keys = fake.WithState([&](FakeState& s) {
    FakeMedia m;
    m.version = 4;
    m.liked = true;
    return AddSealedMedia(s, account, m, md);
  });
  ASSERT_OK(keys);

  nlohmann::json listed = GetJson("/api/v1/sync/media?count=10")["result"];
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["i"], std::to_string(keys->mediaId));
  EXPECT_EQ(listed[0]["s"], 1);
  EXPECT_EQ(listed[0]["v"], 4);
  EXPECT_EQ(listed[0]["li"], true);
  EXPECT_EQ(listed[0]["by"], std::to_string(account.account.id));
  auto mediaKey = crypto::Decrypt(FromBase64Text(listed[0]["k"]), account.defaultCollectionKey);
  ASSERT_OK(mediaKey);
  EXPECT_EQ(*mediaKey, keys->mediaKey);
  auto encoded = crypto::Decrypt(FromBase64Text(listed[0]["m"]), keys->mediaKey);
  ASSERT_OK(encoded);
  auto decoded = api::MetadataCodec().Decode(*encoded);
  ASSERT_OK(decoded);
  ExpectSameMetadata(*decoded, md);
  // Not an anonymous upload: nothing to repair.
  EXPECT_TRUE(GetJson("/api/v1/sync/media/anonymous-uploads")["result"].empty());
}

TEST_F(FixturesTest, OpenFakeMediaOpensWhatAPhotoCreationStored) {
  slog_testing::Capture log;
  api::ApiClient client{std::make_shared<api::RestClient>(fake.BaseUrl(), "orvanta/test", log.logger)};
  client.SetApiKey(session);
  Context ctx;

  const api::MediaMetaData md = Metadata("IMG_0002.JPG");
  // The test picks the media key itself, so it can later compare what OpenFakeMedia recovers with
  // a value that never passed through the fixtures.
  const Key mediaKey = crypto::NewKey();
  auto encoded = api::MetadataCodec().Encode(md);
  ASSERT_OK(encoded);
  // The metadata are sealed with the media key, and the media key with the default collection key;
  // OpenFakeMedia has to undo both layers in the opposite order.
  auto cryMeta = crypto::Encrypt(*encoded, mediaKey);
  auto cryKey = crypto::Encrypt(mediaKey, account.defaultCollectionKey);
  ASSERT_OK(cryMeta);
  ASSERT_OK(cryKey);
  api::CreateMediaRequest req;
  req.CollectionId = api::ID(account.account.defaultCollection);
  req.CryMeta = *cryMeta;
  req.CryKey = *cryKey;
  req.UploadSizes = {{"orig", 128}};
  req.AspectRatio = md.AspectRatio();
  req.Timestamp = md.Timestamp;
  auto created = client.CreatePhotoMediaRequest(ctx, req);
  ASSERT_OK(created);
  ASSERT_EQ(created->Status, 200);

  // at throws if the fake stored nothing under the id that the client was given.
  const FakeMedia stored = fake.WithState([&](FakeState& s) { return s.media.media.at(created->Value.Id.Int64()); });
  auto opened = OpenFakeMedia(account, stored);
  ASSERT_OK(opened);
  EXPECT_EQ(opened->mediaKey, mediaKey);
  ExpectSameMetadata(opened->metadata, md);

  // Sealed with another key, or not a record: what failed is named.
  FakeMedia foreign = stored;
  // The key is validly sealed but under a fresh random key, so the failure comes from opening the
  // media key, before the metadata matter.
  foreign.cryKey = [&] {
    auto k = crypto::Encrypt(mediaKey, crypto::NewKey());
    return std::string(k->begin(), k->end());
  }();
  auto wrongKey = OpenFakeMedia(account, foreign);
  ASSERT_FALSE(wrongKey);
  EXPECT_THAT(wrongKey.error().Text(),
              ::testing::StartsWith(fmt::format("cannot open the media key of {}: ", stored.id)));
  FakeMedia garbled = stored;
  // These bytes are sealed with the right media key, so decryption succeeds and only the decoding
  // can fail. The tests match just the start of the message, as the rest comes from the underlying
  // error.
  garbled.cryMeta = [&] {
    auto m = crypto::Encrypt(Key{0xff, 0xff, 0xff}, mediaKey);
    return std::string(m->begin(), m->end());
  }();
  auto notARecord = OpenFakeMedia(account, garbled);
  ASSERT_FALSE(notARecord);
  EXPECT_THAT(notARecord.error().Text(),
              ::testing::StartsWith(fmt::format("cannot decode the metadata of {}: ", stored.id)));
}

// The derivations that MakeTestAccount takes ready-made are what the derivation makes, and an
// account made from them, like one made by deriving, unlocks with the derived keys.
TEST(PrecomputedPreKeysTest, EachIsWhatTheDerivationMakesAndOthersAreDerived) {
  struct Identity {
    std::string email, password;
    // Null for an identity that is not in the table, which skips the comparison with the hex
    // values below.
    const PrecomputedPreKeys* known;
  };
  std::vector<Identity> identities;
  for (const PrecomputedPreKeys& k : PrecomputedTestPreKeys()) {
    // The count must equal the one passed to DerivePreKeys below, or the two results would not be
    // comparable.
    ASSERT_EQ(k.iterations, 1'000'000u) << k.email;
    identities.push_back({std::string(k.email), std::string(k.password), &k});
  }
  // An empty table would leave the loop below with no ready-made entry to check, so one known
  // entry is required.
  ASSERT_THAT(identities, ::testing::Contains(::testing::Field(&Identity::email, "user@example.com")));
  // Not being in the table, this identity makes MakeTestAccount derive its keys, so the loop
  // covers both ways of making an account.
  identities.push_back({"stranger@example.com", "not in the table", nullptr});

  for (const Identity& id : identities) {
    SCOPED_TRACE(id.email);
    auto pre = crypto::DerivePreKeys(id.email, id.password, 1'000'000);
    ASSERT_OK(pre);
    if (id.known) {
      EXPECT_EQ(pre->EncryptionKey, bytes_testing::FromHex(id.known->encryptionKey));
      EXPECT_EQ(pre->AuthToken, bytes_testing::FromHex(id.known->authToken));
    }
    auto made = MakeTestAccount(id.email, id.password);
    ASSERT_OK(made);
    EXPECT_EQ(made->encryptionKey, pre->EncryptionKey);
    // The account holds the token as raw bytes in a string, not as hex.
    EXPECT_EQ(made->account.authToken, std::string(pre->AuthToken.begin(), pre->AuthToken.end()));
    const std::string& wrapped = made->account.wrappedMainKey;
    // Unwrapping with the freshly derived key shows that a login with this password would reach
    // the same main key.
    auto mainKey = crypto::Decrypt(Key(wrapped.begin(), wrapped.end()), pre->EncryptionKey);
    ASSERT_OK(mainKey);
    EXPECT_EQ(*mainKey, made->mainKey);
  }
}

}  // namespace
}  // namespace orvanta::fake
