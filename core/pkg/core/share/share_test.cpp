/*
 * Checks sharing from the reading of a link to its deletion, with real key derivation and a fake
 * service that holds shares, albums and memberships as state. The cases create a share through a
 * core, then look at three things: the answer, the records the fake stored, which they open again
 * with the account's keys, and the requests made. A second account on the same fake opens and
 * accepts links, so it must go before that fake does. Clock and share iteration count are set at
 * the start of each fixture case, which makes end times and names exact. Passwords and access keys
 * are searched for in the logs of both libraries.
 */
#include "core/share/share_area.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/base64.h"
#include "api/paging.h"
#include "core/core.h"
#include "core/core_testing.h"
#include "core/media_core_testing.h"
#include "core/share.h"
#include "crypto/envelope.h"
#include "crypto/keys.h"
#include "db/models.h"
#include "db/repo.h"
#include "exec/exec.h"
#include "platform/image_testing.h"
#include "sync/remote_sync.h"
#include "testing/fixtures.h"
#include "testing/logged_in_library.h"
#include "utils/bytes_testing.h"
#include "utils/clock.h"
#include "utils/error_testing.h"
#include "utils/fs_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::core {
namespace {

namespace fs = std::filesystem;
using core_testing::CoreAccess;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

// One share password for the cases that give theirs: every key derivation costs a million rounds.
const std::string kPassword = "Zq7dZg5RxE8uVpCsFnEn3289ToDsNh";

// ---- Links and keys ---------------------------------------------------------------------------

TEST(ExtractURLPartsTest, ReadsIdAndPasswordOrSaysWhatIsMissing) {
  // Rows with an error leave `id` unused and `password` null, as only the success branch reads
  // them. A last path segment that is empty or not a number is no error but gives id 0, and a path
  // without scheme or host is enough. In the fragment "%2B" becomes "+" while a bare "+" stays, so
  // "p%20w%2B+" reads as "p w++".
  struct Case {
    const char* link;
    int64_t id;
    const char* password;
    const char* error;  // null: success
  } cases[] = {
      {"https://share.example/share/5001#pw", 5001, "pw", nullptr},
      {"https://share.example:8443/s/5001?ref=mail#p%20w%2B+", 5001, "p w++", nullptr},
      {"https://share.example/share/#pw", 0, "pw", nullptr},
      {"https://share.example/share/abc#pw", 0, "pw", nullptr},
      {"/share/7#pw", 7, "pw", nullptr},
      {"https://share.example/share/5001", 0, nullptr, "password not found in URL"},
      {"https://share.example/share/5001#", 0, nullptr, "password not found in URL"},
      {"5001#pw", 0, nullptr, "invalid URL structure, could not find shareId"},
      {"https://share.example#pw", 0, nullptr, "invalid URL structure, could not find shareId"},
      {"https://share.example/share/5001#secret%zz", 0, nullptr,
       R"(parse "https://share.example/share/5001": invalid URL escape in fragment)"},
      {"https://share.example/share/5001#secret%4", 0, nullptr,
       R"(parse "https://share.example/share/5001": invalid URL escape in fragment)"},
      {"https://share.example/sh%zzare/1#pw", 0, nullptr,
       R"(parse "https://share.example/sh%zzare/1": invalid URL escape in path)"},
      {"https://share.example:https/share/1#pw", 0, nullptr,
       R"(parse "https://share.example:https/share/1": invalid port after host)"},
      {"://share.example/share/1#pw", 0, nullptr, R"(parse "://share.example/share/1": missing protocol scheme)"},
      {"https://share.example/share/1\n#pw", 0, nullptr,
       R"(parse "https://share.example/share/1\n": invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto parts = ExtractURLParts(c.link);
    if (c.error == nullptr) {
      ASSERT_OK(parts);
      EXPECT_EQ(parts->ShareId.Int64(), c.id);
      EXPECT_EQ(parts->Password, c.password);
    } else {
      ASSERT_FALSE(parts);
      EXPECT_EQ(parts.error().Text(), c.error);
      // The two rows with a broken escape in the fragment have "secret" in it, so an error that
      // quoted the link past its "#" would fail here. The expected texts show the link cut at that
      // point.
      EXPECT_THAT(parts.error().Text(), Not(HasSubstr("secret")));
    }
  }
  // The display form loses scheme, query and fragment, and with the fragment the password, but
  // keeps a port that is part of the address.
  auto display = linkDisplay("https://share.example:8443/s/5001?ref=mail#pw");
  ASSERT_OK(display);
  EXPECT_EQ(*display, "share.example:8443/s/5001");
}

TEST(ShareKeysTest, DerivesFromTheFixedSaltAndRefusesLowIterationCounts) {
  // Expected values from Python's hashlib.pbkdf2_hmac over kShareSalt and an RFC 5869 HKDF
  // written with hmac: a link made by this client opens only while these stay.
  const shareKeys keys = getShareKeys(kPassword, 1'000'000);
  EXPECT_EQ(keys.AccessKey, bytes_testing::FromHex("9451e0d2e0314c7f8e42a4eeb2fbdb328584d28f930cba272b0cac351e8e9e28"));
  EXPECT_EQ(keys.IndexKey, bytes_testing::FromHex("6ff99b66df89b87fdb396aaeea54891c8c8899dd6dff942126b33c08abe0b2cb"));
  // The floor is inclusive: 1,000,000 rounds passed above and one fewer must throw. It is an
  // exception and not an error result, which is why callers in the share area rely on their guard
  // to turn it into the Panic error.
  try {
    (void)getShareKeys(kPassword, 999'999);
    ADD_FAILURE() << "999,999 iterations were accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid iteration count");
  }
}

// ---- Over the fake ------------------------------------------------------------------------------

// What zbarimg reads from a QR image.
std::string Scan(const std::vector<uint8_t>& jpeg) {
  temp_dir_testing::TempDir dir("share_qr");
  const std::string path = dir.Join("code.jpg");
  // The stream is a temporary, closed and flushed at the end of this statement, so the whole image
  // is on disk before zbarimg opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
  // `--raw` leaves off the symbology prefix, as the cases compare the output with the bare link. A
  // failed run is reported with its error output but does not stop the case; the comparison that
  // follows then fails as well.
  exec::Output out = exec::Command{.Path = "zbarimg", .Args = {"--quiet", "--raw", "-Sbinary", path}}.Run(Context());
  EXPECT_OK(out.Err) << out.Stderr;
  return out.Stdout;
}

// Gives the same moment at every call, so that an end time can be compared exactly with now plus
// the valid minutes, however long the key derivations take.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(Time t) : t_(t) {}
  Time Now() const override { return t_; }

 private:
  Time t_;
};

// The receiving account, made once per binary (one password derivation).
const fake::TestAccount& ReceiverAccount() {
  static const fake::TestAccount account = [] {
    auto made = fake::MakeTestAccount("friend@example.com", "another horse battery staple");
    // Throws because a fatal assertion needs a function returning void. A static whose initializer
    // throws stays uninitialized, so the next call would try again.
    if (!made) throw std::runtime_error(made.error().Text());
    made->account.id = 7002;
    made->account.defaultCollection = 7102;
    made->account.supportToken = "support-7002";
    made->account.firstName = "Other";
    return *std::move(made);
  }();
  return account;
}

// The outcome of an asynchronous creation.
class ShareOutcome final : public ShareCallback {
 public:
  // `result` tells the two outcomes apart: it stays empty after an error, whatever the message
  // says.
  void Error(const std::string& message) override { set(message, std::nullopt); }
  void Result(const ShareResult& result) override { set("", result); }

  // False when nothing came within the limit.
  bool Wait() {
    std::unique_lock lock(mu_);
    // The predicate makes the order of the two threads irrelevant: an outcome set before the wait
    // began is seen at once, and a spurious wake-up goes back to waiting.
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return done_; });
  }
  // Public and read without the lock, so read these two only after Wait has returned true. The
  // mutex then guarantees that the writes of the reporting thread are visible.
  std::string error;
  std::optional<ShareResult> result;

 private:
  // Both callbacks end here. The fields and `done_` change under one lock, so a waiter that sees
  // `done_` also sees the complete outcome.
  void set(const std::string& message, std::optional<ShareResult> r) {
    std::lock_guard lock(mu_);
    error = message;
    result = std::move(r);
    done_ = true;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // Never reset, so an object serves one creation; a second one needs a new ShareOutcome.
  bool done_ = false;
};

// Adds to the media fixture a fixed clock, helpers that place media on the service or only on
// disk, views of the fake's shares, and an optional second account. A case that needs that account
// calls makeReceiver itself; in the others the receiver members stay null.
class ShareTest : public media_core_testing::MediaCoreTest {
 protected:
  void SetUp() override {
    MediaCoreTest::SetUp();
    // A fatal assertion in the base's SetUp only leaves that function. Without this check the next
    // lines would use a library or core that may not have been made.
    if (HasFatalFailure()) return;
    // The lowest count getShareKeys accepts, which keeps the derivations as short as they can be.
    // A case that wants a refusal lowers it after its share is made.
    lib->fake.WithState([](fake::FakeState& s) { s.collections.shareIterations = 1'000'000; });
    CoreAccess::SetClock(*core, std::make_shared<FixedClock>(now));
  }
  // Takes down in reverse order of use: the receiver's core is closed and released first, then its
  // library, and last the base with `lib`, whose fake the receiver's library was given by pointer.
  void TearDown() override {
    if (receiverCore) {
      EXPECT_OK(receiverCore->Close());
    }
    receiverCore.reset();
    receiver.reset();
    MediaCoreTest::TearDown();
  }

  // A medium on the service and in the library, its metadata sealed with its own key.
  int64_t uploaded(const std::string& name) {
    auto [id, key] = SealedOnService(name);
    // Remembered under the library's id, not the service's, so a case can compare the key it
    // unseals from a shared album with the one the medium started with.
    mediaKeys[id] = key;
    return id;
  }
  // A picture on disk, unlike every other, that the library knows but that is not on the
  // service, not queued.
  int64_t local(const std::string& name) {
    const std::string path = lib->home.Join(name);
    // Each call makes the picture 8 pixels wider (320, 328, 336 and so on), so no two files of a
    // case have the same content.
    platform::image_testing::MarkedImage(320 + 8 * pictures++, 240).write_to_file(path.c_str());
    fs_testing::Settle(path);
    auto row = lib->repo->InsertNotImported(lib->ctx, path, name, Time::Unix(1500000000), 0, db::MediaState::NotQueued,
                                            "", {}, false, false);
    EXPECT_OK(row);
    // A failed insert is reported above and answered with 0, so the case goes on with an id that
    // came from no row.
    return row ? row->ID : 0;
  }
  // Reads the library anew at each call, so it shows a service id or state that an upload has just
  // written.
  std::optional<db::Medium> row(int64_t id) { return lib->repo->FindMediaById(lib->ctx, id); }

  fake::FakeShare shareOnFake(const std::string& id) {
    // Returns a copy: later changes on the service need another call. An id the fake does not hold
    // makes `at` throw, which fails the case.
    return lib->fake.WithState([&](fake::FakeState& s) { return s.collections.shares.at(std::stoll(id)); });
  }
  std::string fakeLink(const std::string& id) { return lib->fake.BaseUrl() + "/share/" + id; }
  // Counts both creation endpoints, so 0 means that neither an album share nor an ad-hoc share was
  // requested.
  size_t shareRequests() {
    return lib->fake.RequestsTo("POST", "/api/v1/share").size() +
           lib->fake.RequestsTo("POST", "/api/v1/share/adhoc").size();
  }

  // The second account's library and core on the same fake.
  void makeReceiver() {
    // The assertions here end only this helper. A case must check HasFatalFailure after the call,
    // before it uses `receiverCore`.
    auto made = fake::LoggedInLibrary::Make({.account = &ReceiverAccount(), .service = &lib->fake});
    ASSERT_TRUE(made) << made.error().Text();
    receiver = std::move(*made);
    receiverPlatform =
        std::make_shared<core_testing::ConnectionPlatform>(receiver->DataDirectory(), receiver->log.logger);
    // This core keeps its own clock; only the first account's core was given the fixed one.
    auto c = NewOrvantaCoreWithComponents(receiverPlatform, *receiver->di);
    ASSERT_TRUE(c) << c.error().Text();
    receiverCore = *c;
  }

  // No line of either library's log holds a secret.
  void expectNotLogged(const std::string& secret, const std::string& what) {
    // Every string contains the empty string, so an empty secret would blame each log line for
    // nothing; it is stopped here as a mistake of the case.
    ASSERT_FALSE(secret.empty());
    for (const auto* log : {&lib->log, receiver ? &receiver->log : nullptr}) {
      if (log == nullptr) continue;
      for (const std::string& line : log->Lines()) {
        EXPECT_THAT(line, Not(HasSubstr(secret))) << what;
      }
    }
  }
  // Looks for the key in two spellings, since its encoded text may hold characters that are
  // escaped in a query. The key comes from the fake's record, so the share must exist there.
  void expectAccessKeyNotLogged(const std::string& shareId) {
    const fake::FakeShare s = shareOnFake(shareId);
    const std::string key = api::EncodeBinary(media_core_testing::BytesOf(s.accessKey));
    expectNotLogged(key, "access key");
    expectNotLogged(api::QueryEscape(key), "access key in a query");
  }

  // Local time, so that the generated name reads "2024-05-01 09:30:00" in whatever time zone the
  // tests run.
  const Time now = Time::DateLocal(2024, 5, 1, 9, 30, 0, 0);
  std::map<int64_t, std::vector<uint8_t>> mediaKeys;
  // Counts the pictures made by `local`; it sets their width.
  int pictures = 0;
  std::unique_ptr<fake::LoggedInLibrary> receiver;
  std::shared_ptr<core_testing::ConnectionPlatform> receiverPlatform;
  std::shared_ptr<OrvantaCore> receiverCore;
};

TEST_F(ShareTest, AdHocShareGeneratesNameAndPasswordAndSealsTheMediaForTheLink) {
  const int64_t a = uploaded("a.jpg"), b = uploaded("b.jpg");
  // Zero minutes is accepted and means an end equal to the moment of creation, which the check of
  // `validUntil` against `now` below confirms. Name and password are left empty so that both are
  // generated.
  ShareParameters params{.ValidMinutes = 0, .IDList = fmt::format("{},{}", a, b), .AllowUploads = true};

  auto share = core->CreateAdHocShareSync(NewCoreContext(), params);
  ASSERT_OK(share);

  // Written back into the record.
  EXPECT_EQ(params.Name, "Share 2024-05-01 09:30:00");
  EXPECT_THAT(params.Password, MatchesRegex("[0-9a-zA-Z]{30}"));
  EXPECT_EQ(share->Link, fakeLink(share->RemoteID) + "#" + params.Password);
  EXPECT_EQ(share->LinkDisplay,
            lib->fake.BaseUrl().substr(std::string("http://").size()) + "/share/" + share->RemoteID);
  // The code must carry the complete link with its password, unlike LinkDisplay, which has neither
  // scheme nor fragment.
  EXPECT_EQ(Scan(share->QRCode), share->Link);

  // On the service: ends at creation, may add; a new ad-hoc album sealed with the account's index
  // key, named, holding both media keys sealed with the album key.
  const fake::FakeShare s = shareOnFake(share->RemoteID);
  EXPECT_EQ(s.permission, 1);
  ASSERT_TRUE(s.validUntil);
  EXPECT_EQ(*s.validUntil, now);
  // Album and memberships are copied in one WithState call, so both come from the same state of
  // the service.
  const auto [album, members] = lib->fake.WithState([&](fake::FakeState& st) {
    std::vector<fake::FakeMembership> in;
    for (const auto& m : st.collections.memberships) {
      if (m.collectionId == s.collectionId) in.push_back(m);
    }
    return std::pair(st.collections.collections.at(s.collectionId), in);
  });
  EXPECT_TRUE(album.adhoc);
  // Follows the chain of keys: the account's index key opens the album key, and the album key
  // opens the name, the password and each medium's key. If a link in the chain were sealed with
  // another key, Decrypt would fail at that step.
  auto albumKey = crypto::Decrypt(media_core_testing::BytesOf(album.cryKey), lib->account.indexKey);
  ASSERT_OK(albumKey);
  auto name = crypto::Decrypt(media_core_testing::BytesOf(album.cryName), *albumKey);
  ASSERT_OK(name);
  EXPECT_EQ(std::string(name->begin(), name->end()), params.Name);
  auto password = crypto::Decrypt(media_core_testing::BytesOf(s.cryPassword), *albumKey);
  ASSERT_OK(password);
  EXPECT_EQ(std::string(password->begin(), password->end()), params.Password);
  ASSERT_THAT(members, SizeIs(2));
  for (const auto& m : members) {
    // A membership names the medium by its service id, while `mediaKeys` uses library ids.
    // Whatever is not `a` is taken for `b`, and the key comparison then fails if that is wrong.
    const int64_t local = m.mediaId == std::stoll(*row(a)->RemoteID) ? a : b;
    auto key = crypto::Decrypt(media_core_testing::BytesOf(m.cryKey), *albumKey);
    ASSERT_OK(key);
    EXPECT_EQ(*key, mediaKeys[local]);
  }

  expectNotLogged(params.Password, "password");
  expectAccessKeyNotLogged(share->RemoteID);
}

TEST_F(ShareTest, CreationRefusesBadInputBeforeAnyRequest) {
  // A medium that could be shared, so that the bad second entry of a list is what gets the whole
  // list refused.
  const int64_t a = uploaded("a.jpg");
  struct Case {
    std::string idList;
    bool offline;
    std::string error;
  } cases[] = {
      {"", false, "common.invalid_params"},
      {fmt::format("{},x", a), false, R"(could not parse id x: strconv.ParseInt: parsing "x": invalid syntax)"},
      {fmt::format("{},987654", a), false, "failed to find media by id or media is not uploaded: 987654"},
      {std::to_string(a), true, "common.offline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idList);
    platform->offline = c.offline;
    // Placing the medium and the earlier rows may have left requests behind; from here on the list
    // shows only what this row caused.
    lib->fake.ClearRequests();
    ShareParameters params{.Password = kPassword, .IDList = c.idList};
    auto share = core->CreateAdHocShareSync(NewCoreContext(), params);
    ASSERT_FALSE(share);
    EXPECT_EQ(share.error().Text(), c.error);
    EXPECT_THAT(lib->fake.Requests(), IsEmpty());
  }
  // The same record is used offline and then online. Offline it gives the connection error
  // although album 1 does not exist, which shows that the connection is checked before the album
  // is looked up.
  platform->offline = true;
  lib->fake.ClearRequests();
  ShareCollectionParameters album{.Password = kPassword, .CollectionId = 1};
  auto share = core->CreateCollectionShareSync(NewCoreContext(), album);
  ASSERT_FALSE(share);
  EXPECT_EQ(share.error().Text(), "common.offline");
  platform->offline = false;
  share = core->CreateCollectionShareSync(NewCoreContext(), album);
  ASSERT_FALSE(share);
  EXPECT_EQ(share.error().Text(), "invalid collectionID: 1");
  // Not cleared between the two calls, so this covers the offline refusal and the unknown album
  // together.
  EXPECT_THAT(lib->fake.Requests(), IsEmpty());
}

TEST_F(ShareTest, MediaNotYetUploadedAreUploadedFirstAndAFailedUploadMakesNoShare) {
  // Has no service id and is not queued, so the creation has to upload it on its own.
  const int64_t waiting = local("waiting.jpg");
  ShareParameters params{.Password = kPassword, .ValidMinutes = 60, .IDList = std::to_string(waiting)};
  auto share = core->CreateAdHocShareSync(NewCoreContext(), params);
  ASSERT_OK(share);
  auto after = row(waiting);
  ASSERT_TRUE(after && after->RemoteID);
  EXPECT_EQ(after->State, db::MediaState::Uploaded);
  const fake::FakeShare s = shareOnFake(share->RemoteID);
  // 60 valid minutes are 3,600 seconds after the fixed `now`.
  EXPECT_EQ(*s.validUntil, now.AddSeconds(3600));
  const auto members = lib->fake.WithState([&](fake::FakeState& st) {
    std::vector<int64_t> ids;
    for (const auto& m : st.collections.memberships) {
      if (m.collectionId == s.collectionId) ids.push_back(m.mediaId);
    }
    return ids;
  });
  // The membership must hold the service id that the upload produced, not the library id the case
  // passed in.
  EXPECT_EQ(members, std::vector<int64_t>{std::stoll(*after->RemoteID)});

  struct Case {
    const char* name;
    // The two rows fail at different steps. An answer of 500 makes the upload itself return an
    // error. With the file gone the upload reports none, and only the second read of the medium
    // finds that it still has no service id.
    bool serviceFails;  // else the file is gone
    std::string errorStart;
  } cases[] = {
      {"refused.jpg", true, "failed to upload media {} before sharing: "},
      {"gone.jpg", false, "creating local media remotely did not work, remoteID is still nil: {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = local(c.name);
    if (c.serviceFails) {
      lib->fake.Inject("POST", "/api/v1/media", fake::Injection::Answer(500, "boom"));
    } else {
      // The row was inserted while the file existed and stays in the library; only the picture
      // disappears.
      fs::remove(lib->home.Join(c.name));
    }
    lib->fake.ClearRequests();
    ShareParameters failing{.Password = kPassword, .IDList = std::to_string(id)};
    auto none = core->CreateAdHocShareSync(NewCoreContext(), failing);
    ASSERT_FALSE(none);
    // `errorStart` is chosen at run time, so fmt needs `runtime` to take it as a format string.
    // Only the start is compared, because the text of the upload error follows it.
    EXPECT_THAT(none.error().Text(), StartsWith(fmt::format(fmt::runtime(c.errorStart), id)));
    EXPECT_EQ(shareRequests(), 0u);
    // No key-derivation settings were asked for either: the uploads come first, so a failed one
    // does not cost a derivation.
    EXPECT_THAT(lib->fake.RequestsTo("POST", "/api/v1/account/kdf"), IsEmpty());
    lib->fake.ClearInjections();
  }
}

TEST_F(ShareTest, AlbumNeverSyncedIsPushedSharedAndListedWithTheOwnSharesOnly) {
  const int64_t photo = uploaded("rome.jpg");
  // The album exists only in the library, so the creation must push it before it has a service id
  // to share.
  auto album = lib->repo->InsertNewCollection(lib->ctx, "Trips|||Rome", crypto::NewKey(), std::nullopt);
  ASSERT_OK(album);
  ASSERT_OK(lib->repo->AddMediaToCollection(lib->ctx, album->ID, photo));

  ShareCollectionParameters params{.ValidMinutes = 90, .CollectionId = album->ID};
  auto share = core->CreateCollectionShareSync(NewCoreContext(), params);
  ASSERT_OK(share);
  EXPECT_THAT(params.Password, MatchesRegex("[0-9a-zA-Z]{30}"));
  // Read again because `album` is the row as it was before the push and does not show the new
  // service id.
  auto pushed = lib->repo->GetCollectionById(lib->ctx, album->ID);
  ASSERT_TRUE(pushed && pushed->RemoteID);
  const fake::FakeShare s = shareOnFake(share->RemoteID);
  EXPECT_EQ(std::to_string(s.collectionId), *pushed->RemoteID);
  // `AllowUploads` was left false, which gives permission 0; the ad-hoc case has the opposite.
  EXPECT_EQ(s.permission, 0);
  EXPECT_EQ(Scan(share->QRCode), share->Link);

  // An ad-hoc share whose album the library does not hold is left out of the list.
  ShareParameters adhoc{.Password = kPassword, .Name = "Loose", .IDList = std::to_string(photo)};
  auto loose = core->CreateAdHocShareSync(NewCoreContext(), adhoc);
  ASSERT_OK(loose);

  auto list = core->GetCreatedShares(NewCoreContext());
  ASSERT_OK(list);
  // The service holds two shares of this account now, but mapping the ad-hoc one fails for want of
  // its album, so one remains and the listing as a whole still succeeds.
  ASSERT_EQ(list->Size(), 1);
  const Share& listed = *list->Get(0);
  EXPECT_EQ(listed.RemoteId, share->RemoteID);
  EXPECT_EQ(listed.Name, "Trips|||Rome");
  EXPECT_EQ(listed.Password, params.Password);
  EXPECT_EQ(listed.Link, share->Link);
  EXPECT_FALSE(listed.UploadEnabled);
  // 90 minutes are 5,400 seconds, so a share made at 09:30 ends at 11:00.
  EXPECT_EQ(listed.ValidUntil, now.AddSeconds(90 * 60).RFC3339());
  // Checked before the next listing, which would log the same warning again.
  EXPECT_THAT(lib->log.LinesWith("failed to map share"), SizeIs(1));

  // A share without end lists with an empty end; changes and deletion reach the service.
  lib->fake.WithState(
      [&](fake::FakeState& st) { st.collections.shares.at(std::stoll(share->RemoteID)).validUntil.reset(); });
  list = core->GetCreatedShares(NewCoreContext());
  ASSERT_OK(list);
  ASSERT_EQ(list->Size(), 1);
  EXPECT_EQ(list->Get(0)->ValidUntil, "");

  // Going offline separates the order of the checks in UpdateShare: an unreadable date is reported
  // even without a connection, while a readable one gets as far as the offline error.
  platform->offline = true;
  Error bad = core->UpdateShare(NewCoreContext(), share->RemoteID, "tomorrow", true);
  EXPECT_THAT(bad.Text(), StartsWith("could not parse validUntil: "));
  EXPECT_EQ(core->UpdateShare(NewCoreContext(), share->RemoteID, "2024-06-01T12:00:00.5Z", true).Text(),
            "common.offline");
  EXPECT_EQ(core->DeleteShare(NewCoreContext(), share->RemoteID).Text(), "common.offline");
  EXPECT_EQ(core->GetCreatedShares(NewCoreContext()).error().Text(), "common.offline");
  platform->offline = false;

  ASSERT_OK(core->UpdateShare(NewCoreContext(), share->RemoteID, "2024-06-01T12:00:00.5Z", true));
  fake::FakeShare changed = shareOnFake(share->RemoteID);
  EXPECT_EQ(changed.permission, 1);
  // Half a second is part of the date given, so this also shows that the fraction reaches the
  // service.
  EXPECT_EQ(*changed.validUntil, Time::ParseRFC3339("2024-06-01T12:00:00.5Z").value());
  ASSERT_OK(core->DeleteShare(NewCoreContext(), share->RemoteID));
  // The fake keeps a deleted share with status 1 instead of removing it, so it can still be read
  // here while the listing below no longer has it.
  EXPECT_EQ(shareOnFake(share->RemoteID).status, 1);
  list = core->GetCreatedShares(NewCoreContext());
  ASSERT_OK(list);
  EXPECT_EQ(list->Size(), 0);

  expectNotLogged(params.Password, "password");
  expectAccessKeyNotLogged(share->RemoteID);
}

TEST_F(ShareTest, LinkOfOneAccountOpensAndIsAcceptedByAnother) {
  const int64_t photo = uploaded("shared.jpg");
  ShareParameters params{.Password = kPassword,
                         .Name = "Summer",
                         .ValidMinutes = 60,
                         .IDList = std::to_string(photo),
                         .AllowUploads = true};
  auto share = core->CreateAdHocShareSync(NewCoreContext(), params);
  ASSERT_OK(share);
  const fake::FakeShare s = shareOnFake(share->RemoteID);
  makeReceiver();
  // Leaves the case if the second account could not be set up, as `receiverCore` would be null.
  if (HasFatalFailure()) return;

  auto opened = receiverCore->OpenShare(NewCoreContext(), share->Link);
  ASSERT_OK(opened);
  EXPECT_EQ(opened->Name, "Summer");
  EXPECT_EQ(opened->RemoteId, share->RemoteID);
  EXPECT_TRUE(opened->UploadEnabled);
  EXPECT_EQ(opened->Password, kPassword);
  EXPECT_EQ(opened->Link, share->Link);
  EXPECT_EQ(opened->CollectionID, s.collectionId);
  EXPECT_EQ(opened->CreatedBy, lib->account.account.id);
  // A preview carries no end, although this share was made with 60 valid minutes.
  EXPECT_EQ(opened->ValidUntil, "");

  // A wrong password derives another access key, which the service refuses.
  auto wrong = receiverCore->OpenShare(NewCoreContext(), fakeLink(share->RemoteID) + "#wrong");
  ASSERT_FALSE(wrong);
  // The refusal may be recognized by its status, but the text must show neither the query with the
  // access key nor the password that was tried.
  EXPECT_THAT(wrong.error().Text(), HasSubstr("403"));
  EXPECT_THAT(wrong.error().Text(), Not(HasSubstr("accessKey")));
  EXPECT_THAT(wrong.error().Text(), Not(HasSubstr("wrong")));

  // Accepting derives the keys with the account's settings, not the share's.
  lib->fake.ClearRequests();
  // One request for the account's settings and none for the share's tell which settings were used.
  // Both accounts need equal iteration counts here, or the derived access key would not match the
  // one stored with the share.
  ASSERT_OK(receiverCore->ReceiveShare(NewCoreContext(), share->Link));
  EXPECT_THAT(lib->fake.RequestsTo("POST", "/api/v1/account/kdf"), SizeIs(1));
  EXPECT_THAT(lib->fake.RequestsTo("GET", "/api/v1/share/kdf"), IsEmpty());
  const std::string remoteAlbum = std::to_string(s.collectionId);
  EXPECT_FALSE(receiver->repo->FindCollectionByRemoteId(receiver->ctx, remoteAlbum)) << "accepting writes nothing";
  auto sync = receiver->di->RemoteSyncService.Get();
  // Runs the pull directly. It stores the album, and the link comes from what ReceiveShare left
  // with the sync engine; the service's record alone does not complete it.
  ASSERT_OK(sync->SyncReceivedShares(receiver->ctx, *CoreAccess::Observer(*receiverCore)));
  auto received = receiver->repo->FindCollectionByRemoteId(receiver->ctx, remoteAlbum);
  ASSERT_TRUE(received);
  EXPECT_TRUE(received->ReceivedShare);
  // The stored link is the whole one including the password, which is allowed in the library but
  // not in the logs checked next.
  EXPECT_EQ(received->ShareLink, share->Link);

  expectNotLogged(kPassword, "password");
  expectNotLogged("#" + kPassword, "fragment");
  expectAccessKeyNotLogged(share->RemoteID);
}

TEST_F(ShareTest, OpeningRefusesAShareIterationCountBelowTheFloor) {
  const int64_t photo = uploaded("low.jpg");
  ShareParameters params{.Password = kPassword, .IDList = std::to_string(photo)};
  auto share = core->CreateAdHocShareSync(NewCoreContext(), params);
  ASSERT_OK(share);
  // Lowered only now, since the creation above has to succeed first. The share itself stays as it
  // was; just the count handed out for it changes.
  lib->fake.WithState([](fake::FakeState& s) { s.collections.shareIterations = 999'999; });
  lib->fake.ClearRequests();

  auto opened = core->OpenShare(NewCoreContext(), share->Link);
  ASSERT_FALSE(opened);
  // getShareKeys throws for 999,999, and the guard around the operation turns that into a Panic
  // error that keeps the message, so nothing escapes to the caller.
  EXPECT_TRUE(Is(opened.error(), ErrorKind::Panic)) << opened.error().Text();
  EXPECT_THAT(opened.error().Text(), HasSubstr("invalid iteration count"));
  // The settings were fetched once and the share never: the derivation lies between the two
  // requests and stopped the operation there.
  EXPECT_THAT(lib->fake.RequestsTo("GET", "/api/v1/share/kdf"), SizeIs(1));
  EXPECT_THAT(lib->fake.RequestsTo("GET", "/api/v1/share"), IsEmpty()) << "no request with such keys";
}

TEST_F(ShareTest, AsynchronousCreationReportsToTheCallback) {
  const int64_t photo = uploaded("async.jpg");
  auto made = std::make_shared<ShareOutcome>();
  // The record is a temporary that ends with this statement; the creation works on its own copy.
  core->CreateAdHocShare(NewCoreContext(), ShareParameters{.Password = kPassword, .IDList = std::to_string(photo)},
                         made);
  ASSERT_TRUE(made->Wait());
  ASSERT_TRUE(made->result) << made->error;
  EXPECT_EQ(made->result->Link, fakeLink(made->result->RemoteID) + "#" + kPassword);

  auto refused = std::make_shared<ShareOutcome>();
  // A refusal that needs no request takes the same way as a success: it arrives through the
  // callback, since the call itself returns nothing.
  core->CreateCollectionShare(NewCoreContext(), ShareCollectionParameters{.CollectionId = 424242}, refused);
  ASSERT_TRUE(refused->Wait());
  EXPECT_FALSE(refused->result);
  EXPECT_EQ(refused->error, "invalid collectionID: 424242");
}

class ShareLoggedOutTest : public ShareTest {
 protected:
  // Set in the constructor because GoogleTest runs it before SetUp, where the base builds the
  // library from these options.
  ShareLoggedOutTest() { options.login = fake::LoggedInLibrary::Login::None; }
};

TEST_F(ShareLoggedOutTest, CreatingAndAcceptingNeedAnAccount) {
  lib->fake.ClearRequests();
  // The library has no medium or album 1, so the account error also shows that the account is
  // checked before either is looked up.
  ShareParameters adhoc{.Password = kPassword, .IDList = "1"};
  ShareCollectionParameters album{.Password = kPassword, .CollectionId = 1};
  EXPECT_EQ(core->CreateAdHocShareSync(NewCoreContext(), adhoc).error().Text(), "requires logged in account");
  EXPECT_EQ(core->CreateCollectionShareSync(NewCoreContext(), album).error().Text(), "requires logged in account");
  // This form takes single arguments and no context but ends in the same synchronous creation, so
  // it meets the same check.
  EXPECT_EQ(core->CreateAdHocShareIOS(kPassword, "", "1", 60, false).error().Text(), "requires logged in account");
  EXPECT_EQ(core->ReceiveShare(NewCoreContext(), "https://share.example/share/5001#" + kPassword).Text(),
            "requires logged in account");
  // Covers all four calls above, as the list was cleared only once at the start.
  EXPECT_THAT(lib->fake.Requests(), IsEmpty());
}

}  // namespace
}  // namespace orvanta::core
