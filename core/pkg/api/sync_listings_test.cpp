/*
 * Runs the sync listings of ApiClient against an in-process fake service and checks both the
 * request targets sent and the records decoded. The fixture tests first fill the fake's state,
 * then call the client, then look at the requests the fake recorded. Paging is tested by feeding
 * each NextCursor back into the page, as a real caller does. The record test decodes and writes
 * JSON text directly, without the fake, and the last test injects malformed answers to check the
 * error texts.
 */
#include "api/sync_listings.h"

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/endpoint_testing.h"
#include "api/sync_listings_json.h"
#include "utils/error_testing.h"

// The fake's records are written with designated initializers that leave the rest at its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvanta::api {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The empty cursor starts from the beginning. The count of 2000 is what the client asks for; a
// test that sets the fake's pageSize gets that smaller number per page.
const PageRequest kFirstPage{"", 2000, "updatedAt", "asc"};

// Adds media straight into the fake's state, so a test can set up items of either account without
// going through the upload calls.
class SyncListingTest : public endpoint_testing::EndpointTest {
 protected:
  // A confirmed media item; its change time is the fake's next.
  int64_t AddMedia(int64_t owner, std::string cryKey = "media-key") {
    return fake.WithState([&](fake::FakeState& s) {
      fake::FakeMedia m;
      m.owner = owner;
      // Status 1 is what the client reads back as MediaStatus::OnService.
      m.status = 1;
      m.cryKey = std::move(cryKey);
      m.cryMeta = "meta";
      m.aspectRatio = 1.5f;
      m.updatedAt = s.sync.Tick();
      return s.media.Add(std::move(m)).id;
    });
  }
};

// Covers a whole mirroring cycle: reading to the end, asking again with the last cursor, and
// picking up a later change from there.
TEST_F(SyncListingTest, MediaListingPagesToTheEndAndResumesFromItsCursor) {
  std::vector<ID> mine;
  for (int i = 0; i < 5; ++i) {
    mine.push_back(ID(AddMedia(kAccount)));
    // Another account's items are mixed in between, so a listing that ignored the owner would
    // break the comparison with mine.
    AddMedia(kOther);
  }
  fake.WithState([](fake::FakeState& s) {
    s.sync.pageSize = 2;
    // Keeps the default status instead of 1, and must not show up: seen has to equal the five ids
    // in mine.
    s.media.Add(fake::FakeMedia{.owner = kAccount, .updatedAt = s.sync.Tick()});  // announced only
  });

  std::vector<ID> seen;
  PageRequest page = kFirstPage;
  int pages = 0;
  // HasNext is read only after a page has arrived, so at least one request is made.
  for (bool more = true; more; ++pages) {
    auto res = client.SyncMedia(ctx, page);
    ASSERT_OK(res);
    for (const MediaWithKey& m : res->Result) {
      seen.push_back(m.Id);
      EXPECT_EQ(m.Status, MediaStatus::OnService);
      EXPECT_EQ(m.CreatedBy, ID(kAccount));
      EXPECT_EQ(std::string(m.CryKey.begin(), m.CryKey.end()), "media-key");
      EXPECT_FLOAT_EQ(m.AspectRatio, 1.5f);
    }
    page.Cursor = res->NextCursor;
    more = res->HasNext;
    // Ends the test should HasNext never turn false, instead of looping forever.
    ASSERT_LT(pages, 5);
  }
  // Five items at two per page come as 2, 2 and 1.
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(seen, mine);
  // The cursor travels percent-encoded.
  auto sent = fake.RequestsTo("GET", "/api/v1/sync/media");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/api/v1/sync/media?cursor=&sortField=updatedAt&sortDirection=asc&count=2000");
  // %3D is the encoded "=" at the end of the cursor; sent raw it would stand in the query next to
  // the real separators.
  EXPECT_THAT(sent[1].target, HasSubstr("%3D&sortField=updatedAt&sortDirection=asc&count=2000"));

  // Past the end: an empty page ("result": null) that keeps the cursor.
  auto end = client.SyncMedia(ctx, page);
  ASSERT_OK(end);
  EXPECT_THAT(end->Result, IsEmpty());
  EXPECT_FALSE(end->HasNext);
  EXPECT_EQ(end->NextCursor, page.Cursor);

  // A change moves the item behind the stored cursor.
  ASSERT_FALSE(client.TrashMedias(ctx, {{mine[1]}}));
  // Uses the same cursor that gave an empty page just before. Trashing gave the item a new change
  // time, so it alone now lies past the cursor, and its new status comes with it.
  auto changed = client.SyncMedia(ctx, page);
  ASSERT_OK(changed);
  ASSERT_EQ(changed->Result.size(), 1u);
  EXPECT_EQ(changed->Result[0].Id, mine[1]);
  EXPECT_EQ(changed->Result[0].Status, MediaStatus::Trashed);
}

