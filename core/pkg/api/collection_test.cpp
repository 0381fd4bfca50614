/*
 * Drives ApiClient against the fake service and checks both ends of each call: the request as it
 * was sent, and the answer or the state the fake holds afterwards. The fixture starts logged in as
 * one account and can move the same client to a second one, which the sharing tests need. Sealed
 * fields are mostly one-byte placeholders, because the endpoints carry them as opaque bytes. Two
 * tests work on share records alone, without a service: one opens really encrypted fields, the
 * other checks request validation.
 */
#include "api/collection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/batch.h"
#include "api/collection_json.h"
#include "api/endpoint_testing.h"
#include "api/share.h"
#include "api/share_json.h"
#include "api/sync_listings_json.h"
#include "crypto/envelope.h"
#include "crypto/keys.h"
#include "utils/error_testing.h"

namespace orvanta::api {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;

// Adds test data and account switching to the logged-in client of EndpointTest. Each test gets a
// fresh fixture, so state carries over between steps of one test but not between tests.
class CollectionApiTest : public endpoint_testing::EndpointTest {
 protected:
  // A confirmed photo of the account with a stored original.
  ID AddMedia() {
    return ID(fake.WithState([&](fake::FakeState& s) {
      fake::FakeMedia m;
      m.owner = kAccount;
      m.status = 1;
      m.updatedAt = s.sync.Tick();
      // Read before Add because the object's key contains the id that the new record is about to
      // get.
      int64_t id = s.media.nextId;
      m.objects[fmt::format("{}/orig", id)] = 10;
      return s.media.Add(std::move(m)).id;
    }));
  }

  // Makes the other account the client's session.
  void SwitchToOther() {
    // The new key replaces the old one on the same client and stays in force, so a test that needs
    // the first account again must start another session for it.
    client.SetApiKey(fake.WithState([](fake::FakeState& s) { return s.accounts.StartSession(kOther); }));
  }

