// Test support for the album and share pulls and pushes: the fake service with accounts that act
// on it through the landed client, a library logged in as one of them (`me`), the remote sync
// service over that library and a collection observer that records what it is told.
//
//   class AlbumPullTest : public collection_sync_testing::SyncFixture {};
//   TEST_F(AlbumPullTest, ...) {
//     auto album = CreateAlbum(me, "Trips");
//     ASSERT_OK(service->SyncRemoteCollections(ctx, observer, nullptr));
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "api/api.h"
#include "api/metadata_codec.h"
#include "cache/access_cache.h"
#include "cache/file_cache.h"
#include "crypto/envelope.h"
#include "crypto/keys.h"
#include "crypto/protect.h"
#include "db/library_testing.h"
#include "db/repo.h"
#include "i18n/translations.h"
#include "search/index_service.h"
#include "sync/collection_observer.h"
#include "sync/remote_sync.h"
#include "testing/fake_service.h"
#include "utils/error_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::sync::collection_sync_testing {

// Records every call as "created 3", "deleted 3", "updated 3", "added 3 7" or "removed 3 7"
// (local ids). Thread-safe. `before`, when set before the observer is shared, runs ahead of each
// recorded call on the caller's thread with the call's text, so a test can hold the caller there.
class RecordingObserver final : public CollectionObserver {
 public:
  void OnCollectionCreated(int64_t c) override { add(fmt::format("created {}", c)); }
  void OnCollectionDeleted(int64_t c) override { add(fmt::format("deleted {}", c)); }
  void OnCollectionUpdated(int64_t c) override { add(fmt::format("updated {}", c)); }
  void OnMediaAdded(int64_t c, int64_t m) override { add(fmt::format("added {} {}", c, m)); }
  void OnMediaRemoved(int64_t c, int64_t m) override { add(fmt::format("removed {} {}", c, m)); }

  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

  std::function<void(const std::string&)> before;

