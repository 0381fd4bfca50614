// Test support for the sync engine: a RemoteSyncService over a migrated library, logged in on the
// fake service with the shared test account (its keys in the library as a login stores them),
// logging into memory at DEBUG, with small helpers that seed and read the library.
//
//   class MediaPullTest : public service_testing::ServiceFixture {};
//   TEST_F(MediaPullTest, ...) { AddSealed(...); ASSERT_OK(service->SyncRemoteMediaChanges(...)); }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api.h"
#include "api/metadata.h"
#include "cache/access_cache.h"
#include "cache/file_cache.h"
#include "crypto/keys.h"
#include "crypto/protect.h"
#include "db/library_testing.h"
#include "db/models.h"
#include "db/repo.h"
#include "i18n/translations.h"
#include "search/index_service.h"
#include "search/indexers.h"
#include "sync/remote_sync.h"
#include "testing/fake_service.h"
#include "testing/fixtures.h"
#include "utils/error_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::sync::service_testing {

// A medium on the fake (sealed as the client seals it) and in the library as a pull stores it:
// the same service id, key, metadata, state, version, flags and update time, clean.
inline db::Medium StoreSyncedMedium(fake::FakeService& fake, const fake::TestAccount& account, db::Repo& repo,
                                    const Context& ctx, const api::MediaMetaData& md, fake::FakeMedia item = {}) {
  auto keys = fake.WithState([&](fake::FakeState& s) { return fake::AddSealedMedia(s, account, item, md); });
  EXPECT_OK(keys);
  if (!keys) return {};
  const fake::FakeMedia stored = fake.WithState([&](fake::FakeState& s) { return s.media.media.at(keys->mediaId); });
  db::RemoteMedia m;
  m.RemoteID = std::to_string(keys->mediaId);
  m.FileName = md.Name;
  m.Ts = md.Timestamp;
  m.Key = keys->mediaKey;
  auto bytes = db::EncodeMetaData(md);
  EXPECT_OK(bytes);
  if (bytes) m.MetaData = *bytes;
  m.Type = stored.type;
  m.Status = db::MediaState(stored.status);  // the service's number
  m.UpdatedAt = stored.updatedAt;
  m.Version = stored.version;
  m.Format = stored.format;
  m.Liked = stored.liked;
  m.Hidden = stored.hidden;
  auto inserted = repo.InsertRemoteMedia(ctx, m);
  EXPECT_OK(inserted);
  return inserted ? *inserted : db::Medium{};
}

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.WithState([&](fake::FakeState& s) {
      s.accounts.Add(account.account);
      session = s.accounts.StartSession(account.account.id);
    });
    ASSERT_FALSE(fake.Start());
    client.SetBaseUrl(fake.BaseUrl());
    client.SetApiKey(session);

    db::AccountLogin login;
    login.AccountID = std::to_string(account.account.id);
    login.Email = account.account.email;
    login.ApiKey = session;
    login.IndexKey = account.indexKey;
    login.DefaultCollectionKey = account.defaultCollectionKey;
    login.LabelKey = account.labelKey;
    login.MainKey = account.mainKey;
    login.DefaultCollectionID = std::to_string(account.account.defaultCollection);
    ASSERT_OK(repo->SetAccount(ctx, login));
  }

  // Runs SQL directly on the library, past the repository.
  template <class... A>
  void MustExec(std::string_view sql, const A&... args) {
    auto r = lib.Db().ExecContext(Context::Background(), sql, args...);
    ASSERT_OK(r) << "\n" << sql;
  }
  // The one value of a query run directly on the library; T{} after a failed assertion.
  template <class T, class... A>
  T Scalar(std::string_view sql, const A&... args) {
    T v{};
    Error err = lib.Db().QueryRowContext(Context::Background(), sql, args...).Scan(v);
    EXPECT_OK(err) << sql;
    return v;
  }
  // Every row of a one-column query run directly on the library.
  template <class T, class... A>
  std::vector<T> Column(std::string_view sql, const A&... args) {
    std::vector<T> out;
    auto rows = lib.Db().QueryContext(Context::Background(), sql, args...);
    EXPECT_OK(rows) << sql;
    while (rows && rows->Next()) EXPECT_OK(rows->Scan(out.emplace_back()));
    return out;
  }

  // A medium as the media pull stores one: service id `remoteId`, a fresh key, `md` encoded (no
  // metadata at all when md is absent), state 1, version 1, clean.
  db::Medium AddLocalMedium(const std::optional<api::MediaMetaData>& md, int64_t remoteId) {
    db::RemoteMedia m;
    m.RemoteID = std::to_string(remoteId);
    m.FileName = md ? md->Name : "";
    m.Ts = md ? md->Timestamp : Time();
    m.Key = crypto::NewKey();
    if (md) {
      auto bytes = db::EncodeMetaData(*md);
      EXPECT_OK(bytes);
      if (bytes) m.MetaData = *bytes;
    }
    m.Status = db::MediaState::Uploaded;
    m.UpdatedAt = Time::Date(2024, 5, 1, 10, 0, 0, 0, 0);
    m.Version = 1;
    auto inserted = repo->InsertRemoteMedia(ctx, m);
    EXPECT_OK(inserted);
    if (!inserted) return {};
    if (!md) MustExec("UPDATE media SET meta_data = NULL WHERE id = ?", inserted->ID);
    return *inserted;
  }

  // A medium on the fake and in the library as a pull stores it (StoreSyncedMedium).
  db::Medium AddSyncedMedium(const api::MediaMetaData& md, fake::FakeMedia item = {}) {
    return StoreSyncedMedium(fake, account, *repo, ctx, md, std::move(item));
  }
  // What the account's keys open of the fake's copy of a medium (by its service id).
  fake::OpenedMedia OnFake(const db::Medium& m) {
    const int64_t id = std::stoll(m.RemoteID.value_or("0"));
    const fake::FakeMedia item = fake.WithState([&](fake::FakeState& s) { return s.media.media.at(id); });
    auto opened = fake::OpenFakeMedia(account, item);
    EXPECT_OK(opened);
    return opened ? *opened : fake::OpenedMedia{};
  }

  // The medium's metadata record as stored, decoded; an empty record when it does not decode.
  api::MediaMetaData StoredMetadata(int64_t mediaId) {
    auto m = repo->FindMediaById(ctx, mediaId);
    EXPECT_TRUE(m.has_value()) << mediaId;
    if (!m || !m->MetaData) return {};
    auto md = db::DecodeMetaData(*m->MetaData);
    EXPECT_OK(md);
    return md ? *md : api::MediaMetaData{};
  }

  // A person named `name`, active, with the service id when given.
  int64_t AddPerson(const std::string& name, const std::optional<std::string>& remoteId = std::nullopt) {
    auto c = repo->InsertCluster(ctx, name);
    EXPECT_OK(c);
    if (!c) return 0;
    if (remoteId) {
      EXPECT_OK(repo->SetRemoteClusterInfo(ctx, *remoteId, c->ID));
    }
    return c->ID;
  }

  // A visible label of type labelType (keyword 6 unless told) with the service id when given.
  int64_t AddLabel(const std::string& text, const std::optional<std::string>& remoteId, int64_t labelType = 6) {
    auto l = repo->InsertSearchLabel(ctx, 0, labelType, text, 0, true);
    EXPECT_OK(l);
    if (!l) return 0;
    if (remoteId) {
      EXPECT_OK(repo->SetRemoteSearchLabelInfo(ctx, *remoteId, l->ID));
    }
    return l->ID;
  }

  // A face of model 1 on the medium's original, in no person; its vector is unique to its id.
  static db::FaceEmbedding Face(int64_t id, int64_t mediaId) {
    db::FaceEmbedding f;
    f.ID = id;
    f.MediaID = mediaId;
    f.Embedding.assign(128, 0.01f);
    f.Embedding[0] = static_cast<float>(id % 1000) / 1000.0f;
    f.Embedding[1] = static_cast<float>(id / 1000 % 1000) / 1000.0f;
    f.Model = 1;
    f.MinX = 0.125;
    f.MinY = 0.25;
    f.Width = 0.375;
    f.Height = 0.5;
    f.Representation = "orig";
    return f;
  }
  // The same as a metadata entry, as another device would have written it.
  static api::FaceEmbedding MetadataFace(int64_t id) {
    const db::FaceEmbedding f = Face(id, 0);
    api::FaceEmbedding m;
    m.Embedding = f.Embedding;
    m.Model = f.Model;
    m.TopLeftX = static_cast<float>(f.MinX);
    m.TopLeftY = static_cast<float>(f.MinY);
    m.Width = static_cast<float>(f.Width);
    m.Height = static_cast<float>(f.Height);
    m.Id = id;
    return m;
  }

  // The log lines written so far, without their time and line end.
  std::vector<std::string> Logged() const {
    std::vector<std::string> out = log.Tails();
    for (std::string& line : out) {
      if (!line.empty() && line.back() == '\n') line.pop_back();
    }
    return out;
  }
  // Those that contain `part`.
  std::vector<std::string> LinesWith(std::string_view part) const {
    std::vector<std::string> out;
    for (std::string& line : Logged()) {
      if (line.find(part) != std::string::npos) out.push_back(std::move(line));
    }
    return out;
  }

  const fake::TestAccount& account = fake::SharedTestAccount();
  fake::FakeService fake;
  std::string session;
  Context ctx;
  slog_testing::Capture log{slog::LevelDebug};
  std::shared_ptr<i18n::Translations> tr = i18n::NewTranslations();
  temp_dir_testing::TempDir keysDir{"sync_keys"};
  temp_dir_testing::TempDir cacheDir{"sync_cache"};
  db::library_testing::LibraryCopy lib;
  std::shared_ptr<db::Repo> repo =
      db::NewRepo(lib.Db(), log.logger, std::make_shared<crypto::KeyFileProtector>(keysDir.Join("protection.key")));
  api::ApiClient client{std::make_shared<api::RestClient>("", "orvanta/test", log.logger)};
  std::shared_ptr<cache::AccessCache> accessCache = cache::NewAccessCache(
      repo, std::make_shared<cache::FileSystemCache>(cacheDir.Join("cache")), cache::kDefaultMaxCacheSize, log.logger);
  // With the date indexer, which the media pull runs on media whose capture time changed.
  std::shared_ptr<search::IndexService> index = std::make_shared<search::IndexService>(
      repo, log.logger, tr, 1, std::vector<std::shared_ptr<search::Indexer>>{std::make_shared<search::DateIndexer>()});
  std::shared_ptr<RemoteSyncService> service = NewRemoteSyncService(client, repo, log.logger, accessCache, index);
};

}  // namespace orvanta::sync::service_testing