  // IDs appear in JSON bodies as strings, so the expected texts need the quotes; in queries they
  // stand bare.
  static std::string Quoted(ID id) { return "\"" + id.String() + "\""; }
};

TEST_F(CollectionApiTest, CollectionRequests) {
  const ID media = AddMedia();
  auto created = client.CreateCollection(ctx, {{1}, {2, 3}, std::nullopt});
  ASSERT_OK(created);
  // Both sides are compared as parsed JSON, so key order and spacing do not matter, but a missing
  // coverMediaId would fail against the explicit null. Byte 1 becomes "AQ==" and bytes 2, 3 become
  // "AgM=".
  EXPECT_EQ(LastBody("POST", "/api/v1/collection"),
            json::parse(R"({"cryName":"AQ==","cryKey":"AgM=","coverMediaId":null})"));
  const ID col = created->Id;
  EXPECT_NE(col, ID());
  EXPECT_EQ(created->CreatedBy, ID(kAccount));
  EXPECT_EQ(created->Version, 1);
  EXPECT_EQ(created->CoverMediaId, std::nullopt);

  // The update names version 1, the one creation returned, and the accepted change raises it to 2.
  auto updated = client.UpdateCollection(ctx, {col, {4}, media, 1});
  ASSERT_OK(updated);
  EXPECT_EQ(updated->Version, 2);
  EXPECT_TRUE(updated->UpdatedAt.After(created->UpdatedAt));
  EXPECT_EQ(LastBody("PUT", "/api/v1/collection"),
            json::parse(fmt::format(R"({{"id":{},"cryName":"BA==","coverMediaId":{},"version":1}})", Quoted(col),
                                    Quoted(media))));
  // Version 1 is sent once more although the collection now stands at 2, so the service answers
  // with a conflict instead of overwriting the newer state.
  auto stale = client.UpdateCollection(ctx, {col, {4}, std::nullopt, 1});
  EXPECT_EQ(StatusOf(stale.error()), 409);

  const std::vector<CollectionAddMediaRequestItem> add = {{col, media, {5}}};
  ASSERT_FALSE(client.AddToCollection(ctx, add));
  ASSERT_FALSE(client.AddMediaToCollection(ctx, add));
  auto adds = fake.RequestsTo("POST", "/api/v1/collection/media");
  ASSERT_EQ(adds.size(), 2u);
  // The two methods must be interchangeable, so the raw bodies are compared, not just their parsed
  // form.
  EXPECT_EQ(adds[0].body, adds[1].body);
  EXPECT_EQ(json::parse(adds[0].body),
            json::parse(fmt::format(R"([{{"collectionId":{},"mediaId":{},"cryKey":"BQ=="}}])", Quoted(col),
                                    Quoted(media))));

  const std::vector<CollectionRemoveMediaRequestItem> remove = {{media, col}};
  ASSERT_FALSE(client.RemoveMediaFromCollection(ctx, remove));
  EXPECT_EQ(LastBody("DELETE", "/api/v1/collection/media"),
            json::parse(fmt::format(R"([{{"mediaId":{},"collectionId":{}}}])", Quoted(media), Quoted(col))));

  ASSERT_FALSE(client.DeleteCollection(ctx, col));
  EXPECT_EQ(LastTarget("DELETE", "/api/v1/collection"), "/api/v1/collection?id=" + col.String());
  // LastBody gives a null value for an empty body, so this checks that the id went only into the
  // query.
  EXPECT_EQ(LastBody("DELETE", "/api/v1/collection"), json());
  // Removal and deletion leave both records in the fake's state, marked by their status, so they
  // can still be looked up here.
  fake.WithState([&](fake::FakeState& s) {
    EXPECT_EQ(s.collections.collections[col.Int64()].status, 1);
    EXPECT_EQ(s.collections.Membership(col.Int64(), media.Int64())->status, 1);
  });

  // Another account's collection is not the client's to add to.
  SwitchToOther();
  EXPECT_EQ(StatusOf(client.AddToCollection(ctx, add)), 404);
}

// Follows one share from creation to deletion. The steps build on each other: the media must be in
// the collection before the share is opened, and the second account must receive the share before
// it can leave it.
TEST_F(CollectionApiTest, ShareLifecycle) {
  const ID media = AddMedia();
  auto col = client.CreateCollection(ctx, {{1}, {2}, std::nullopt});
  ASSERT_OK(col);
  ASSERT_FALSE(client.AddToCollection(ctx, std::vector<CollectionAddMediaRequestItem>{{col->Id, media, {5}}}));

  // Base64 "+/+/AQ==": every character that a query must escape.
  const Bytes accessKey = {0xfb, 0xff, 0xbf, 0x01};
  const Time until = Time::Date(2030, 1, 1, 0, 0, 0, 0, 0);
  auto share = client.CreateCollectionShare(ctx, {{6}, accessKey, {7}, CollectionPermission::CanAdd, until, col->Id});
  ASSERT_OK(share);
  EXPECT_EQ(share->CollectionId, col->Id);
  EXPECT_THAT(share->Link, EndsWith("/share/" + share->Id.String()));
  EXPECT_EQ(LastBody("POST", "/api/v1/share"),
            json::parse(fmt::format(R"({{"cryKey":"Bg==","accessKey":"+/+/AQ==","cryPassword":"Bw==","permission":1,
                                         "validUntil":"2030-01-01T00:00:00Z","collectionId":{}}})",
                                    Quoted(col->Id))));

  // The key derivation parameters are requested with the share id alone; the access key is not
  // part of this request.
  auto kdf = client.ShareKdfParams(ctx, share->Id);
  ASSERT_OK(kdf);
  EXPECT_EQ(kdf->Algorithm, "PBKDF2-SHA512");
  EXPECT_EQ(kdf->Iterations, 100'000u);
  auto kdfSent = fake.RequestsTo("GET", "/api/v1/share/kdf");
  ASSERT_EQ(kdfSent.size(), 1u);
  EXPECT_EQ(kdfSent[0].target, "/api/v1/share/kdf?shareId=" + share->Id.String());
  EXPECT_EQ(kdfSent[0].body, "");

  auto open = client.GetShare(ctx, share->Id, accessKey);
  ASSERT_OK(open);
  // The query form of the same access key: "+" becomes %2B, "/" becomes %2F and "=" becomes %3D.
  // An unescaped "+" could be read as a space and yield a different key.
  EXPECT_EQ(LastTarget("GET", "/api/v1/share"),
            fmt::format("/api/v1/share?shareId={}&accessKey=%2B%2F%2B%2FAQ%3D%3D", share->Id.String()));
  EXPECT_EQ(open->Id, share->Id);
  EXPECT_EQ(open->CreatedBy, ID(kAccount));
  EXPECT_EQ(open->Permission, SharePermission::CanAdd);
  EXPECT_EQ(open->CollectionId, col->Id);
  EXPECT_EQ(open->CryKey, Bytes{6});
  ASSERT_EQ(open->Medias.size(), 1u);
  EXPECT_EQ(open->Medias[0].Id, media);
  // The key given when the media was added to the collection, not the share's own key {6}.
  EXPECT_EQ(open->Medias[0].CryKey, Bytes{5});
  EXPECT_THAT(open->Medias[0].Urls.at("orig"), HasSubstr("/storage/" + media.String() + "/orig?"));

  // Lowers the permission from 1 to 0 and clears the end date with an explicit null. The listing
  // below must show both changes.
  ASSERT_FALSE(client.UpdateShare(ctx, {share->Id, CollectionPermission::ReadOnly, std::nullopt}));
  EXPECT_EQ(LastBody("PUT", "/api/v1/share"),
            json::parse(fmt::format(R"({{"id":{},"permission":0,"validUntil":null}})", Quoted(share->Id))));

  auto created = client.GetCreatedShares(ctx);
  ASSERT_OK(created);
  ASSERT_EQ(created->size(), 1u);
  const Share& s = (*created)[0];
  EXPECT_EQ(s.Id, share->Id);
  EXPECT_EQ(s.CreatedBy.Id, ID(kAccount));
  EXPECT_EQ(s.CreatedBy.FirstName, "Ada");
  EXPECT_EQ(s.Permission, SharePermission::ReadOnly);
  EXPECT_EQ(s.ValidUntil, std::nullopt);
  EXPECT_EQ(s.CryPassword, Bytes{7});
  // The share request carried no name: this is the collection's, set to {1} at creation, whereas
  // the password {7} came with the share.
  EXPECT_EQ(s.CryName, Bytes{1});
  EXPECT_EQ(s.Link, share->Link);
  EXPECT_FALSE(s.UpdatedAt.IsZero());

  // The other account takes the share in and leaves it again.
  SwitchToOther();
  // Sixty bytes is the one length that ReceiveShareRequest::Validate accepts for this key.
  const Bytes sealed(60, 9);
  ASSERT_FALSE(client.ReceiveShare(ctx, {share->Id, accessKey, sealed}));
  EXPECT_EQ(LastBody("POST", "/api/v1/share/receive"),
            json::parse(fmt::format(R"({{"id":{},"accessKey":"+/+/AQ==","cryKey":"{}"}})", Quoted(share->Id),
                                    EncodeBinary(sealed))));
  auto received = client.SyncReceivedShares(ctx, PageRequest{"", 2000, "updatedAt", "asc"});
  ASSERT_OK(received);
  ASSERT_EQ(received->Result.size(), 1u);
  // The recipient sees the key it sent when receiving the share, not the {6} stored by the share's
  // creator.
  EXPECT_EQ(received->Result[0].CryKey, sealed);
  ASSERT_FALSE(client.LeaveShare(ctx, col->Id));
  // Leaving and deleting use the same method and path; only the query differs, collectionId here
  // and shareId for the deletion below.
  EXPECT_EQ(LastTarget("DELETE", "/api/v1/share"), "/api/v1/share?collectionId=" + col->Id.String());
  fake.WithState([&](fake::FakeState& st) {
    EXPECT_EQ(st.collections.Receipt(share->Id.Int64(), kOther)->status, 1);
  });

  // Back to the account that created the share, which then deletes it.
  client.SetApiKey(fake.WithState([](fake::FakeState& st) { return st.accounts.StartSession(kAccount); }));
  ASSERT_FALSE(client.DeleteShare(ctx, share->Id));
  EXPECT_EQ(LastTarget("DELETE", "/api/v1/share"), "/api/v1/share?shareId=" + share->Id.String());
  // Even the right access key gets 404 once the share is deleted; a wrong key for an existing
  // share gets 403.
  EXPECT_EQ(StatusOf(client.GetShare(ctx, share->Id, accessKey).error()), 404);
}