 private:
  void add(std::string event) {
    if (before) before(event);
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }

  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// An account on the fake with its keys and a client in a session of its own.
struct Account {
  fake::FakeAccount fake;
  Bytes indexKey;
  Bytes defaultCollectionKey;
  Bytes labelKey;
  Bytes mainKey;
  std::optional<api::ApiClient> client;
};

// Another device of an account: a library of its own, logged in with the account's keys, with
// its own remote sync service in the account's session (SyncFixture::NewDevice).
struct Device {
  temp_dir_testing::TempDir keys{"device_keys"};
  temp_dir_testing::TempDir cacheDir{"device_cache"};
  db::library_testing::LibraryCopy lib;
  std::shared_ptr<db::Repo> repo;
  std::shared_ptr<RemoteSyncService> service;
  RecordingObserver observer;
};

// An album made on the fake through its owner's client.
struct RemoteAlbum {
  api::ID id;
  Bytes key;
};

// A medium of an account on the fake: its metadata sealed with its key, the key sealed with the
// owner's default collection key.
struct RemoteMedium {
  api::ID id;
  Bytes key;
  api::MediaMetaData metadata;
  Bytes encoded;  // the metadata record as the codec writes it
};

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The data sealed under key; when that fails, the test fails and gets none.
inline Bytes Seal(std::span<const uint8_t> data, std::span<const uint8_t> key) {
  auto sealed = crypto::Encrypt(data, key);
  EXPECT_OK(sealed);
  return sealed ? *sealed : Bytes{};
}
// The same as the text the fake keeps.
inline std::string Sealed(std::span<const uint8_t> data, std::span<const uint8_t> key) {
  const Bytes sealed = Seal(data, key);
  return std::string(sealed.begin(), sealed.end());
}

class SyncFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fake.Start());
    me = AddAccount(6001, "me@example.com", "Mia", "Mine");
    service = NewService();
    if (logIn) LogIn();
  }

  // Stores me's account in the library as a login does.
  void LogIn() { LogInto(*repo, me); }
  void LogInto(db::Repo& library, const Account& a) {
    db::AccountLogin login;
    login.AccountID = std::to_string(a.fake.id);
    login.Email = a.fake.email;
    login.FirstName = a.fake.firstName;
    login.LastName = a.fake.lastName;
    login.ApiKey = "unused";
    login.IndexKey = a.indexKey;
    login.DefaultCollectionKey = a.defaultCollectionKey;
    login.LabelKey = a.labelKey;
    login.MainKey = a.mainKey;
    login.DefaultCollectionID = std::to_string(a.fake.defaultCollection);
    ASSERT_OK(library.SetAccount(ctx, login));
  }

  // A second device of me: its own library logged in as me, its own service in me's session.
  std::unique_ptr<Device> NewDevice() {
    auto d = std::make_unique<Device>();
    d->repo = db::NewRepo(d->lib.Db(), log.logger,
                          std::make_shared<crypto::KeyFileProtector>(d->keys.Join("protection.key")));
    d->service = NewRemoteSyncService(
        *me.client, d->repo, log.logger,
        cache::NewAccessCache(d->repo, std::make_shared<cache::FileSystemCache>(d->cacheDir.Join("cache")),
                              cache::kDefaultMaxCacheSize, log.logger),
        std::make_shared<search::IndexService>(d->repo, log.logger, tr, 1));
    LogInto(*d->repo, me);
    return d;
  }

  // A new account on the fake (its default collection id is id * 1000 + 1, far from the ids the
  // fake hands out) with fresh keys and a
  // client in a session of its own.
  Account AddAccount(int64_t id, const std::string& email, const std::string& first, const std::string& last) {
    Account a;
    a.fake.id = id;
    a.fake.email = email;
    a.fake.firstName = first;
    a.fake.lastName = last;
    a.fake.defaultCollection = id * 1000 + 1;
    a.indexKey = crypto::NewKey();
    a.defaultCollectionKey = crypto::NewKey();
    a.labelKey = crypto::NewKey();
    a.mainKey = crypto::NewKey();
    const std::string session = fake.WithState([&](fake::FakeState& s) {
      s.accounts.Add(a.fake);
      return s.accounts.StartSession(id);
    });
    a.client.emplace(std::make_shared<api::RestClient>(fake.BaseUrl(), "orvanta/test", log.logger));
    a.client->SetApiKey(session);
    return a;
  }

  // An album of the account, made with its client: a fresh key sealed with the account's index
  // key, the name sealed with that key (no name when empty).
  RemoteAlbum CreateAlbum(const Account& a, const std::string& name, std::optional<api::ID> cover = std::nullopt) {
    RemoteAlbum album{.key = crypto::NewKey()};
    api::CreateCollectionRequest request;
    auto cryKey = crypto::Encrypt(album.key, a.indexKey);
    EXPECT_OK(cryKey);
    if (cryKey) request.CryKey = *cryKey;
    if (!name.empty()) {
      const std::string sealed = Sealed(AsBytes(name), album.key);
      request.CryName.assign(sealed.begin(), sealed.end());
    }
    request.CoverMediaId = cover;
    auto created = a.client->CreateCollection(ctx, request);
    EXPECT_OK(created);
    if (created) album.id = created->Id;
    return album;
  }

  // A medium of the account on the service, named fileName.
  RemoteMedium AddRemoteMedium(const Account& a, const std::string& fileName) {
    RemoteMedium m{.key = crypto::NewKey()};
    m.metadata.Name = fileName;
    m.metadata.Width = 4000;
    m.metadata.Height = 3000;
    m.metadata.Timestamp = Time::Unix(1'700'000'000 + int64_t(++media_), 0).UTC();
    m.metadata.SHA1Hash = std::vector<uint8_t>(20, uint8_t(media_));
    m.metadata.XXH3Hash = 0xABC0 + media_;
    auto encoded = api::MetadataCodec().Encode(m.metadata);
    EXPECT_OK(encoded);
    if (encoded) m.encoded = *encoded;
    fake::FakeMedia item;
    item.owner = a.fake.id;
    item.status = 1;
    item.timestamp = m.metadata.Timestamp.UnixMilli();
    item.cryMeta = Sealed(m.encoded, m.key);
    item.cryKey = Sealed(m.key, a.defaultCollectionKey);
    m.id = api::ID(fake.WithState([&](fake::FakeState& s) {
      item.updatedAt = s.sync.Tick();
      return s.media.Add(std::move(item)).id;
    }));
    return m;
  }

  // Adds the media to the album with the client of `a`, each key sealed with the album's key.
  void AddToAlbum(const Account& a, const RemoteAlbum& album, const std::vector<RemoteMedium>& media) {
    api::CollectionAddMediaRequest items;
    for (const RemoteMedium& m : media) {
      auto cryKey = crypto::Encrypt(m.key, album.key);
      ASSERT_OK(cryKey);
      items.push_back({.CollectionId = album.id, .MediaId = m.id, .CryKey = *cryKey});
    }
    ASSERT_OK(a.client->AddToCollection(ctx, items));
  }

  void RemoveFromAlbum(const Account& a, const RemoteAlbum& album, const RemoteMedium& m) {
    const api::CollectionRemoveMediaRequestItem item{.MediaId = m.id, .CollectionId = album.id};
    ASSERT_OK(a.client->RemoveMediaFromCollection(ctx, std::span(&item, 1)));
  }

  // The medium in the library as the media pull stores an own one; its local id.
  int64_t StoreLocally(const RemoteMedium& m) { return StoreLocally(*repo, m); }
  int64_t StoreLocally(db::Repo& library, const RemoteMedium& m) {
    db::RemoteMedia row;
    row.RemoteID = m.id.String();
    row.FileName = m.metadata.Name;
    row.Ts = m.metadata.Timestamp;
    row.Sha1 = *m.metadata.SHA1Hash;
    row.Xxh3 = m.metadata.XXH3Hash;
    row.Key = m.key;
    row.MetaData = m.encoded;
    row.Status = db::MediaState::Uploaded;
    row.UpdatedAt = Time::Now().UTC();
    row.Version = 1;
    auto stored = library.InsertRemoteMedia(ctx, row);
    EXPECT_OK(stored);
    return stored ? stored->ID : 0;
  }

  // The library's album with that service id; nullopt when there is none.
  std::optional<db::Collection> LocalAlbum(api::ID id) { return repo->FindCollectionByRemoteId(ctx, id.String()); }
  int64_t LocalAlbumId(api::ID id) {
    auto album = LocalAlbum(id);
    EXPECT_TRUE(album) << "no album " << id.String();
    return album ? album->ID : 0;
  }

  // Runs fn on the fake's collection with that id.
  template <class F>
  void OnFakeCollection(api::ID id, F&& fn) {
    fake.WithState([&](fake::FakeState& s) { fn(s.collections.collections.at(id.Int64())); });
  }

  // Log lines (without their time and line end) that contain `part`.
  std::vector<std::string> LogLinesWith(std::string_view part) const {
    return log.TailsWith(part);
  }

  // Set false in a derived constructor for a library that no account logged in to.
  bool logIn = true;

  fake::FakeService fake;
  Context ctx;
  slog_testing::Capture log{slog::LevelDebug};
  std::shared_ptr<i18n::Translations> tr = i18n::NewTranslations();
  temp_dir_testing::TempDir keys{"sync_keys"};
  temp_dir_testing::TempDir cacheDir{"sync_cache"};
  db::library_testing::LibraryCopy lib;
  std::shared_ptr<db::Repo> repo =
      db::NewRepo(lib.Db(), log.logger, std::make_shared<crypto::KeyFileProtector>(keys.Join("protection.key")));
  Account me;
  std::shared_ptr<RemoteSyncService> service;
  RecordingObserver observer;

 private:
  // The service over the library, in me's session.
  std::shared_ptr<RemoteSyncService> NewService() {
    return NewRemoteSyncService(
        *me.client, repo, log.logger,
        cache::NewAccessCache(repo, std::make_shared<cache::FileSystemCache>(cacheDir.Join("cache")),
                              cache::kDefaultMaxCacheSize, log.logger),
        std::make_shared<search::IndexService>(repo, log.logger, tr, 1));
  }

  int media_ = 0;
};

}  // namespace orvanta::sync::collection_sync_testing
