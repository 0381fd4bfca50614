/*
 * Runs the fake service on a local port and checks over HTTP how media bytes are counted,
 * addressed and listed in playlists. SetUp fills the state directly before the server starts and
 * keeps a second copy of each file in `files`, which the tests compare with what the routes
 * return. Requests carry the session of a chosen account, so owner and recipient can be put
 * through the same checks. Between requests the tests change settings and records through
 * WithState.
 */
#include <httplib.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "fake_service.h"

namespace orvanta::fake {
namespace {

// A photo and a video of one account in a collection that it shares with a second account, with
// their files in storage.
class FakeMediaTest : public ::testing::Test {
 protected:
  static constexpr int64_t kOwner = 5, kRecipient = 6;
  // The ids also appear as plain text in keys and queries such as "1000/orig" and "id=1001", which
  // must change along with them.
  static constexpr int64_t kPhoto = 1000, kVideo = 1001, kCollection = 5000;

  void SetUp() override {
    fake.WithState([&](FakeState& s) {
      for (int64_t id : {kOwner, kRecipient}) {
        FakeAccount a;
        a.id = id;
        a.email = fmt::format("{}@example.com", id);
        s.accounts.Add(a);
        // Get sends this value as the X-API-KEY header.
        sessions[id] = s.accounts.StartSession(id);
      }
      FakeMedia photo;
      photo.id = kPhoto;
      photo.owner = kOwner;
      photo.status = 1;
      // Store has to come before Add, which takes the record by value: objects listed afterwards
      // would not reach the service.
      Store(s, photo, "1000/orig", "photo bytes");
      s.media.Add(photo);
      FakeMedia video;
      video.id = kVideo;
      video.owner = kOwner;
      video.status = 1;
      video.type = 1;
      for (std::string rep : {"orig", "1920le"}) {
        // Part 0 is the init part, parts 1 and 2 are segments; the durations are 2000, 2001 and
        // 2002 ms.
        for (int i = 0; i < 3; ++i) {
          std::string key = fmt::format("{}/chunks/{}/{:04}", kVideo, rep, i);
          Store(s, video, key, fmt::format("{} segment {}", rep, i));
          video.chunks[rep].push_back({int64_t(files[key].size()), 2000 + i});
        }
      }
      s.media.Add(video);
      FakeCollection col;
      col.id = kCollection;
      col.owner = kOwner;
      s.collections.Add(col);
      // The recipient's access hangs on this chain: a membership puts the item in the collection,
      // the share names the collection and the receipt gives the share to kRecipient. All three
      // keep their default status 0, which is active.
      for (int64_t media : {kPhoto, kVideo}) {
        s.collections.memberships.push_back({.collectionId = kCollection, .mediaId = media, .addedBy = kOwner});
      }
      s.collections.shares[1] = FakeShare{.id = 1, .owner = kOwner, .collectionId = kCollection};
      s.collections.receipts.push_back({.shareId = 1, .account = kRecipient});
    });
    ASSERT_FALSE(fake.Start());
  }

  // Keeps three places in step: the stored bytes, the size on the record and the copy for
  // comparison. The quota test sums the copies and expects the service's total from the records to
  // match.
  void Store(FakeState& s, FakeMedia& m, const std::string& key, const std::string& bytes) {
    s.storage.objects[key] = bytes;
    m.objects[key] = int64_t(bytes.size());
    files[key] = bytes;
  }

  // The account must be one that SetUp gave a session; for another one the lookup would insert an
  // empty string and send that.
  httplib::Result Get(int64_t account, const std::string& target) {
    return httplib::Client("127.0.0.1", fake.Port()).Get(target, {{"X-API-KEY", sessions[account]}});
  }