TEST_F(CollectionApiTest, AccessKeysStayOutOfErrorsAndLogs) {
  auto col = client.CreateCollection(ctx, {{1}, {2}, std::nullopt});
  ASSERT_OK(col);
  const Bytes right = {0xfb, 0xff, 0xbf, 0x01};
  auto share =
      client.CreateCollectionShare(ctx, {{6}, right, {7}, CollectionPermission::ReadOnly, std::nullopt, col->Id});
  ASSERT_OK(share);

  // Base64 "++//Ag==", percent-encoded "%2B%2B%2F%2FAg%3D%3D".
  const Bytes wrong = {0xfb, 0xef, 0xff, 0x02};
  auto refused = client.GetShare(ctx, share->Id, wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(StatusOf(refused.error()), 403);
  // A successful request matters as well, since the right key must be as absent from the log as
  // the refused one.
  ASSERT_TRUE(client.GetShare(ctx, share->Id, right));
  // A body with the access key is logged too.
  ASSERT_FALSE(client.ReceiveShare(ctx, {share->Id, right, Bytes(60, 1)}));

  std::vector<std::string> texts = log.Lines();
  // The error's text and its stored URL are separate places where a query could survive, so both
  // are searched with the log lines.
  texts.push_back(refused.error().Text());
  texts.push_back(As<RestClientError>(refused.error())->URL);
  // Proves that the receive request was logged at all; with an empty log the search below would
  // pass without testing anything.
  ASSERT_THAT(log.Lines(), ::testing::Contains(HasSubstr("/api/v1/share/receive")));
  // Both keys in both spellings: plain Base64 as it stands in a body, and percent-encoded as it
  // stands in a query.
  for (std::string_view secret : {"++//Ag==", "%2B%2B%2F%2FAg%3D%3D", "+/+/AQ==", "%2B%2F%2B%2FAQ%3D%3D"}) {
    for (const std::string& t : texts) EXPECT_THAT(t, Not(HasSubstr(secret))) << t;
  }
  // The message must still name the path and the status, with the query cut off between them.
  EXPECT_THAT(refused.error().Text(), HasSubstr("/api/v1/share: 403"));
}

// One request creates the collection, its media entry and the share together. The sealed fields
// hold the distinct bytes 1 to 6, so any two that were mixed up would show in the body.
TEST_F(CollectionApiTest, AdHocShareCreatesItsCollection) {
  const ID media = AddMedia();
  CreateAdHocShareRequest req;
  req.CryKey = {1};
  req.AccessKey = {2};
  req.CryPassword = {3};
  req.Permission = CollectionPermission::CanAdd;
  req.Collection = {{4}, {5}, std::nullopt};
  req.Medias = {{media, {6}}};
  auto share = client.CreateAdHocShare(ctx, req);
  ASSERT_OK(share);
  EXPECT_EQ(LastBody("POST", "/api/v1/share/adhoc"),
            json::parse(fmt::format(R"({{"cryKey":"AQ==","accessKey":"Ag==","cryPassword":"Aw==","permission":1,
                                         "validUntil":null,"collection":{{"cryName":"BA==","cryKey":"BQ==",
                                         "coverMediaId":null}},"medias":[{{"mediaId":{},"cryKey":"Bg=="}}]}})",
                                    Quoted(media))));
  fake.WithState([&](fake::FakeState& s) {
    const auto& col = s.collections.collections.at(share->CollectionId.Int64());
    EXPECT_TRUE(col.adhoc);
    // The fake stores the decoded bytes, so the name is the single byte 4 and not its Base64 text
    // "BA==".
    EXPECT_EQ(col.cryName, "\x04");
    EXPECT_EQ(s.collections.Membership(col.id, media.Int64())->cryKey, "\x06");
  });
}