// Builds one state that gives every listing something to return and something to leave out, then
// calls each listing and compares its records and its exact target.
TEST_F(SyncListingTest, EveryListingAddressesItsPathAndDecodesItsRecords) {
  // The third item has an empty key of its own, which is what makes it an anonymous upload once it
  // is in a collection.
  const int64_t m1 = AddMedia(kAccount), m2 = AddMedia(kOther), anon = AddMedia(kAccount, "");
  // 60 bytes is the one length ReceiveShareRequest::Validate accepts for a sealed collection key.
  const std::string shareKey(60, 'k');
  int64_t c1 = 0, c2 = 0, share = 0, label = 0;
  // The collections come first because the memberships and the share refer to c1 and c2.
  fake.WithState([&](fake::FakeState& s) {
    c1 = s.collections.Add({.owner = kAccount, .updatedAt = s.sync.Tick(), .cryName = "n1", .cryKey = "k1"}).id;
    // Version 4 and the cover belong to the collection but are expected back in the received
    // share, as CollectionVersion and CoverMediaId.
    c2 = s.collections.Add({.owner = kOther, .updatedAt = s.sync.Tick(), .version = 4, .cryName = "n2", .cover = m2})
             .id;
    s.collections.memberships.push_back({.collectionId = c1, .mediaId = m1, .cryKey = "mk1", .addedBy = kAccount,
                                         .updatedAt = s.sync.Tick()});
    s.collections.memberships.push_back({.collectionId = c1, .mediaId = anon, .cryKey = "ak", .addedBy = kAccount,
                                         .updatedAt = s.sync.Tick()});
    s.collections.memberships.push_back({.collectionId = c2, .mediaId = m2, .cryKey = "mk2", .addedBy = kOther,
                                         .updatedAt = s.sync.Tick()});
    // Shares are stored in a map under their id, so the id is taken from the counter by hand.
    share = s.collections.nextId++;
    s.collections.shares[share] = {.id = share, .owner = kOther, .collectionId = c2, .accessKey = "a",
                                   .permission = 1, .updatedAt = s.sync.Tick()};
    // The receipt is what ties the other account's share to this one, and it carries this
    // account's sealed copy of the collection key.
    s.collections.receipts.push_back({.shareId = share, .account = kAccount, .cryKey = shareKey,
                                      .updatedAt = s.sync.Tick()});
    label = s.labels.nextId++;
    s.labels.labels[label] = {.id = label, .owner = kAccount, .updatedAt = s.sync.Tick(), .cryLabel = "L"};
  });
  auto bytes = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  const std::string query = "?cursor=&sortField=updatedAt&sortDirection=asc&count=2000";

  struct Case {
    std::string path;
    std::string target;
    // Captures the local ids by reference and runs in the loop below, after the state is filled.
    std::function<void()> call;
  };
  const Case cases[] = {
      {"/api/v1/sync/collection", "/api/v1/sync/collection" + query,
       [&] {
         auto res = client.SyncCollection(ctx, kFirstPage);
         ASSERT_OK(res);
         // Only c1 is listed: c2 belongs to the other account and arrives through the received
         // shares instead.
         ASSERT_EQ(res->Result.size(), 1u);
         const Collection& c = res->Result[0];
         EXPECT_EQ(c.Id, ID(c1));
         EXPECT_EQ(c.CreatedBy, ID(kAccount));
         EXPECT_EQ(c.CryName, bytes("n1"));
         EXPECT_EQ(c.CryKey, bytes("k1"));
         EXPECT_EQ(c.CoverMediaId, std::nullopt);
         EXPECT_EQ(c.Status, CollectionStatus::Active);
       }},
      {"/api/v1/sync/collection/media", "/api/v1/sync/collection/media" + query,
       [&] {
         auto res = client.SyncCollectionMedia(ctx, kFirstPage);
         ASSERT_OK(res);
         // The two memberships of c1. The one in c2 is left to the share media listing.
         ASSERT_EQ(res->Result.size(), 2u);
         EXPECT_EQ(res->Result[0].MediaId, ID(m1));
         EXPECT_EQ(res->Result[0].CollectionId, ID(c1));
         EXPECT_EQ(res->Result[0].Status, CollectionMediaKeyStatus::Added);
         EXPECT_EQ(res->Result[0].Version, 1);
         EXPECT_EQ(res->Result[1].MediaId, ID(anon));
       }},
      {"/api/v1/sync/share/received", "/api/v1/sync/share/received" + query,
       [&] {
         auto res = client.SyncReceivedShares(ctx, kFirstPage);
         ASSERT_OK(res);
         ASSERT_EQ(res->Result.size(), 1u);
         const ReceivedShare& r = res->Result[0];
         EXPECT_EQ(r.Id, ID(share));
         EXPECT_EQ(r.CollectionId, ID(c2));
         EXPECT_EQ(r.CryKey, bytes(shareKey));
         EXPECT_EQ(r.CoverMediaId, ID(m2));
         // The share was stored with permission 1.
         EXPECT_EQ(r.Permission, CollectionPermission::CanAdd);
         EXPECT_EQ(r.CreatedBy.Id, ID(kOther));
         EXPECT_EQ(r.CreatedBy.LastName, "Builder");
         EXPECT_EQ(r.CollectionVersion, 4);
         EXPECT_EQ(r.ValidUntil, std::nullopt);
       }},
      {"/api/v1/sync/share/media", "/api/v1/sync/share/media" + query,
       [&] {
         auto res = client.SyncReceivedShareMedia(ctx, kFirstPage);
         ASSERT_OK(res);
         ASSERT_EQ(res->Result.size(), 1u);
         const ReceivedShareMediaItem& m = res->Result[0];
         EXPECT_EQ(m.Id, ID(m2));
         EXPECT_EQ(m.Status, MediaStatus::OnService);
         EXPECT_EQ(m.CollectionId, ID(c2));
         EXPECT_EQ(m.CryKey, bytes("mk2"));
         EXPECT_EQ(m.CollectionMediaStatus, CollectionMediaKeyStatus::Added);
         ASSERT_TRUE(m.CreatedBy);
         EXPECT_EQ(m.CreatedBy->Id, ID(kOther));
         EXPECT_EQ(m.CreatedBy->FirstName, "Bob");
         // The qualifier is needed because the derived CreatedBy hides the one in Media, which
         // stays empty as "by" went to the person.
         EXPECT_EQ(m.Media::CreatedBy, ID());
       }},
      // Only cursor and count, whatever the sort fields say.
      {"/api/v1/sync/search-label", "/api/v1/sync/search-label?cursor=&count=2000",
       [&] {
         // The sort values differ from the other cases so that any trace of them in the target
         // would show.
         auto res = client.SyncSearchLabels(ctx, PageRequest{"", 2000, "name", "desc"});
         ASSERT_OK(res);
         ASSERT_EQ(res->Result.size(), 1u);
         EXPECT_EQ(res->Result[0].Id, ID(label));
         EXPECT_EQ(res->Result[0].CryLabel, bytes("L"));
         EXPECT_EQ(res->Result[0].Version, 1);
       }},
      {"/api/v1/sync/media/anonymous-uploads", "/api/v1/sync/media/anonymous-uploads",
       [&] {
         auto res = client.GetAnonymousUploads(ctx);
         ASSERT_OK(res);
         // m1 is in the same collection but has a key of its own, so only anon counts.
         ASSERT_EQ(res->Result.size(), 1u);
         const AnonymousUpload& a = res->Result[0];
         EXPECT_EQ(a.MediaId, ID(anon));
         EXPECT_EQ(a.CryKey, bytes("ak"));
         EXPECT_EQ(a.CollectionId, ID(c1));
         EXPECT_EQ(a.CollectionKey, bytes("k1"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // A failing ASSERT inside the lambda returns from the lambda only, so the target is still
    // compared and the remaining cases still run.
    c.call();
    EXPECT_EQ(LastTarget("GET", c.path), c.target);
  }
}

TEST_F(SyncListingTest, SearchLabelsPageWithCursorAndCountOnly) {
  fake.WithState([](fake::FakeState& s) {
    // One label per page makes three labels take three requests, the last with HasNext false.
    s.sync.pageSize = 1;
    for (int i = 0; i < 3; ++i) {
      int64_t id = s.labels.nextId++;
      s.labels.labels[id] = {.id = id, .owner = kAccount, .updatedAt = s.sync.Tick(), .cryLabel = "x"};
    }
  });
  PageRequest page{"", 2000, "", ""};
  int pages = 0;
  for (bool more = true; more; ++pages) {
    auto res = client.SyncSearchLabels(ctx, page);
    ASSERT_OK(res);
    ASSERT_EQ(res->Result.size(), 1u);
    page.Cursor = res->NextCursor;
    more = res->HasNext;
    ASSERT_LT(pages, 4);
  }
  EXPECT_EQ(pages, 3);
  for (const auto& r : fake.RequestsTo("GET", "/api/v1/sync/search-label")) {
    // MatchesRegex has to match the whole query, so a sort parameter or an unescaped character in
    // the cursor fails it.
    EXPECT_THAT(r.query, ::testing::MatchesRegex("cursor=[A-Za-z0-9%]*&count=2000"));
  }
}

TEST(SyncRecordTest, ShortKeysDecode) {
  PageResult<MediaWithKey> media;
  auto mediaRead = json::Unmarshal<decltype(media)>(
      R"({"NextCursor":"c2","HASNEXT":true,"result":[{"i":"1","a":0.5},{"i":"2","s":3,"k":"AQ==","by":"7"}],
          "queryTime":"2024-01-01T00:00:00Z"})");
  ASSERT_OK(mediaRead);
  media = std::move(*mediaRead);
  EXPECT_EQ(media.NextCursor, "c2");
  EXPECT_TRUE(media.HasNext);
  ASSERT_EQ(media.Result.size(), 2u);
  EXPECT_EQ(static_cast<int>(media.Result[0].Status), 0);
  EXPECT_EQ(media.Result[1].Status, MediaStatus::Deleted);
  // "AQ==" is base64 for the single byte 1.
  EXPECT_EQ(media.Result[1].CryKey, Bytes{1});
  EXPECT_EQ(media.Result[1].CreatedBy, ID(7));

  PageResult<Collection> empty;
  auto emptyRead = json::Unmarshal<decltype(empty)>(R"({"nextCursor":"","hasNext":false,"result":null})");
  ASSERT_OK(emptyRead);
  empty = std::move(*emptyRead);
  EXPECT_THAT(empty.Result, IsEmpty());

  PageResult<Collection> cols;
  auto colsRead = json::Unmarshal<decltype(cols)>(R"({"result":[{"i":"3"},{"i":"4","cover":"5","adhoc":true,"p":1}]})");
  ASSERT_OK(colsRead);
  cols = std::move(*colsRead);
  ASSERT_EQ(cols.Result.size(), 2u);
  // A missing cover must stay absent rather than become the id 0.
  EXPECT_EQ(cols.Result[0].CoverMediaId, std::nullopt);
  EXPECT_EQ(cols.Result[1].CoverMediaId, ID(5));
  EXPECT_TRUE(cols.Result[1].IsAdhoc);

  // "by" of a received-share item is the person, not the media's creator id.
  ReceivedShareMediaItem item;
  auto itemRead =
      json::Unmarshal<decltype(item)>(R"({"i":"9","by":{"id":"8","firstName":"Eve","lastName":"E"},"cms":1})");
  ASSERT_OK(itemRead);
  item = std::move(*itemRead);
  ASSERT_TRUE(item.CreatedBy);
  EXPECT_EQ(item.CreatedBy->Id, ID(8));
  EXPECT_EQ(item.CreatedBy->FirstName, "Eve");
  EXPECT_EQ(item.Media::CreatedBy, ID());
  EXPECT_EQ(item.CollectionMediaStatus, CollectionMediaKeyStatus::Removed);
  auto text = json::Marshal(item);
  ASSERT_TRUE(text);
  // Compares parsed values, so key order and spacing do not matter. Writing must put the person
  // back under "by", not the empty creator id.
  EXPECT_EQ(nlohmann::json::parse(*text)["by"],
            nlohmann::json::parse(R"({"id":"8","firstName":"Eve","lastName":"E"})"));

  // "k" of an anonymous upload is written even when empty; the other keys are left out.
  EXPECT_EQ(*json::Marshal(AnonymousUpload{}), R"({"k":""})");
  // The aspect ratio "a" is written even at 0, while an empty "k" is dropped here, unlike in
  // AnonymousUpload.
  EXPECT_EQ(nlohmann::json::parse(*json::Marshal(MediaWithKey{})), nlohmann::json::parse(R"({"a":0})"));
}

// Answers are outside input: a hostile one, through the whole request path, gives a clear error
// (no crash, however deep it nests) that quotes none of its content.
TEST_F(SyncListingTest, HostileAnswersGiveClearErrorsWithoutTheirContent) {
  // A marker planted in the answers: finding it in an error text means that content leaked into
  // the message.
  const std::string canary = "Zx7-topsecret";
  // 100,000 opening and as many closing brackets, far past the 128 levels at which decoding gives
  // up.
  const std::string nested = std::string(100'000, '[') + std::string(100'000, ']');  // 200 KB
  const std::string tooDeep = "json: value nested deeper than 128 levels";
  auto media = [&] { return client.SyncMedia(ctx, kFirstPage); };
  auto account = [&] { return client.GetAccount(ctx); };
  struct Case {
    std::string path;
    std::string body;
    bool isMedia;
    std::string error;  // empty: only checked to be free of the canary
  };
  // The deep value is put under an id, a text, the cursor and a nested record, and the error must
  // be the same each time, without a record or field name in front. The marker cases cover a wrong
  // type, bad ids, keys and times, an unfinished string and a bare word.
  const Case cases[] = {
      {"/api/v1/sync/media", R"({"result":[{"i":)" + nested + "}]}", true, tooDeep},
      {"/api/v1/sync/media", R"({"result":[{"m":)" + nested + "}]}", true, tooDeep},
      {"/api/v1/sync/media", R"({"nextCursor":)" + nested + "}", true, tooDeep},
      {"/api/v1/account", R"({"id":)" + nested + "}", false, tooDeep},
      {"/api/v1/account", R"({"quota":)" + nested + "}", false, tooDeep},
      {"/api/v1/account", R"({"id":{"apiKey":")" + canary + R"("}})", false,
       "Account.id: ID must be a quoted decimal, got object"},
      {"/api/v1/sync/media", R"({"result":[{"i":")" + canary + R"("}]})", true,
       "PageResult.result: MediaWithKey.i: ID: invalid syntax"},
      {"/api/v1/sync/media", R"({"result":[{"k":")" + canary + R"("}]})", true, ""},
      {"/api/v1/sync/media", R"({"queryTime":")" + canary + R"("})", true, ""},
      {"/api/v1/account", R"({"firstName":")" + canary, false, ""},
      {"/api/v1/account", R"({"firstName":)" + canary + "}", false, ""},
      {"/api/v1/account", R"({"quota":{"storageUsed":")" + canary + R"("}})", false, ""},
  };
  for (const auto& c : cases) {
    // The first 40 characters tell the cases apart without printing 200 KB of brackets.
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 40));
    // Several cases share a path, so the previous answer is removed before the next one is set.
    fake.ClearInjections();
    fake.Inject("GET", c.path, fake::Injection::Answer(200, c.body));
    Error err;
    if (c.isMedia) {
      auto r = media();
      // The call must have failed before error() is read.
      ASSERT_FALSE(r);
      err = r.error();
    } else {
      auto r = account();
      ASSERT_FALSE(r);
      err = r.error();
    }
    if (!c.error.empty()) {
      EXPECT_EQ(err.Text(), c.error);
    }
    // Checked for every case, including those whose exact text is left open above.
    EXPECT_EQ(err.Text().find(canary), std::string::npos) << err.Text();
  }
}

}  // namespace
}  // namespace orvanta::api