  FakeService fake;
  std::map<int64_t, std::string> sessions;
  std::map<std::string, std::string> files;  // storage key -> bytes
};

TEST_F(FakeMediaTest, TheAccountsStorageUsedCountsTheBytesItsMediaHold) {
  const auto used = [&](int64_t account) {
    auto r = Get(account, "/api/v1/account");
    EXPECT_TRUE(r && r->status == 200);
    // A fatal assertion cannot be used in a lambda that returns a value, so a failed request
    // returns -1 twice, which matches none of the expected figures.
    if (!r || r->status != 200) return std::pair<int64_t, int64_t>{-1, -1};
    auto quota = nlohmann::json::parse(r->body)["quota"];
    return std::pair{quota["storageUsed"].get<int64_t>(), quota["storageUsedByMe"].get<int64_t>()};
  };
  // Both items belong to kOwner and are confirmed, so all the files count.
  int64_t held = 0;
  for (const auto& [key, bytes] : files) held += int64_t(bytes.size());
  fake.WithState([](FakeState& s) {
    // The two base figures differ, so mixing up the two fields in the answer would show.
    s.accounts.FindById(kOwner)->quota.storageUsed = 100;
    s.accounts.FindById(kOwner)->quota.storageUsedByMe = 40;
  });
  EXPECT_EQ(used(kOwner), std::pair(100 + held, 40 + held)) << "on top of the configured figures";
  EXPECT_EQ(used(kRecipient), std::pair(int64_t{0}, int64_t{0})) << "a share costs the recipient nothing";

  const int64_t photoBytes = int64_t(files.at("1000/orig").size());
  // The changes from here on add up: the photo goes to the trash and is then deleted, and last the
  // video falls back to announced, which leaves just the configured 100.
  fake.WithState([](FakeState& s) { s.media.media.at(kPhoto).status = 2; });
  EXPECT_EQ(used(kOwner).first, 100 + held) << "the trash still holds its bytes";
  fake.WithState([](FakeState& s) { s.media.media.at(kPhoto).status = 3; });
  EXPECT_EQ(used(kOwner).first, 100 + held - photoBytes) << "deleted for good";
  fake.WithState([](FakeState& s) { s.media.media.at(kVideo).status = 0; });
  EXPECT_EQ(used(kOwner).first, 100) << "announced, not confirmed";
}

TEST_F(FakeMediaTest, TheMediaAddressRedirectsToStorageOrAnswersWithTheBytes) {
  struct Case {
    std::string name;
    int64_t account;
    std::string query;
    std::string key;
  };
  const Case cases[] = {
      {"photo", kOwner, "id=1000&rep=orig", "1000/orig"},
      {"init part of the source", kOwner, "id=1001&rep=orig&chunk=0", "1001/chunks/orig/0000"},
      {"segment of the rendition", kOwner, "id=1001&rep=1920le&chunk=2", "1001/chunks/1920le/0002"},
      {"shared photo", kRecipient, "id=1000&rep=orig", "1000/orig"},
      {"shared segment", kRecipient, "id=1001&rep=1920le&chunk=1", "1001/chunks/1920le/0001"},
  };
  for (bool direct : {false, true}) {
    fake.WithState([&](FakeState& s) { s.media.mediaUrlDirect = direct; });
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (direct ? ", direct" : ", redirect"));
      auto res = Get(c.account, "/api/v1/media/url?" + c.query);
      ASSERT_TRUE(res);
      if (direct) {
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, files[c.key]);
        EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(files[c.key].size()));
        EXPECT_FALSE(res->has_header("Location"));
        continue;
      }
      EXPECT_EQ(res->status, 302);
      const std::string location = res->get_header_value("Location");
      const std::string prefix = fake.BaseUrl() + "/storage/" + c.key + "?";
      ASSERT_TRUE(location.starts_with(prefix)) << location;
      // Sent without a session, because the signature in the address is what admits the request.
      // The base address is cut off, as the client already has host and port.
      auto file = httplib::Client("127.0.0.1", fake.Port()).Get(location.substr(fake.BaseUrl().size()));
      ASSERT_TRUE(file);
      EXPECT_EQ(file->status, 200);
      EXPECT_EQ(file->body, files[c.key]);
    }
  }

  // A file kept without its bytes is gone either way.
  fake.WithState([](FakeState& s) {
    s.storage.objects.erase("1000/orig");
    // 11 is the length of "photo bytes". The digest makes storage still report the key as held;
    // without it the answer would be 404, not 410. The hash can be 0, since this route does not
    // compare it.
    s.storage.digests["1000/orig"] = {11, 0};
    s.media.mediaUrlDirect = true;
  });
  auto gone = Get(kOwner, "/api/v1/media/url?id=1000&rep=orig");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 410);
}

TEST_F(FakeMediaTest, PlaylistsNameTheirPartsByPathOrFullAddress) {
  // With direct answers each part's bytes come in the first reply, so the loop has no redirect to
  // follow.
  fake.WithState([](FakeState& s) { s.media.mediaUrlDirect = true; });
  for (bool absolute : {false, true}) {
    fake.WithState([&](FakeState& s) { s.media.absolutePlaylistUris = absolute; });
    for (int64_t account : {kOwner, kRecipient}) {
      for (std::string rep : {"orig", "1920le"}) {
        SCOPED_TRACE(fmt::format("{} of account {}{}", rep, account, absolute ? ", absolute" : ""));
        auto res = Get(account, fmt::format("/api/v1/hls/rep?rep={}&id={}", rep, kVideo));
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        // The addresses in the order a player fetches them: the init part, then the segments.
        std::vector<std::string> named;
        std::istringstream lines(res->body);
        for (std::string line; std::getline(lines, line);) {
          if (line.starts_with("#EXT-X-MAP:URI=")) {
            // Skips the 15 characters of the prefix and the opening quote, 16 in all, and drops
            // the closing quote, hence 17 less than the line's length.
            named.push_back(line.substr(16, line.size() - 17));
          } else if (!line.empty() && !line.starts_with("#")) {
            named.push_back(line);
          }
        }
        const std::string base = absolute ? fake.BaseUrl() : "";
        // Fatal, so that a short or long list ends the test here and the loop compares exactly the
        // init part and two segments.
        ASSERT_EQ(named.size(), 3u) << res->body;
        for (size_t i = 0; i < named.size(); ++i) {
          EXPECT_EQ(named[i], fmt::format("{}/api/v1/media/url?id={}&rep={}&chunk={}", base, kVideo, rep, i));
          auto part = Get(account, named[i].substr(base.size()));
          ASSERT_TRUE(part);
          // The address carries a plain part number while the key pads it to four digits: chunk=2
          // has to return the file under 0002.
          EXPECT_EQ(part->body, files[fmt::format("{}/chunks/{}/{:04}", kVideo, rep, i)]);
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvanta::fake