TEST(ShareRecordTest, SealedFieldsOpenWithTheirKey) {
  const Bytes key = crypto::NewKey(), other = crypto::NewKey();
  auto seal = [&](std::string_view text) { return *crypto::Encrypt(Bytes(text.begin(), text.end()), key); };
  Share full;
  full.CryKey = seal("collection key");
  full.CryName = seal("Holiday");
  full.CryPassword = seal("secret");
  // Has no sealed fields, which gives the "is nil" errors below.
  const Share none;

  auto k = full.Key(key);
  ASSERT_TRUE(k);
  EXPECT_EQ(std::string(k->begin(), k->end()), "collection key");
  EXPECT_EQ(*full.Name(key), "Holiday");
  EXPECT_EQ(*full.Password(key), "secret");

  struct Case {
    std::string name;
    Error err;
    std::string text;  // the whole text, or its start when it ends with ": "
  };
  // Absent fields name the missing member. With a wrong key, Key and Name return the bare
  // decryption error, whereas Password puts its own prefix before it.
  const Case cases[] = {
      {"key absent", none.Key(key).error(), "could not decrypt key because cryKey is nil"},
      {"name absent", none.Name(key).error(), "could not decrypt name because cryName is nil"},
      {"password absent", none.Password(key).error(), "could not decrypt password because cryPassword is nil"},
      {"key wrong", full.Key(other).error(), "message authentication failed"},
      {"name wrong", full.Name(other).error(), "message authentication failed"},
      {"password wrong", full.Password(other).error(), "could not decrypt cryPassword: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A text ending in ": " is only a prefix: the rest belongs to the wrapped error, which must
    // also be reachable as the cause.
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(c.err.Text().starts_with(c.text)) << c.err.Text();
      EXPECT_TRUE(c.err.Cause());
    } else {
      EXPECT_EQ(c.err.Text(), c.text);
    }
  }
}

