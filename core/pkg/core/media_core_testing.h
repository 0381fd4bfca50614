// Test support: a core over the logged-in library whose connection the test switches, with
// media rows in the library and their representations sealed on the fake service.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/metadata.h"
#include "core/core.h"
#include "core/core_testing.h"
#include "crypto/envelope.h"
#include "db/database.h"
#include "db/models.h"
#include "db/repo.h"
#include "di/di.h"
#include "platform/desktop_platform.h"
#include "testing/fixtures.h"
#include "testing/logged_in_library.h"
#include "utils/bytes.h"
#include "utils/error_testing.h"

namespace orvanta::core::media_core_testing {

// The key every seeded medium is sealed with.
inline Bytes MediaKey() {
  Bytes k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(7 * i + 3);
  return k;
}

inline Bytes BytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The desktop platform with a connection the test switches off and a lookup it makes throw.
class SwitchablePlatform final : public platform::DesktopPlatform {
 public:
  SwitchablePlatform(std::string dataDir, const slog::Logger& log)
      : DesktopPlatform("test-device", std::move(dataDir), log, false) {}
  std::string GetConnectionType() override { return offline ? "offline" : "wifi"; }
  Result<platform::LocalMediaItem> LocalMediaItem(const std::string& reference) override {
    if (lookupThrows) throw std::runtime_error("lookup broke");
    return DesktopPlatform::LocalMediaItem(reference);
  }
  std::atomic<bool> offline = false;
  std::atomic<bool> lookupThrows = false;
};

class MediaCoreTest : public fake::LoggedInLibraryTest {
 protected:
  void SetUp() override {
    LoggedInLibraryTest::SetUp();
    if (HasFatalFailure()) return;
    platform = std::make_shared<SwitchablePlatform>(lib->DataDirectory(), lib->log.logger);
    auto made = NewOrvantaCoreWithComponents(platform, *lib->di);
    ASSERT_TRUE(made) << made.error().Text();
    core = *made;
  }
  void TearDown() override {
    if (core) {
      EXPECT_OK(core->Close());
    }
    core.reset();
    LoggedInLibraryTest::TearDown();
  }

  std::shared_ptr<db::Repo> Repo() { return core_testing::CoreAccess::Repo(*core); }
  // The library row of id; an empty one, and a failure, when there is none.
  db::Medium Row(int64_t id) {
    auto m = Repo()->FindMediaById(lib->ctx, id);
    EXPECT_TRUE(m) << id;
    return m.value_or(db::Medium{});
  }

  // A library row of the type (0 photo, 1 video, 2 motion photo) in state 1; the new id.
  int64_t Seed(int64_t type, std::optional<std::string> localReference, std::optional<int64_t> remoteID) {
    std::optional<std::string> remote;
    if (remoteID) remote = std::to_string(*remoteID);
    api::MediaMetaData md;
    md.Name = "photo.jpg";
    md.Width = 320;
    md.Height = 240;
    int64_t id = 0;
    Error err = lib->di->Db.Get()
                    ->QueryRowContext(lib->ctx,
                                      "INSERT INTO media (remote_id, local_reference, key, meta_data, type, state, "
                                      "file_name, local_bucket) VALUES (?, ?, ?, ?, ?, 1, 'photo.jpg', '') "
                                      "RETURNING id",
                                      remote, localReference, MediaKey(), db::EncodeMetaData(md).value(), type)
                    .Scan(id);
    EXPECT_OK(err);
    return id;
  }

  // A photo on the service (its metadata sealed with a key of its own) and, uploaded, in the
  // library: its local id and its media key; id 0 when it could not be added.
  std::pair<int64_t, std::vector<uint8_t>> SealedOnService(const std::string& name) {
    api::MediaMetaData md;
    md.Name = name;
    md.Width = 320;
    md.Height = 240;
    auto keys = lib->fake.WithState(
        [&](fake::FakeState& s) { return fake::AddSealedMedia(s, lib->account, fake::FakeMedia{}, md); });
    EXPECT_OK(keys);
    if (!keys) return {0, {}};
    int64_t id = 0;
    EXPECT_OK(lib->di->Db.Get()
                  ->QueryRowContext(lib->ctx,
                                    "INSERT INTO media (remote_id, key, meta_data, type, state, file_name, "
                                    "local_bucket) VALUES (?, ?, ?, 0, 1, ?, '') RETURNING id",
                                    std::to_string(keys->mediaId), keys->mediaKey, db::EncodeMetaData(md).value(), name)
                  .Scan(id));
    return {id, keys->mediaKey};
  }

  // The item on the service, its representations sealed with the media key.
  void Upload(int64_t remoteID, const std::map<std::string, std::string>& reps) {
    lib->fake.WithState([&](fake::FakeState& s) {
      fake::FakeMedia m;
      m.id = remoteID;
      m.owner = lib->account.account.id;
      m.status = 1;
      for (const auto& [rep, plain] : reps) {
        std::string key = fmt::format("{}/{}", remoteID, rep);
        auto sealed = crypto::Encrypt(BytesOf(plain), MediaKey()).value();
        s.storage.objects[key] = std::string(sealed.begin(), sealed.end());
        m.objects[key] = int64_t(sealed.size());
      }
      s.media.Add(m);
    });
  }

  std::vector<std::string> LinesWith(std::string_view text) { return lib->log.LinesWith(text); }

  std::shared_ptr<SwitchablePlatform> platform;
  std::shared_ptr<OrvantaCore> core;
};

}  // namespace orvanta::core::media_core_testing