TEST(ShareRecordTest, ReceiveRequestValidation) {
  struct Case {
    ReceiveShareRequest req;
    std::string error;
  };
  const Bytes key60(60, 1);
  // The access key may have 1 to 1000 bytes and the sealed key exactly 60, so lengths on both
  // sides of each limit are tried. The third case breaks every rule at once and shows that the id
  // is checked first.
  const Case cases[] = {
      {{ID(1), {1}, key60}, ""},
      {{ID(1), Bytes(1000, 1), key60}, ""},
      {{ID(0), {}, {}}, "invalid id"},
      {{ID(1), {}, key60}, "invalid access key"},
      {{ID(1), Bytes(1001, 1), key60}, "invalid access key"},
      {{ID(1), {1}, Bytes(59, 1)}, "invalid cry key"},
      {{ID(1), {1}, Bytes(61, 1)}, "invalid cry key"},
  };
  for (const Case& c : cases) {
    Error err = c.req.Validate();
    EXPECT_EQ(err ? err.Text() : "", c.error);
  }
}

TEST_F(CollectionApiTest, SearchLabelRequests) {
  const std::vector<CreateSearchLabelRequestEntry> entries = {{{'a'}}, {{'b'}}, {{'c'}}};
  // Sized up front so that each batch can write its ids at its own offset.
  std::vector<ID> ids(entries.size());
  // Batches of two: each answer pairs with its batch's entries in order.
  ASSERT_FALSE(BatchedRequest(
      ctx, entries,
      [&](const Context& c, std::span<const CreateSearchLabelRequestEntry> batch) {
        return client.CreateSearchLabels(c, batch);
      },
      [&](const Context&, const CreateSearchLabelResponse& answer, size_t offset) -> Error {
        // Three entries in batches of two give offsets 0 and 2, hence answers of min(2, 3) = 2 and
        // min(2, 1) = 1 labels.
        EXPECT_EQ(answer.size(), std::min<size_t>(2, entries.size() - offset));
        for (size_t i = 0; i < answer.size(); ++i) {
          EXPECT_EQ(answer[i].CryLabel, entries[offset + i].CryLabel);
          EXPECT_EQ(answer[i].Status, SearchLabelStatus::Active);
          ids[offset + i] = answer[i].Id;
        }
        return {};
      },
      2));
  auto creates = fake.RequestsTo("POST", "/api/v1/search-label");
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(creates[0].body, R"([{"cryLabel":"YQ=="},{"cryLabel":"Yg=="}])");
  EXPECT_EQ(creates[1].body, R"([{"cryLabel":"Yw=="}])");

  // The delete flag is sent only when set: the first entry has no "delete" key, while the second
  // carries true.
  const std::vector<UpdateSearchLabelRequestEntry> updates = {{ids[0], {'A'}, false}, {ids[1], {'B'}, true}};
  ASSERT_FALSE(client.UpdateSearchLabels(ctx, updates));
  EXPECT_EQ(LastBody("PATCH", "/api/v1/search-label"),
            json::parse(fmt::format(R"([{{"id":{},"cryLabel":"QQ=="}},{{"id":{},"cryLabel":"Qg==","delete":true}}])",
                                    Quoted(ids[0]), Quoted(ids[1]))));

  ASSERT_FALSE(client.RemoveSearchLabels(ctx, std::vector<ID>{ids[0], ids[2]}));
  EXPECT_EQ(LastTarget("DELETE", "/api/v1/search-label"),
            fmt::format("/api/v1/search-label?id={},{}", ids[0].String(), ids[2].String()));
  // An empty list is not skipped on the client: the request still goes out, with an empty id
  // parameter.
  ASSERT_FALSE(client.RemoveSearchLabels(ctx, {}));
  EXPECT_EQ(LastTarget("DELETE", "/api/v1/search-label"), "/api/v1/search-label?id=");

  ASSERT_FALSE(client.PurgeDeletedSearchLabels(ctx));
  EXPECT_EQ(LastTarget("DELETE", "/api/v1/search-label/purge"), "/api/v1/search-label/purge");
  // Nothing is left because all three labels were deleted beforehand: the first and third by
  // RemoveSearchLabels, the second by the flag in its update.
  fake.WithState([&](fake::FakeState& s) { EXPECT_EQ(s.labels.labels.size(), 0u); });
}

}  // namespace
}  // namespace orvanta::api
