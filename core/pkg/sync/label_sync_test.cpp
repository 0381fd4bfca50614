/*
 * Checks how labels and persons are turned into sealed records and how they travel between a
 * library and the service. The first tests encode, decode, seal and open single records; the later
 * ones run the sync service against a fake service over HTTP. A `Device` is one logged-in library,
 * and `LabelSyncTest` owns the fake, the session and the log that its devices share. A typical
 * test puts rows into a device and records into the fake, runs a pull or a push, then compares the
 * rows, the requests and the opened records. The fake must be started and must know the session
 * before a device is made.
 */
#include "sync/label_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/base64.h"
#include "api/paging.h"
#include "cache/access_cache.h"
#include "cache/file_cache.h"
#include "crypto/envelope.h"
#include "crypto/keys.h"
#include "crypto/protect.h"
#include "db/library_testing.h"
#include "db/queries.h"
#include "db/queries_label.h"
#include "db/repo.h"
#include "i18n/translations.h"
#include "protobuf/sync/searchlabel.pb.h"
#include "search/index_service.h"
#include "sync/remote_sync.h"
#include "sync/service_testing.h"
#include "testing/fake_service.h"
#include "testing/fixtures.h"
#include "utils/error_testing.h"
#include "utils/slog_testing.h"
#include "utils/temp_dir_testing.h"

namespace orvanta::sync {
namespace {

using temp_dir_testing::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// A SearchLabelSync record field by field, written and read with protobuf itself so that the
// checks do not go through Encode and Decode.
struct Record {
  int32_t type = 0;
  std::string value;
  int32_t language = 0;
  int32_t order = 0;
  // Optional because the record tells an absent field from a zero one: thumbnail 0 is a thumbnail,
  // and a person without `visible` is shown while one with `visible` false is hidden.
  std::optional<int64_t> mergedWith;
  std::optional<bool> visible;
  std::optional<int64_t> thumbnail;

  // Compares presence as well as values, so an absent `visible` does not equal a present false.
  // The encoding tests depend on that difference.
  friend bool operator==(const Record&, const Record&) = default;
  // Used by the test framework when a comparison fails. An absent optional prints as "-", so it
  // can be told from 0 or false in the output.
  friend std::ostream& operator<<(std::ostream& os, const Record& r) {
    return os << fmt::format(
               "{{type {} value {:?} language {} order {} mergedWith {} visible {} thumbnail {}}}", r.type, r.value,
               r.language, r.order, r.mergedWith ? fmt::format("{}", *r.mergedWith) : "-",
               r.visible ? fmt::format("{}", *r.visible) : "-", r.thumbnail ? fmt::format("{}", *r.thumbnail) : "-");
  }
};

// Sets an optional field just when the `Record` has it, so a test can produce records that
// `Encode` does not write, such as a label without `visible`.
std::vector<uint8_t> Write(const Record& r) {
  ::protobuf::SearchLabelSync m;
  m.set_type(r.type);
  m.set_value(r.value);
  m.set_languageid(r.language);
  m.set_autocompleteorder(r.order);
  if (r.mergedWith) m.set_mergedwith(*r.mergedWith);
  if (r.visible) m.set_visible(*r.visible);
  if (r.thumbnail) m.set_thumbnailid(*r.thumbnail);
  std::string bytes = m.SerializeAsString();
  return {bytes.begin(), bytes.end()};
}

// Gives nullopt for bytes that do not parse, so a comparison with an expected `Record` fails
// cleanly instead of reading a half-filled message.
std::optional<Record> Read(std::span<const uint8_t> bytes) {
  ::protobuf::SearchLabelSync m;
  if (!m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return std::nullopt;
  Record r{m.type(), m.value(), m.languageid(), m.autocompleteorder()};
  // The has_ checks are what carry presence over: the plain getter returns 0 for an absent field,
  // which would look like a thumbnail or a target with id 0.
  if (m.has_mergedwith()) r.mergedWith = m.mergedwith();
  if (m.has_visible()) r.visible = m.visible();
  if (m.has_thumbnailid()) r.thumbnail = m.thumbnailid();
  return r;
}

// Takes type, text, language, while `Device::AddLabel` takes language, type, text. The row from
// AddLabel(1, 6, "beach", 3, true) matches LabelRecord(6, "beach", 1, 3, true); swapped numbers
// would still compile.
Record LabelRecord(int32_t type, std::string value, int32_t language, int32_t order, bool visible) {
  return Record{.type = type, .value = std::move(value), .language = language, .order = order, .visible = visible};
}

// `visible` is the negated hidden flag, so PersonRecord("Bob", false, 5, 77) is a hidden Bob with
// thumbnail 5, merged into 77. The thumbnail comes before the merge target; both are the same
// type, so the compiler does not notice a swap.
Record PersonRecord(std::string name, std::optional<bool> visible, std::optional<int64_t> thumbnail = {},
                    std::optional<int64_t> mergedWith = {}) {
  return Record{
      .type = 10, .value = std::move(name), .mergedWith = mergedWith, .visible = visible, .thumbnail = thumbnail};
}

// ---- the record ----

TEST(LabelRecordTest, EncodeWritesThePresenceOfEachKind) {
  // The records are encoded while the table is built; the loop looks at each result under its case
  // name, so an encoding error is reported for the case it belongs to.
  const struct {
    const char* name;
    Result<std::vector<uint8_t>> encoded;
    Record want;
  } cases[] = {
      {"visible label", Encode({.Type = 6, .Value = "beach", .LanguageId = 1, .AutoCompleteOrder = 3, .Visible = true}),
       LabelRecord(6, "beach", 1, 3, true)},
      {"invisible label keeps visible present",
       Encode({.Type = 2, .Value = "Paris", .LanguageId = 0, .AutoCompleteOrder = 0, .Visible = false}),
       LabelRecord(2, "Paris", 0, 0, false)},
      {"plain person", EncodePerson({.Name = "Ann"}), PersonRecord("Ann", true)},
      {"hidden person with merge and thumbnail",
       EncodePerson({.Name = "Bob", .mergedWith = api::ID(77), .Hidden = true, .ThumbnailID = 5}),
       PersonRecord("Bob", false, 5, 77)},
      {"thumbnail 0 is a thumbnail", EncodePerson({.Name = "", .ThumbnailID = 0}), PersonRecord("", true, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be the fatal check: the next line dereferences the result, which holds no bytes after
    // an error.
    ASSERT_OK(c.encoded);
    EXPECT_EQ(Read(*c.encoded), c.want);
  }
}

TEST(LabelRecordTest, DecodeTellsLabelsFromPersonsAndReadsPresence) {
  using Decoded = std::variant<search::SearchLabel, Person>;
  // The first case builds its `Record` by hand because `LabelRecord` cannot leave `visible` out.
  // Together with "person without visible is shown" it pins the opposite defaults: the same
  // missing flag makes a label invisible and a person shown.
  const struct {
    const char* name;
    Record record;
    Decoded want;
  } cases[] = {
      {"label without visible is invisible", Record{.type = 6, .value = "beach", .language = 1, .order = 3},
       search::SearchLabel{.Type = 6, .Value = "beach", .LanguageId = 1, .AutoCompleteOrder = 3, .Visible = false}},
      {"visible label", LabelRecord(6, "beach", 1, 3, true),
       search::SearchLabel{.Type = 6, .Value = "beach", .LanguageId = 1, .AutoCompleteOrder = 3, .Visible = true}},
      {"date label", LabelRecord(0, "2024", 0, 0, true),
       search::SearchLabel{.Type = 0, .Value = "2024", .Visible = true}},
      {"person without visible is shown", PersonRecord("Ann", std::nullopt), Person{.Name = "Ann"}},
      {"person visible false is hidden", PersonRecord("Ann", false), Person{.Name = "Ann", .Hidden = true}},
      {"person with merge and thumbnail", PersonRecord("Bob", true, 5, 77),
       Person{.Name = "Bob", .mergedWith = api::ID(77), .ThumbnailID = 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = Decode(Write(c.record));
    ASSERT_OK(decoded);
    EXPECT_EQ(*decoded, c.want);
  }
}

TEST(LabelRecordTest, UnreadableRecordsFail) {
  // Every byte has its top bit set, which in the wire format means that another byte follows. The
  // first field tag therefore does not end before the data does, and parsing fails.
  const std::vector<uint8_t> garbage = {0xff, 0xff, 0xff};
  auto decoded = Decode(garbage);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().Text(), "proto: cannot parse protobuf.SearchLabelSync: invalid wire format or UTF-8");

  // Text that could not be read back is not written.
  auto label = encryptSearchLabelToApi({.Type = 6, .Value = "bad\xff"}, crypto::NewKey());
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error().Text(), "error encoding search label bad\xff: proto: string field contains invalid UTF-8");
  // 0xc3 opens a two-byte UTF-8 sequence whose second byte is missing, so the name is refused
  // before anything is sealed.
  auto person = encryptPersonToApi({.Name = "\xc3"}, crypto::NewKey());
  ASSERT_FALSE(person);
  EXPECT_THAT(person.error().Text(), StartsWith("error encoding person \xc3: "));

  // The name is valid here, so encoding succeeds and the empty key is what fails. The text says
  // "encrypting" rather than "encoding", which tells the two stages apart.
  auto unsealed = encryptPersonToApi({.Name = "Ann"}, {});
  ASSERT_FALSE(unsealed);
  EXPECT_EQ(unsealed.error().Text(), "error encrypting person Ann: must not encrypt with empty key");
}

TEST(LabelRecordTest, SealedRecordsOpenOnlyWithTheirKey) {
  const auto key = crypto::NewKey();
  api::SearchLabel entry;
  entry.Id = api::ID(9001);
  entry.UpdatedAt = Time::Date(2024, 5, 1, 10, 0, 0, 0, 0);
  // A deleted entry is opened like a live one: the status is handed on, and it is the pull that
  // decides what to do with it.
  entry.Status = api::SearchLabelStatus::Deleted;
  entry.Version = 3;
  auto sealed = encryptPersonToApi({.Name = "Ann", .Hidden = true, .ThumbnailID = 5}, key);
  ASSERT_OK(sealed);
  entry.CryLabel = *sealed;

  auto opened = decryptSearchLabelFromApi(key, entry);
  ASSERT_OK(opened);
  EXPECT_EQ(opened->Id, api::ID(9001));
  EXPECT_EQ(opened->UpdatedAt, entry.UpdatedAt);
  EXPECT_EQ(opened->Status, api::SearchLabelStatus::Deleted);
  EXPECT_EQ(opened->Version, 3);
  EXPECT_EQ(std::get<Person>(opened->Label), (Person{.Name = "Ann", .Hidden = true, .ThumbnailID = 5}));

  // Same entry, another key: the envelope is authenticated, so a wrong key gives an error instead
  // of garbage that might happen to parse.
  auto wrongKey = decryptSearchLabelFromApi(crypto::NewKey(), entry);
  ASSERT_FALSE(wrongKey);
  EXPECT_EQ(wrongKey.error().Text(),
            "error decrypting collectionKey for search label 9001: message authentication failed");

  // Sealed with the right key, but the content is no record. Decryption succeeds and decoding
  // fails, so the error has to name the second stage.
  auto notARecord = crypto::Encrypt(std::vector<uint8_t>{0xff, 0xff}, key);
  ASSERT_OK(notARecord);
  entry.CryLabel = *notARecord;
  auto undecodable = decryptSearchLabelFromApi(key, entry);
  ASSERT_FALSE(undecodable);
  EXPECT_THAT(undecodable.error().Text(), StartsWith("error decoding search label 9001: proto: cannot parse"));
}

// ---- pull and push against the fake ----

// A person row with the columns the record does not read (dirty).
struct PersonRow {
  int64_t ID = 0;
  std::string Name;
  std::optional<int64_t> ThumbnailID;
  std::optional<int64_t> MergedWith;
  bool Hidden = false;
  std::optional<std::string> RemoteID;
  db::ClusterState State = db::ClusterState::Active;
  int64_t Dirty = 0;
  std::optional<Time> UpdatedAt;
  // Listed in the same order as the columns that `allPersons` selects; a column added to one needs
  // its place in the other.
  ORVANTA_DB_FIELDS(ID, Name, ThumbnailID, MergedWith, Hidden, RemoteID, State, Dirty, UpdatedAt)
};

// There is no filter on state, so a person that is merely marked as merged or deleted still shows
// up, and a missing name means that the row is really gone. The order by id lets tests address
// persons by index.
constexpr db::ManyQuery allPersons = R"(-- name: AllPersons :many
SELECT id, name, thumbnail_id, merged_with, hidden, remote_id, state, dirty, updated_at FROM clusters ORDER BY id
)";

// One library of the shared test account, logged in on the fake, with its own sync service.
class Device {
 public:
  // Each device logs in with the same session and the same account keys but has its own library
  // and directories. The shared label key is what lets one device open the records that another
  // one sealed.
  Device(const std::string& baseUrl, const std::string& session, const slog::Logger& logger) {
    client.SetBaseUrl(baseUrl);
    client.SetApiKey(session);
    const fake::TestAccount& a = fake::SharedTestAccount();
    db::AccountLogin login;
    login.AccountID = std::to_string(a.account.id);
    login.Email = a.account.email;
    login.ApiKey = session;
    login.IndexKey = a.indexKey;
    login.DefaultCollectionKey = a.defaultCollectionKey;
    login.LabelKey = a.labelKey;
    login.MainKey = a.mainKey;
    login.DefaultCollectionID = std::to_string(a.account.defaultCollection);
    // EXPECT rather than ASSERT, because a fatal check leaves the function with a return value
    // that a constructor cannot have.
    EXPECT_OK(repo->SetAccount(ctx, login));
    service = NewRemoteSyncService(
        client, repo, logger,
        cache::NewAccessCache(repo, std::make_shared<cache::FileSystemCache>(cacheDir.Join("cache")),
                              cache::kDefaultMaxCacheSize, logger),
        std::make_shared<search::IndexService>(repo, logger, tr, 1));
  }

  // Persons are pulled and pushed just with this feature on; labels travel either way. A test
  // about persons must call this before its first sync.
  void FaceSync(bool on) { EXPECT_OK(repo->SetFeatureEnabled(ctx, "face_sync", on)); }
  // Every later pull is a first pull no more: it looks labels up.
  void StartCursor() { EXPECT_OK(repo->SetSetting(ctx, "remoteSearchLabelCursor", "")); }
  // Empty as long as no cursor has been stored. Tests use this to see that a failed first listing
  // left no trace and that a successful pull did.
  std::optional<std::string> Cursor() { return repo->GetSetting(ctx, "remoteSearchLabelCursor"); }

  // A failing query is recorded as a test failure and gives an empty list, so the caller can go on
  // without checking a result itself.
  std::vector<db::SearchLabel> Labels() {
    auto rows = db::SearchLabelDump(lib.Db(), ctx);
    EXPECT_OK(rows);
    return rows ? *rows : std::vector<db::SearchLabel>{};
  }
  // Finds the first label with the text, so tests keep their texts unique. The result is a copy:
  // changing it does nothing until it is handed to `UpdateSearchLabel`.
  std::optional<db::SearchLabel> Label(const std::string& text) {
    for (auto& l : Labels()) {
      if (l.Text == text) return l;
    }
    return std::nullopt;
  }
  std::vector<PersonRow> Persons() {
    auto rows = lib.Db().Many<PersonRow>(ctx, allPersons);
    EXPECT_OK(rows);
    return rows ? *rows : std::vector<PersonRow>{};
  }
  // Looks persons up by their present name. After a rename the old name finds nothing, so tests
  // that rename persons keep the local ids as well.
  std::optional<PersonRow> PersonNamed(const std::string& name) {
    for (auto& p : Persons()) {
      if (p.Name == name) return p;
    }
    return std::nullopt;
  }
  // Writes to the tables directly, for rows that need exact values the repo calls do not let a
  // test choose, such as a fixed change time or a merged person that is not dirty.
  void Sql(const std::string& sql) { EXPECT_OK(lib.Db().ExecContext(ctx, sql)) << sql; }

  // A photo of the account on the fake, in this library as the media pull stores it; its local id.
  int64_t AddSyncedPhoto(fake::FakeService& fake, const std::string& name) {
    // The photo has to exist on the fake as well as here, since another library can show a face
    // only after it has pulled the medium the face belongs to.
    api::MediaMetaData md;
    md.Name = name;
    md.Width = 4000;
    md.Height = 3000;
    md.Timestamp = Time::Date(2024, 6, 1, 12, 0, 0, 0, 7200);
    return service_testing::StoreSyncedMedium(fake, fake::SharedTestAccount(), *repo, ctx, md).ID;
  }
  // A face of the medium in the person (0: none), to be sent.
  void AddFace(int64_t id, int64_t mediaId, int64_t person) {
    db::FaceEmbedding f;
    f.ID = id;
    f.MediaID = mediaId;
    f.Embedding.assign(128, 0.01f);
    // Gives each face its own embedding: face 11 starts with 0.011 and face 12 with 0.012, the
    // other 127 values being equal.
    f.Embedding[0] = static_cast<float>(id) / 1000.0f;
    f.Model = 1;
    f.Width = 0.25;
    f.Height = 0.25;
    f.Representation = "orig";
    f.ClusterID = person;
    EXPECT_OK(repo->InsertFaceEmbeddingsBulk(ctx, {f}, true));
  }
  // The person the face is in; 0 for none, -1 when there is no such face.
  int64_t PersonOfFace(int64_t id) {
    auto f = repo->GetFaceEmbeddingById(ctx, id);
    EXPECT_OK(f);
    // -1 is neither a person's id nor the 0 for "no person", so a lost face cannot pass for an
    // unassigned one in a comparison.
    if (!f || !*f) return -1;
    return (*f)->ClusterID.value_or(0);
  }

  // A label as the indexer makes it: new and changed.
  int64_t AddLabel(int64_t language, int64_t type, const std::string& text, int64_t order, bool visible) {
    // The row starts out dirty and without a service id, so the next push creates it on the
    // service. Returns 0 when the insert failed.
    auto row = repo->InsertSearchLabel(ctx, language, type, text, order, visible);
    EXPECT_OK(row);
    return row ? row->ID : 0;
  }
  // A person as the service handed it out: clean, with its service id.
  int64_t AddSyncedPerson(const std::string& name, int64_t remoteId, std::optional<int64_t> thumbnail = {},
                          bool hidden = false) {
    // The bulk insert is not asked for the new id; the row is looked up by name afterwards. The
    // name must therefore not be in the library yet, or the id of another person may come back.
    EXPECT_OK(repo->InsertClustersBulk(
        ctx,
        {db::Cluster{.Name = name, .ThumbnailID = thumbnail, .Hidden = hidden, .RemoteID = std::to_string(remoteId)}}));
    auto p = PersonNamed(name);
    return p ? p->ID : 0;
  }

  Context ctx;
  std::shared_ptr<i18n::Translations> tr = i18n::NewTranslations();
  // Members are initialised from top to bottom, and the initialiser of `repo` uses `lib` and
  // `keys`, so both must stay above it. Destruction runs the other way: `service` is released
  // before `repo`, and both before the library copy and the directories.
  TempDir keys{"label_sync_keys"};
  TempDir cacheDir{"label_sync_cache"};
  db::library_testing::LibraryCopy lib;
  std::shared_ptr<db::Repo> repo =
      db::NewRepo(lib.Db(), slog::Logger(), std::make_shared<crypto::KeyFileProtector>(keys.Join("protection.key")));
  api::ApiClient client{std::make_shared<api::RestClient>("", "orvanta/test", slog::Logger())};
  std::shared_ptr<RemoteSyncService> service;
};

class LabelSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session is registered with the fake before `NewDevice` hands it to a device, and the
    // fake is started before its base URL is read. Another order would give the device a session
    // or an address that does not work.
    fake.WithState([&](fake::FakeState& s) {
      s.accounts.Add(keys.account);
      session = s.accounts.StartSession(keys.account.id);
    });
    ASSERT_FALSE(fake.Start());
    device = NewDevice();
  }

  // A further library of the same account and session. Its log goes to the same capture, so a test
  // with several devices sees the lines of all of them together.
  std::unique_ptr<Device> NewDevice() { return std::make_unique<Device>(fake.BaseUrl(), session, log.logger); }

  // A record on the fake, sealed with the account's label key (or another); its service id.
  int64_t PutRemote(const Record& r, int32_t status = 0, std::optional<std::vector<uint8_t>> key = {}) {
    // Puts the record straight into the fake's state, so it does not count as a request. Status 1
    // marks a deletion. The id is the fake's next one: with nextId set to 7001, the first call
    // returns 7001 and the second 7002, which lets a test aim a record at a row it has prepared.
    auto sealed = crypto::Encrypt(Write(r), key ? *key : keys.labelKey);
    EXPECT_OK(sealed);
    return fake.WithState([&](fake::FakeState& s) {
      fake::FakeSearchLabel l{
          s.labels.nextId++, keys.account.id, s.sync.Tick(), status, 1, std::string(sealed->begin(), sealed->end())};
      s.labels.labels[l.id] = l;
      return l.id;
    });
  }
  // The fake's record with that id, opened with the label key.
  std::optional<Record> OpenRemote(int64_t id) {
    std::string sealed = fake.WithState([&](fake::FakeState& s) { return s.labels.labels.at(id).cryLabel; });
    // Opens with the account's label key, so a record sealed with another key fails the test here
    // and gives nullopt.
    auto plain = crypto::Decrypt(std::vector<uint8_t>(sealed.begin(), sealed.end()), keys.labelKey);
    EXPECT_OK(plain);
    return plain ? Read(*plain) : std::nullopt;
  }
  // Takes the service id as a row holds it. A row that was never sent gives nullopt, so comparing
  // it with an expected record fails instead of converting a missing id.
  std::optional<Record> OpenRemote(const std::optional<std::string>& id) {
    if (!id) return std::nullopt;
    return OpenRemote(std::stoll(*id));
  }
  // The entries of every PATCH to the label address, in order, each opened.
  struct SentUpdate {
    int64_t id;
    bool deleted;
    Record record;
  };
  // The outer list has one element for each request and the inner one holds its entries, so the
  // size of the result counts batches. A request that the fake was told to refuse is included too:
  // a push whose third batch fails still shows three.
  std::vector<std::vector<SentUpdate>> SentUpdates() {
    std::vector<std::vector<SentUpdate>> out;
    for (const auto& r : fake.RequestsTo("PATCH", "/api/v1/search-label")) {
      auto body = nlohmann::json::parse(r.body);
      std::vector<SentUpdate> batch;
      for (const auto& e : body) {
        std::string b64 = e.at("cryLabel").get<std::string>();
        auto bytes = api::DecodeBinary(b64);
        // Decoding, decrypting and parsing are chained so that a failure at any stage ends as a
        // missing record, which the check below reports with the entry's text.
        auto plain = bytes ? crypto::Decrypt(*bytes, keys.labelKey) : Result<std::vector<uint8_t>>(bytes.error());
        auto record = plain ? Read(*plain) : std::nullopt;
        EXPECT_TRUE(record) << "an entry that does not open: " << b64;
        // The id travels as a string, and a missing "delete" counts as false. An entry that did
        // not open is kept with an empty record, so the others stay at their positions.
        batch.push_back(
            {std::stoll(e.at("id").get<std::string>()), e.value("delete", false), record.value_or(Record{})});
      }
      out.push_back(std::move(batch));
    }
    return out;
  }
  // Everything but the GETs, in order. A pull sends none of these, so an empty list shows that
  // nothing was pushed.
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    for (const auto& r : fake.Requests()) {
      if (r.method != "GET") out.push_back(r.method + " " + r.path);
    }
    return out;
  }

  const fake::TestAccount& keys = fake::SharedTestAccount();
  // Declared before `device`, as is the log: members are destroyed in reverse order, so the device
  // goes while the service it talks to and the logger it writes to still exist.
  fake::FakeService fake;
  std::string session;
  Context ctx;
  // Debug level is needed because many tests recognise a skipped record by its debug line.
  slog_testing::Capture log{slog::LevelDebug};
  std::unique_ptr<Device> device;
};

using LabelPullTest = LabelSyncTest;

// No cursor is stored, so this is a first pull, which passes deletions over even when a local twin
// exists. Three rows remain: "beach" joined with its record, "gone" still dirty and without a
// service id, and the new "Paris". "never" leaves no row.
TEST_F(LabelPullTest, FirstPullInsertsLiveLabelsAndPassesDeletedOnesOver) {
  Device& d = *device;
  d.AddLabel(1, 6, "beach", 1, false);  // a local twin without service id
  d.AddLabel(1, 6, "gone", 1, true);    // deleted on the service; a later pull would find and drop it
  const int64_t beach = PutRemote(LabelRecord(6, "beach", 1, 3, true));
  const int64_t gone = PutRemote(LabelRecord(6, "gone", 1, 1, true), 1);
  const int64_t paris = PutRemote(LabelRecord(2, "Paris", 2, 5, false));
  const int64_t never = PutRemote(LabelRecord(6, "never", 1, 1, true), 1);

  ASSERT_OK(d.service->SyncRemoteSearchLabels(ctx));

  auto labels = d.Labels();
  ASSERT_THAT(labels, SizeIs(3));
  auto b = d.Label("beach");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->RemoteID, std::to_string(beach));
  EXPECT_EQ(b->Dirty, 0);
  // The local twin was invisible and the record visible: false or true gives true. A later pull
  // leaves the local flag as it is, which the next test checks with the same pair.
  EXPECT_TRUE(b->Visible);  // either flag
  auto g = d.Label("gone");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->RemoteID, std::nullopt);
  EXPECT_EQ(g->Dirty, 1);
  auto p = d.Label("Paris");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Language, 2);
  EXPECT_EQ(p->LabelType, 2);
  EXPECT_EQ(p->AutocompleteOrder, 5);
  EXPECT_EQ(p->Dirty, 0);
  EXPECT_EQ(p->State, db::SearchLabelState::Active);
  EXPECT_EQ(p->RemoteID, std::to_string(paris));
  EXPECT_FALSE(p->Visible);
  EXPECT_FALSE(d.Label("never"));
  EXPECT_THAT(
      log.Tails(),
      Contains(StartsWith(fmt::format("level=DEBUG msg=\"skipping deleted search label\" \"remote id\"={}", gone))));
  EXPECT_THAT(
      log.Tails(),
      Contains(StartsWith(fmt::format("level=DEBUG msg=\"skipping deleted search label\" \"remote id\"={}", never))));
  // The stored cursor is what turns the next pull into a later one, with lookups and deletions.
  EXPECT_TRUE(d.Cursor());
}

TEST_F(LabelPullTest, LaterPullsFindLabelsByServiceIdThenByContent) {
  Device& d = *device;
  d.StartCursor();
  const int64_t twin = d.AddLabel(1, 6, "beach", 1, false);
  d.AddLabel(1, 6, "gone", 1, true);
  const int64_t related = d.AddLabel(1, 6, "kept", 1, true);
  const int64_t unrelated = d.AddLabel(1, 6, "dropped", 1, true);
  const int64_t renamed = d.AddLabel(1, 6, "old text", 1, true);
  ASSERT_OK(d.repo->SetRemoteSearchLabelInfo(ctx, "7001", related));
  ASSERT_OK(d.repo->SetRemoteSearchLabelInfo(ctx, "7002", unrelated));
  ASSERT_OK(d.repo->SetRemoteSearchLabelInfo(ctx, "7003", renamed));
  // The relation below names medium 1, so it relies on this being the first row of the media
  // table.
  d.Sql("INSERT INTO media (type, state) VALUES (0, 1)");
  // This relation is the one difference that matters between "kept" and "dropped": both are
  // deleted on the service, but a label that still has media stays in the library.
  ASSERT_OK(d.repo->InsertSearchLabelMedia(ctx, related, 1));
  // The records take the ids 7001 to 7005 in the order they are put: "kept", "dropped" and "new
  // text" meet the rows given 7001 to 7003 above, while "beach" and "gone" get 7004 and 7005,
  // which no row has, and are found by their content. Moving one of the calls changes which row it
  // meets.
  fake.WithState([](fake::FakeState& s) { s.labels.nextId = 7001; });
  PutRemote(LabelRecord(6, "kept", 1, 1, true), 1);
  PutRemote(LabelRecord(6, "dropped", 1, 1, true), 1);
  PutRemote(LabelRecord(6, "new text", 1, 1, true));  // a change of a label already known stays remote
  const int64_t beach = PutRemote(LabelRecord(6, "beach", 1, 3, true));
  const int64_t gone = PutRemote(LabelRecord(6, "gone", 1, 1, true), 1);

  ASSERT_OK(d.service->SyncRemoteSearchLabels(ctx));

  auto b = d.Label("beach");
  ASSERT_TRUE(b);
  // The same local id shows that the record was attached to the existing row and no second one was
  // added.
  EXPECT_EQ(b->ID, twin);
  EXPECT_EQ(b->RemoteID, std::to_string(beach));
  EXPECT_EQ(b->Dirty, 0);
  EXPECT_FALSE(b->Visible);  // attached as it is
  EXPECT_FALSE(d.Label("gone")) << "attached to " << gone << ", then dropped as unrelated";
  EXPECT_TRUE(d.Label("kept"));
  EXPECT_FALSE(d.Label("dropped"));
  EXPECT_TRUE(d.Label("old text"));
  EXPECT_FALSE(d.Label("new text"));
  EXPECT_THAT(d.Labels(), SizeIs(3));
}

TEST_F(LabelPullTest, PagesAreCountedAndTheCursorFollowsThem) {
  // The client asks for 2000 entries but the fake hands out two at a time: five records come as
  // pages of 2, 2 and 1, and the callback hears the running totals 2, 4 and 5.
  fake.WithState([](fake::FakeState& s) { s.sync.pageSize = 2; });
  for (int i = 0; i < 5; ++i) PutRemote(LabelRecord(6, fmt::format("kw{}", i), 1, i, true));
  std::vector<int32_t> told;
  ASSERT_OK(device->service->SyncRemoteSearchLabels(ctx, [&](int32_t n) { told.push_back(n); }));
  EXPECT_THAT(told, ElementsAre(2, 4, 5));
  EXPECT_THAT(device->Labels(), SizeIs(5));

  auto requests = fake.RequestsTo("GET", "/api/v1/sync/search-label");
  ASSERT_THAT(requests, SizeIs(3));
  EXPECT_EQ(requests[0].query, "cursor=&count=2000");
  EXPECT_THAT(log.Tails(), Contains(StartsWith("level=DEBUG msg=\"retrieved search labels\" count=2 duration=")));

  // Nothing new: one more request from the stored cursor, which stays.
  const auto cursor = device->Cursor();
  ASSERT_TRUE(cursor);
  told.clear();
  ASSERT_OK(device->service->SyncRemoteSearchLabels(ctx, [&](int32_t n) { told.push_back(n); }));
  // With nothing new the callback is still called once, with 0.
  EXPECT_THAT(told, ElementsAre(0));
  requests = fake.RequestsTo("GET", "/api/v1/sync/search-label");
  ASSERT_THAT(requests, SizeIs(4));
  EXPECT_EQ(requests[3].query, fmt::format("cursor={}&count=2000", api::QueryEscape(*cursor)));
  EXPECT_EQ(device->Cursor(), cursor);
}

TEST_F(LabelPullTest, ARecordThatDoesNotOpenEndsThePageAndItIsReadAgain) {
  Device& d = *device;
  d.StartCursor();
  // Pages of three: the first holds first0 to first2, the second the deletion of "known", then
  // "second", then "broken". The record that does not open is last on purpose, so that the page
  // has both a change and a new label before it.
  fake.WithState([](fake::FakeState& s) { s.sync.pageSize = 3; });
  const int64_t known = d.AddLabel(1, 6, "known", 1, true);
  for (int i = 0; i < 3; ++i) PutRemote(LabelRecord(6, fmt::format("first{}", i), 1, i, true));
  const int64_t deletion = PutRemote(LabelRecord(6, "known", 1, 1, true), 1);
  // Ties the local label to the deletion's id, which is known just after the record has been put.
  ASSERT_OK(d.repo->SetRemoteSearchLabelInfo(ctx, std::to_string(deletion), known));
  PutRemote(LabelRecord(6, "second", 1, 1, true));
  // Sealed with a key the account does not have, so opening fails although the record inside is
  // valid.
  const int64_t broken = PutRemote(LabelRecord(6, "broken", 1, 1, true), 0, crypto::NewKey());

  Error err = d.service->SyncRemoteSearchLabels(ctx);
  EXPECT_EQ(err.Text(), fmt::format("could not process remote search labels: could not decrypt search label: error "
                                    "decrypting collectionKey for search label {}: message authentication failed",
                                    broken));
  EXPECT_TRUE(d.Label("first2"));
  // A deletion takes effect as soon as it is met, while new labels are gathered and stored at the
  // end of the page. An error in between keeps the first and loses the second, so the cursor must
  // not move past this page.
  EXPECT_FALSE(d.Label("known"));   // changes made before the record stay
  EXPECT_FALSE(d.Label("second"));  // the page's new labels are not stored
  const auto cursor = d.Cursor();   // the first page's

  // Sealed right, the page is read again from the same cursor.
  auto sealed = crypto::Encrypt(Write(LabelRecord(6, "broken", 1, 1, true)), keys.labelKey);
  ASSERT_OK(sealed);
  // Just the sealed bytes are replaced. The entry keeps its id and its change stamp, and so its
  // place behind the stored cursor.
  fake.WithState(
      [&](fake::FakeState& s) { s.labels.labels.at(broken).cryLabel.assign(sealed->begin(), sealed->end()); });
  fake.ClearRequests();
  // The second reading meets the deletion of "known" again, whose row is already gone; the pull
  // has to accept that, or the page could never be finished.
  ASSERT_OK(d.service->SyncRemoteSearchLabels(ctx));
  auto requests = fake.RequestsTo("GET", "/api/v1/sync/search-label");
  ASSERT_THAT(requests, Not(IsEmpty()));
  EXPECT_EQ(requests[0].query, fmt::format("cursor={}&count=2000", api::QueryEscape(cursor.value_or(""))));
  EXPECT_TRUE(d.Label("second"));
  EXPECT_TRUE(d.Label("broken"));
}

TEST_F(LabelPullTest, AFailingListingIsWrappedAndStoresNoCursor) {
  fake.Inject("GET", "/api/v1/sync/search-label", fake::Injection::Answer(500, "down"));
  Error err = device->service->SyncRemoteSearchLabels(ctx);
  EXPECT_THAT(err.Text(), StartsWith("could not sync search labels: "));
  // The kind of the original error must survive the wrapping, so that a caller can still recognise
  // an answer of the service by its status.
  EXPECT_TRUE(Is(err, ErrorKind::RestStatus)) << err.Text();
  EXPECT_FALSE(device->Cursor());
}

using PersonPullTest = LabelSyncTest;

TEST_F(PersonPullTest, NewPersonsAreStoredCleanAndDeletedOnesPassedOver) {
  Device& d = *device;
  d.FaceSync(true);
  // Ann's record has no `visible` at all and Bob's has it set to false: she ends up shown, he
  // hidden.
  const int64_t ann = PutRemote(PersonRecord("Ann", std::nullopt, 5));
  const int64_t bob = PutRemote(PersonRecord("Bob", false));
  PutRemote(PersonRecord("Gone", true), 1);
  ASSERT_OK(d.service->SyncRemoteSearchLabels(ctx));

  auto persons = d.Persons();
  ASSERT_THAT(persons, SizeIs(2));
  EXPECT_EQ(persons[0].Name, "Ann");
  EXPECT_EQ(persons[0].RemoteID, std::to_string(ann));
  EXPECT_EQ(persons[0].ThumbnailID, 5);
  EXPECT_FALSE(persons[0].Hidden);
  EXPECT_EQ(persons[0].State, db::ClusterState::Active);
  EXPECT_EQ(persons[0].Dirty, 0);
  EXPECT_EQ(persons[1].Name, "Bob");
  EXPECT_EQ(persons[1].RemoteID, std::to_string(bob));
  EXPECT_EQ(persons[1].ThumbnailID, std::nullopt);
  EXPECT_TRUE(persons[1].Hidden);
  EXPECT_THAT(d.Labels(), IsEmpty());  // persons are no labels
}

TEST_F(PersonPullTest, WithoutFaceSyncPersonsArePassedOver) {
  Device& d = *device;
  d.AddSyncedPerson("Ann", 8001);
  // The renamed record gets 8001 and so points at the Ann stored here. It is skipped like the new
  // person behind it, while the label on the same page is stored.
  fake.WithState([](fake::FakeState& s) { s.labels.nextId = 8001; });
  PutRemote(PersonRecord("Renamed", true), 0);
  PutRemote(PersonRecord("New", true));
  PutRemote(LabelRecord(6, "beach", 1, 1, true));
  ASSERT_OK(d.service->SyncRemoteSearchLabels(ctx));
  auto persons = d.Persons();
  ASSERT_THAT(persons, SizeIs(1));
  EXPECT_EQ(persons[0].Name, "Ann");
  EXPECT_TRUE(d.Label("beach"));
}

// A synced person "Ann" (thumbnail 5, shown, clean, last changed 2020-01-01 00:00:00 UTC, with
// one face) meets one remote record of itself.
TEST_F(PersonPullTest, RemoteChangesOfAKnownPerson) {
  constexpr int64_t kAnn = 8001, kTarget = 8100;
  const struct {
    const char* name;
    Record record;
    // 1 is a deletion. Together with a merge target it is a merge: the faces move to the target
    // before the person goes.
    int32_t status = 0;
    // Written into the person's change time before the pull. 2100 is later than the record's own
    // time, so the record counts as older and is dropped; 2020 lets it through.
    const char* localChange = "2020-01-01 00:00:00";
    // What the person is afterwards; nullopt: gone.
    std::optional<PersonRow> want;
    // A rename or another thumbnail renews the change time, but a hide does not. Either way the
    // person stays clean, since the change came from the service.
    bool changeTimeMoves = false;
    // The start of a log line that must appear; an empty string skips the check.
    std::string logged;
    const char* faceWith = "Ann";  // whose the face is afterwards; "" none
  } cases[] = {
      {"an equal record changes nothing", PersonRecord("Ann", true, 5), 0, "2020-01-01 00:00:00",
       PersonRow{.Name = "Ann", .ThumbnailID = 5}},
      {"a rename", PersonRecord("Anna", true, 5), 0, "2020-01-01 00:00:00", PersonRow{.Name = "Anna", .ThumbnailID = 5},
       true},
      {"hidden", PersonRecord("Ann", false, 5), 0, "2020-01-01 00:00:00",
       PersonRow{.Name = "Ann", .ThumbnailID = 5, .Hidden = true}},
      {"another thumbnail", PersonRecord("Ann", true, 9), 0, "2020-01-01 00:00:00",
       PersonRow{.Name = "Ann", .ThumbnailID = 9}, true},
      {"no thumbnail", PersonRecord("Ann", true), 0, "2020-01-01 00:00:00", PersonRow{.Name = "Ann", .ThumbnailID = 0},
       true},
      {"a change older than the local one", PersonRecord("Anna", false), 0, "2100-01-01 00:00:00",
       PersonRow{.Name = "Ann", .ThumbnailID = 5}, false,
       fmt::format("level=DEBUG msg=\"remote change on person older than last local change, skipping\" "
                   "\"remote id\"={} name=Anna \"updated at\"=",
                   kAnn)},
      {"deleted", PersonRecord("Ann", true), 1, "2020-01-01 00:00:00", std::nullopt, false, "", ""},
      {"merged into a known person", PersonRecord("Target", true, std::nullopt, kTarget), 1, "2020-01-01 00:00:00",
       std::nullopt, false, "", "Target"},
      {"merged into an unknown person", PersonRecord("Nobody", true, std::nullopt, 8999), 1, "2020-01-01 00:00:00",
       PersonRow{.Name = "Ann", .ThumbnailID = 5}, false,
       "level=WARN msg=\"could not find merged person locally\" \"remote id\"=8999"},
  };
  // Each case has a new library but shares the fake and the log, which is why the records, the
  // next id and the log are reset below. With the next id at 8001, the one record put is Ann's
  // own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = NewDevice();
    d->FaceSync(true);
    d->StartCursor();
    const int64_t ann = d->AddSyncedPerson("Ann", kAnn, 5);
    const int64_t target = d->AddSyncedPerson("Target", kTarget);
    // Done after the insert, which could not be given a change time. The fixed value is what the
    // check on `changeTimeMoves` compares with.
    d->Sql(fmt::format("UPDATE clusters SET updated_at = '{}' WHERE id = {}", c.localChange, ann));
    d->Sql("INSERT INTO media (type, state) VALUES (0, 1)");
    ASSERT_OK(d->repo->InsertFaceEmbeddingsBulk(
        ctx, {db::FaceEmbedding{.ID = 77, .MediaID = 1, .Embedding = std::vector<float>(128, 0.5f), .ClusterID = ann}},
        false));
    fake.WithState([](fake::FakeState& s) {
      s.labels.labels.clear();
      s.labels.nextId = kAnn;
    });
    log.writer->Clear();
    PutRemote(c.record, c.status);

    ASSERT_OK(d->service->SyncRemoteSearchLabels(ctx));
    std::optional<PersonRow> after;
    for (const PersonRow& p : d->Persons()) {
      if (p.ID == ann) after = p;
    }
    // Fatal, because the checks below read both the row and the expected one.
    ASSERT_EQ(after.has_value(), c.want.has_value());
    if (after) {
      EXPECT_EQ(after->Name, c.want->Name);
      EXPECT_EQ(after->ThumbnailID, c.want->ThumbnailID);
      EXPECT_EQ(after->Hidden, c.want->Hidden);
      EXPECT_EQ(after->Dirty, 0);
      // The time has moved when it is neither of the two values a case can start with. After the
      // rename both comparisons hold and the result is true; after the hide it is still 2020 and
      // the result is false.
      EXPECT_EQ(after->UpdatedAt != Time::Date(2020, 1, 1, 0, 0, 0, 0, 0) &&
                    after->UpdatedAt != Time::Date(2100, 1, 1, 0, 0, 0, 0, 0),
                c.changeTimeMoves)
          << after->UpdatedAt->RFC3339();
    }
    EXPECT_TRUE(d->PersonNamed("Target")) << "the target stays";
    auto faces = d->repo->GetAllFaceEmbeddings(ctx);
    ASSERT_OK(faces);
    ASSERT_THAT(*faces, SizeIs(1));
    // Turned into a string so that the comparisons below look at the text and not at pointers.
    // "Ann" and "Target" stand for their local ids, "" for 0, a face without a person.
    const std::string faceWith = c.faceWith;
    EXPECT_EQ(faces->at(0).ClusterID.value_or(0), faceWith == "Ann" ? ann : faceWith == "Target" ? target : 0);
    if (!c.logged.empty()) {
      EXPECT_THAT(log.Tails(), Contains(StartsWith(c.logged)));
    }
  }
}

// A person merged into one that a later page brings, and the pull fails before that page: the
// merge waits with the stored cursor, and the next pull, which reads that page, does it.
TEST_F(PersonPullTest, AMergeWaitingForALaterPageOutlivesAPullThatFailsBeforeIt) {
  constexpr int64_t kAnn = 8001, kTarget = 8002;
  Device& d = *device;
  d.FaceSync(true);
  d.StartCursor();
  const int64_t ann = d.AddSyncedPerson("Ann", kAnn);
  d.Sql("INSERT INTO media (type, state) VALUES (0, 1)");
  ASSERT_OK(d.repo->InsertFaceEmbeddingsBulk(
      ctx, {db::FaceEmbedding{.ID = 77, .MediaID = 1, .Embedding = std::vector<float>(128, 0.5f), .ClusterID = ann}},
      false));
  fake.WithState([](fake::FakeState& s) {
    s.sync.pageSize = 1;
    s.labels.nextId = kAnn;
  });
  PutRemote(PersonRecord("Ann", true, std::nullopt, kTarget), 1);
  // Ann's record already names 8002 as its target, so the target has to receive exactly that id.
  ASSERT_EQ(PutRemote(PersonRecord("Target", true)), kTarget);
  // The first listing request is answered, the second gets the error, and later ones are answered
  // again. With one record to a page, the pull stops between Ann and her target.
  fake.Inject("GET", "/api/v1/sync/search-label", fake::Injection::Answer(500, "down").Skip(1).Times(1));

  EXPECT_THAT(d.service->SyncRemoteSearchLabels(ctx).Text(), StartsWith("could not sync search labels: "));
  EXPECT_TRUE(d.PersonNamed("Ann")) << "the merge waits for its target";
  EXPECT_FALSE(d.PersonNamed("Target"));

  ASSERT_OK(d.service->SyncRemoteSearchLabels(ctx));
  EXPECT_FALSE(d.PersonNamed("Ann"));
  auto target = d.PersonNamed("Target");
  ASSERT_TRUE(target);
  // The face has moved to the new person, so the merge was carried out and not reduced to a
  // deletion.
  EXPECT_EQ(d.PersonOfFace(77), target->ID);
  // The log covers both pulls: a target that is still to come must not be reported as missing.
  EXPECT_THAT(log.Tails(), Not(Contains(StartsWith("level=WARN msg=\"could not find merged person locally\""))));
}

// Each push pulls first, and so reads back what the last push sent. A hide made since (which
// leaves the person's change time as it is) must not be undone by that echo.
TEST_F(PersonPullTest, AChangeNotSentYetSurvivesTheEchoOfTheLastPush) {
  Device& d = *device;
  d.FaceSync(true);
  auto ann = d.repo->InsertCluster(ctx, "Ann");
  ASSERT_OK(ann);
  // With false as its last argument the call pulls and then pushes; with true it stops after the
  // pull. This first run creates Ann on the service as shown, which is the echo the second run
  // reads.
  ASSERT_OK(d.service->SyncLocalChanges(ctx, nullptr, false));
  const auto remoteId = d.PersonNamed("Ann")->RemoteID;
  ASSERT_TRUE(remoteId);
  // The local row is now hidden and dirty while the service still says shown. Since the change
  // time does not tell that the local side is newer, the pull has to go by the dirty flag.
  ASSERT_OK(d.repo->SetHideCluster(ctx, ann->ID, true, true));
  fake.ClearRequests();

  ASSERT_OK(d.service->SyncLocalChanges(ctx, nullptr, false));
  EXPECT_THAT(
      log.Tails(),
      Contains(StartsWith(fmt::format(
          "level=DEBUG msg=\"person changed locally, remote change not applied\" \"remote id\"={}", *remoteId))));
  auto updates = SentUpdates();
  ASSERT_THAT(updates, SizeIs(1));
  ASSERT_THAT(updates[0], SizeIs(1));
  // `visible` is false in what is sent, so the hide survived the pull that ran just before.
  EXPECT_EQ(updates[0][0].record, PersonRecord("Ann", false));
  auto after = d.PersonNamed("Ann");
  EXPECT_TRUE(after->Hidden);
  EXPECT_EQ(after->Dirty, 0);
}

using LabelPushTest = LabelSyncTest;

TEST_F(LabelPushTest, NothingChangedSendsNothing) {
  Device& d = *device;
  d.FaceSync(true);
  d.AddLabel(0, 0, "2024", 0, true);  // date labels are never sent
  const int64_t synced = d.AddLabel(1, 6, "beach", 1, true);
  // Giving the label a service id also settles it; without this line the dirty label would be
  // created.
  ASSERT_OK(d.repo->SetRemoteSearchLabelInfo(ctx, "7001", synced));
  d.AddSyncedPerson("Ann", 7002);
  ASSERT_OK(d.service->SyncLocalSearchLabels(ctx));
  // Not even a listing request: unlike `SyncLocalChanges`, this call does not pull first.
  EXPECT_THAT(fake.Requests(), IsEmpty());
}

TEST_F(LabelPushTest, NewLabelsAndPersonsAreCreatedAndTakeTheirServiceIds) {
  Device& d = *device;
  d.FaceSync(true);
  const int64_t beach = d.AddLabel(1, 6, "beach", 3, true);
  const int64_t quiet = d.AddLabel(2, 6, "quiet", 4, false);
  d.AddLabel(0, 0, "2024", 0, true);
  auto ann = d.repo->InsertCluster(ctx, "Ann");
  auto bob = d.repo->InsertCluster(ctx, "Bob");
  auto merged = d.repo->InsertCluster(ctx, "Merged");
  ASSERT_OK(ann);
  ASSERT_OK(bob);
  ASSERT_OK(merged);
  ASSERT_OK(d.repo->SetFaceClusterThumbnail(ctx, 5, ann->ID, true));
  ASSERT_OK(d.repo->SetHideCluster(ctx, bob->ID, true, true));
  // Sets the target but no service id, so the service knows nothing of this person and there is
  // nothing to tell it about the merge.
  d.Sql(fmt::format("UPDATE clusters SET merged_with = {} WHERE id = {}", ann->ID, merged->ID));

  ASSERT_OK(d.service->SyncLocalSearchLabels(ctx));

  auto created = fake.RequestsTo("POST", "/api/v1/search-label");
  ASSERT_THAT(created, SizeIs(1));
  // "beach", "quiet", Ann and Bob. The date label and the merged person are left out.
  EXPECT_THAT(nlohmann::json::parse(created[0].body), SizeIs(4));
  // Looks the rows up by local id and opens the record under each row's service id, which shows
  // that every id went to the right row and not just that four ids came back.
  for (const auto& [id, want] : {std::pair{beach, LabelRecord(6, "beach", 1, 3, true)},
                                 std::pair{quiet, LabelRecord(6, "quiet", 2, 4, false)}}) {
    std::optional<db::SearchLabel> row;
    for (auto& l : d.Labels()) {
      if (l.ID == id) row = l;
    }
    ASSERT_TRUE(row);
    EXPECT_EQ(OpenRemote(row->RemoteID), want);
    EXPECT_EQ(row->Dirty, 0);
  }
  auto annRow = d.PersonNamed("Ann");
  auto bobRow = d.PersonNamed("Bob");
  ASSERT_TRUE(annRow && bobRow);
  EXPECT_EQ(OpenRemote(annRow->RemoteID), PersonRecord("Ann", true, 5));
  EXPECT_EQ(OpenRemote(bobRow->RemoteID), PersonRecord("Bob", false));

  // The merged person never reaches the service and is gone here.
  EXPECT_FALSE(d.PersonNamed("Merged"));
  EXPECT_THAT(log.Tails(),
              Contains(StartsWith(fmt::format(
                  "level=INFO msg=\"removing merged, unsynced person\" id={} name=Merged \"merged with\"={}",
                  merged->ID, ann->ID))));

  // The new persons are changed still and go once more as changes, then are clean.
  auto updates = SentUpdates();
  ASSERT_THAT(updates, SizeIs(1));
  ASSERT_THAT(updates[0], SizeIs(2));
  for (const SentUpdate& u : updates[0]) {
    EXPECT_FALSE(u.deleted);
    EXPECT_EQ(OpenRemote(u.id), u.record);
  }
  EXPECT_EQ(d.PersonNamed("Ann")->Dirty, 0);
  EXPECT_EQ(d.PersonNamed("Bob")->Dirty, 0);

  // Without a second pass settling them, persons would be sent again with every push; the third
  // one has nothing to send.
  fake.ClearRequests();
  ASSERT_OK(d.service->SyncLocalSearchLabels(ctx));
  EXPECT_THAT(fake.Requests(), IsEmpty());
}

TEST_F(LabelPushTest, WithoutFaceSyncNoPersonIsSent) {
  Device& d = *device;
  ASSERT_OK(d.repo->InsertCluster(ctx, "Ann"));
  d.AddSyncedPerson("Bob", 7001);
  // Covers both ways a person could slip out: Ann is new and would be created, Bob is known and
  // renamed and would go as a change.
  ASSERT_OK(d.repo->RenameCluster(ctx, "Bobby", d.PersonNamed("Bob")->ID, true));
  ASSERT_OK(d.service->SyncLocalSearchLabels(ctx));
  EXPECT_THAT(fake.Requests(), IsEmpty());
  EXPECT_EQ(d.PersonNamed("Ann")->RemoteID, std::nullopt);
}

TEST_F(LabelPushTest, AChangedLabelKeepsItsVisibleFlag) {
  Device& a = *device;
  a.AddLabel(1, 6, "beach", 1, false);
  a.AddLabel(1, 6, "quiet", 1, false);
  ASSERT_OK(a.service->SyncLocalSearchLabels(ctx));
  auto shown = a.Label("beach");
  ASSERT_TRUE(shown);
  shown->Visible = true;
  // "beach" changes its flag and its order, "quiet" below just its order. The change record
  // carries the flag in both cases, so an order change must not reset an invisible label to
  // visible.
  shown->AutocompleteOrder = 7;
  ASSERT_OK(a.repo->UpdateSearchLabel(ctx, *shown));
  auto still = a.Label("quiet");
  ASSERT_TRUE(still);
  still->AutocompleteOrder = 2;
  ASSERT_OK(a.repo->UpdateSearchLabel(ctx, *still));

  ASSERT_OK(a.service->SyncLocalSearchLabels(ctx));
  auto updates = SentUpdates();
  ASSERT_THAT(updates, SizeIs(1));
  std::vector<Record> sent;
  for (const SentUpdate& u : updates[0]) sent.push_back(u.record);
  EXPECT_THAT(sent, UnorderedElementsAre(LabelRecord(6, "beach", 1, 7, true), LabelRecord(6, "quiet", 1, 2, false)));
  EXPECT_EQ(a.Label("beach")->Dirty, 0);

  // A library that pulls from the start shows it.
  auto b = NewDevice();
  ASSERT_OK(b->service->SyncRemoteSearchLabels(ctx));
  auto pulled = b->Label("beach");
  ASSERT_TRUE(pulled);
  EXPECT_TRUE(pulled->Visible);
  EXPECT_EQ(pulled->AutocompleteOrder, 7);
  EXPECT_EQ(pulled->RemoteID, a.Label("beach")->RemoteID);
  EXPECT_FALSE(b->Label("quiet")->Visible);
}

// Every kind of change in one batch, each settled as its kind asks once the batch is accepted.
TEST_F(LabelPushTest, ChangesAreSettledByKind) {
  Device& d = *device;
  d.FaceSync(true);
  d.AddLabel(1, 6, "changed", 1, true);
  d.AddLabel(1, 6, "deleted", 1, true);
  // Local ids by the name a person started with, as the names change below and the ids do not.
  std::map<std::string, int64_t> ids;
  for (const char* name : {"Ann", "Bob", "Carl", "Dora", "Finn", "Gus", "Hans"}) {
    auto c = d.repo->InsertCluster(ctx, name);
    ASSERT_OK(c);
    ids[name] = c->ID;
  }
  ASSERT_OK(d.repo->SetFaceClusterThumbnail(ctx, 7, ids["Carl"], true));
  ASSERT_OK(d.service->SyncLocalSearchLabels(ctx));  // all on the service and clean
  // A target that was merged itself before it was ever sent.
  auto eve = d.repo->InsertCluster(ctx, "Eve");
  ASSERT_OK(eve);
  d.Sql(fmt::format("UPDATE clusters SET state = 2, merged_with = {}, dirty = 0 WHERE id = {}", ids["Hans"], eve->ID));

  auto changed = d.Label("changed");
  changed->AutocompleteOrder = 9;
  ASSERT_OK(d.repo->UpdateSearchLabel(ctx, *changed));
  ASSERT_OK(d.repo->MarkSearchLabelForDeletion(ctx, d.Label("deleted")->ID));
  ASSERT_OK(d.repo->RenameCluster(ctx, "Anna", ids["Ann"], true));
  // The person that stays comes first: Bob goes into Ann.
  ASSERT_OK(d.repo->MergeClusters(ctx, ids["Ann"], ids["Bob"]));
  // For persons, state 1 is deleted and 2 is merged; 3 is a value the push does not know. The rows
  // are set directly so that each kind of change meets the same push.
  d.Sql(fmt::format("UPDATE clusters SET state = 1, dirty = 1 WHERE id = {}", ids["Carl"]));
  d.Sql(fmt::format("UPDATE clusters SET state = 2, merged_with = {}, dirty = 1 WHERE id = {}", eve->ID, ids["Dora"]));
  // No person has this id. The push cannot name a target on the service, so Finn is logged, not
  // sent, and stays dirty.
  d.Sql(fmt::format("UPDATE clusters SET state = 2, merged_with = 99999, dirty = 1 WHERE id = {}", ids["Finn"]));
  d.Sql(fmt::format("UPDATE clusters SET state = 3, dirty = 1 WHERE id = {}", ids["Gus"]));
  fake.ClearRequests();
  log.writer->Clear();

  ASSERT_OK(d.service->SyncLocalSearchLabels(ctx));

  // Eve has no service id, but as a merged person she must not be created on the way.
  EXPECT_THAT(fake.RequestsTo("POST", "/api/v1/search-label"), IsEmpty());
  auto updates = SentUpdates();
  ASSERT_THAT(updates, SizeIs(1));
  auto remoteOf = [&](const std::string& name) {
    for (const auto& p : d.Persons()) {
      if (p.Name == name) return int64_t{std::stoll(p.RemoteID.value_or("0"))};
    }
    return int64_t{0};
  };
  const int64_t annRemote = remoteOf("Anna");
  const int64_t hansRemote = remoteOf("Hans");
  std::map<std::string, std::pair<bool, Record>> sent;  // by the record's text
  // The suffix is needed because two entries carry the text "Anna": her own rename and Bob's merge
  // into her.
  for (const SentUpdate& u : updates[0]) sent[u.record.value + (u.deleted ? "/deleted" : "")] = {u.deleted, u.record};
  // Changed and deleted label, Ann's rename, Bob, Carl and Dora make six; Finn and Gus are
  // missing. The count comes before the lookups because reading a missing key with [] would add
  // it.
  EXPECT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent["changed"].second, LabelRecord(6, "changed", 1, 9, true));
  EXPECT_EQ(sent["deleted/deleted"].second, LabelRecord(6, "deleted", 1, 1, true));
  EXPECT_EQ(sent["Anna"].second, PersonRecord("Anna", true));
  // The merged person carries its target's name, service id and flag.
  EXPECT_EQ(sent["Anna/deleted"].second, PersonRecord("Anna", true, std::nullopt, annRemote));
  EXPECT_EQ(sent["Carl/deleted"].second, PersonRecord("Carl", true));  // no thumbnail
  // Dora was merged into Eve, whose faces went to Hans before Eve was ever sent: Dora goes to Hans.
  EXPECT_EQ(sent["Hans/deleted"].second, PersonRecord("Hans", true, std::nullopt, hansRemote));

  EXPECT_EQ(d.Label("changed")->Dirty, 0);
  EXPECT_FALSE(d.Label("deleted"));
  EXPECT_EQ(d.PersonNamed("Anna")->Dirty, 0);
  EXPECT_FALSE(d.PersonNamed("Bob"));
  EXPECT_FALSE(d.PersonNamed("Carl"));
  EXPECT_FALSE(d.PersonNamed("Dora"));
  EXPECT_FALSE(d.PersonNamed("Eve"));  // never sent: removed here
  EXPECT_THAT(log.Tails(), Contains(StartsWith(fmt::format(
                               "level=INFO msg=\"removing merged, unsynced person\" id={} name=Eve \"merged with\"={}",
                               eve->ID, ids["Hans"]))));
  // What was not sent must not be settled: both rows are still there and still dirty.
  for (const char* waiting : {"Finn", "Gus"}) {
    auto p = d.PersonNamed(waiting);
    ASSERT_TRUE(p) << waiting;
    EXPECT_EQ(p->Dirty, 1) << waiting;
  }
  EXPECT_THAT(log.Tails(), Contains(StartsWith("level=ERROR msg=\"could not find merged person locally\" id=99999")));
  EXPECT_THAT(
      log.Tails(),
      Contains(StartsWith(fmt::format("level=WARN msg=\"unknown state for person\" id={} state=3", ids["Gus"]))));

  // No merge is left waiting for a target: the next push has nothing to send.
  fake.ClearRequests();
  // Finn and Gus are still dirty, yet nothing goes out for them, so rows that cannot be sent do
  // not cause empty requests.
  ASSERT_OK(d.service->SyncLocalSearchLabels(ctx));
  EXPECT_THAT(SentUpdates(), IsEmpty());
}

// 1999 labels and 501 persons: 2500 entries, sent as 1000, 1000 and 500, the second batch
// holding the last labels and the first person.
TEST_F(LabelPushTest, LongListsGoInBatchesAndEachBatchSettlesItsOwnEntries) {
  Device& d = *device;
  d.FaceSync(true);
  // Rows are made in SQL to avoid thousands of single calls. The texts are numbered, so every
  // label can be matched with its own record later.
  d.Sql(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
      "INSERT INTO search_label (language, label_type, text, autocomplete_order, dirty, visible) "
      "SELECT 1, 6, 'kw' || i, i, 1, 1 FROM n");
  // Just the name is given; the column defaults leave each person without a service id and
  // changed, as a new one is.
  d.Sql(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
      "INSERT INTO clusters (name) SELECT 'p' || i FROM n");
  auto batchSizes = [&](const char* method) {
    std::vector<size_t> out;
    for (const auto& r : fake.RequestsTo(method, "/api/v1/search-label")) {
      out.push_back(nlohmann::json::parse(r.body).size());
    }
    return out;
  };

  // Creation: the third batch fails; the first two keep their service ids, paired by position.
  fake.Inject("POST", "/api/v1/search-label", fake::Injection::Answer(500, "down").Skip(2).Times(1));
  Error err = d.service->SyncLocalSearchLabels(ctx);
  EXPECT_THAT(err.Text(), StartsWith("could not upload new local search labels: "));
  EXPECT_TRUE(Is(err, ErrorKind::RestStatus)) << err.Text();
  EXPECT_THAT(batchSizes("POST"), ElementsAre(1000, 1000, 500));
  // The failed creation ends the push, so no change is sent after it, not even for the person
  // already created.
  EXPECT_THAT(fake.RequestsTo("PATCH", "/api/v1/search-label"), IsEmpty());
  for (const auto& l : d.Labels()) {
    ASSERT_TRUE(l.RemoteID) << l.Text;
    // The service answers a batch with ids alone in the order of its entries. A shift by one would
    // give a label its neighbour's record, which this comparison of texts would catch.
    ASSERT_EQ(OpenRemote(l.RemoteID)->value, l.Text);
  }
  std::vector<std::string> createdPersons;
  for (const auto& p : d.Persons()) {
    if (!p.RemoteID) continue;
    createdPersons.push_back(p.Name);
    EXPECT_EQ(OpenRemote(p.RemoteID)->value, p.Name);
  }
  // 2000 entries were created and 1999 of them are labels, which leaves one person.
  ASSERT_THAT(createdPersons, SizeIs(1));

  // The rest is created next time; the persons go once more as changes.
  fake.ClearRequests();
  ASSERT_OK(d.service->SyncLocalSearchLabels(ctx));
  EXPECT_THAT(batchSizes("POST"), ElementsAre(500));
  // The 500 persons just created and the one from the failed push are all still changed. The
  // labels became clean on creation and are not among them.
  EXPECT_THAT(batchSizes("PATCH"), ElementsAre(501));

  // Changes: the third batch fails; exactly the first 2000 entries are settled.
  d.Sql("UPDATE search_label SET dirty = 1; UPDATE clusters SET dirty = 1");
  fake.ClearRequests();
  // Drops what is left of the earlier injection, so that just the one below acts on this push.
  fake.ClearInjections();
  fake.Inject("PATCH", "/api/v1/search-label", fake::Injection::Answer(500, "down").Skip(2).Times(1));
  err = d.service->SyncLocalSearchLabels(ctx);
  EXPECT_THAT(err.Text(), StartsWith("could not sync locally modified search labels: "));
  EXPECT_THAT(batchSizes("PATCH"), ElementsAre(1000, 1000, 500));
  auto updates = SentUpdates();
  ASSERT_THAT(updates, SizeIs(3));
  for (const auto& l : d.Labels()) ASSERT_EQ(l.Dirty, 0) << l.Text;
  std::vector<std::string> settled;
  for (const auto& p : d.Persons()) {
    if (p.Dirty == 0) settled.push_back(p.Name);
  }
  // The first two batches hold 1999 labels and one person, so a single person is clean, and it is
  // the last entry of the second batch. Settling all entries at once, or none, would show here.
  EXPECT_THAT(settled, ElementsAre(updates[1].back().record.value));
  EXPECT_EQ(updates[1].back().record.type, 10);
}

TEST_F(LabelPushTest, ThePushPullsFirstAndSendsOnlyWhenAskedTo) {
  Device& d = *device;
  d.AddLabel(1, 6, "beach", 1, true);
  const int64_t remote = PutRemote(LabelRecord(6, "Paris", 2, 1, true));

  // The label waiting to be created stays here: when the pull fails, the push does not start.
  fake.Inject("GET", "/api/v1/sync/search-label", fake::Injection::Answer(500, "down").Times(1));
  Error err = d.service->SyncLocalChanges(ctx, nullptr, false);
  EXPECT_THAT(err.Text(), StartsWith("could not sync search labels: "));
  EXPECT_THAT(Writes(), IsEmpty());

  // The pull has run and brought "Paris", but with true as the last argument "beach" is still not
  // sent.
  ASSERT_OK(d.service->SyncLocalChanges(ctx, nullptr, true));
  EXPECT_EQ(d.Label("Paris")->RemoteID, std::to_string(remote));
  EXPECT_THAT(Writes(), IsEmpty());

  ASSERT_OK(d.service->SyncLocalChanges(ctx, nullptr, false));
  EXPECT_THAT(Writes(), ElementsAre("POST /api/v1/search-label"));
  EXPECT_TRUE(d.Label("beach")->RemoteID);
}

// Two libraries of one account: labels and persons travel with names, flags, thumbnails and a
// merge, each way.
TEST_F(LabelSyncTest, TwoLibrariesOfOneAccountShareLabelsAndPersons) {
  Device& a = *device;
  auto b = NewDevice();
  a.FaceSync(true);
  b->FaceSync(true);
  a.AddLabel(1, 6, "beach", 1, true);
  a.AddLabel(0, 2, "Paris", 4, false);
  std::map<std::string, int64_t> ids;
  for (const char* name : {"Ann", "Bob", "Carl"}) {
    auto c = a.repo->InsertCluster(ctx, name);
    ASSERT_OK(c);
    ids[name] = c->ID;
  }
  ASSERT_OK(a.repo->SetFaceClusterThumbnail(ctx, 5, ids["Ann"], true));
  ASSERT_OK(a.repo->SetHideCluster(ctx, ids["Bob"], true, true));
  ASSERT_OK(a.repo->SetFaceClusterThumbnail(ctx, 8, ids["Carl"], true));
  ASSERT_OK(a.service->SyncLocalChanges(ctx, nullptr, false));

  // The second library has no cursor, so it reads everything from the start, and it sends nothing
  // itself.
  ASSERT_OK(b->service->SyncLocalChanges(ctx, nullptr, true));
  auto beach = b->Label("beach");
  ASSERT_TRUE(beach);
  EXPECT_TRUE(beach->Visible);
  EXPECT_EQ(beach->RemoteID, a.Label("beach")->RemoteID);
  auto paris = b->Label("Paris");
  ASSERT_TRUE(paris);
  EXPECT_FALSE(paris->Visible);
  EXPECT_EQ(paris->LabelType, 2);
  EXPECT_EQ(paris->AutocompleteOrder, 4);
  auto persons = b->Persons();
  ASSERT_THAT(persons, SizeIs(3));
  EXPECT_EQ(persons[0].Name, "Ann");
  EXPECT_EQ(persons[0].ThumbnailID, 5);
  EXPECT_EQ(persons[0].RemoteID, a.PersonNamed("Ann")->RemoteID);
  EXPECT_EQ(persons[1].Name, "Bob");
  EXPECT_TRUE(persons[1].Hidden);
  EXPECT_EQ(persons[2].Name, "Carl");
  EXPECT_EQ(persons[2].ThumbnailID, 8);
  for (const auto& p : persons) EXPECT_EQ(p.Dirty, 0) << p.Name;

  // One library merges, renames, hides and deletes; the other follows.
  ASSERT_OK(a.repo->MergeClusters(ctx, ids["Ann"], ids["Bob"]));
  ASSERT_OK(a.repo->RenameCluster(ctx, "Annie", ids["Ann"], true));
  ASSERT_OK(a.repo->SetHideCluster(ctx, ids["Carl"], true, true));
  ASSERT_OK(a.repo->MarkSearchLabelForDeletion(ctx, a.Label("Paris")->ID));
  ASSERT_OK(a.service->SyncLocalChanges(ctx, nullptr, false));
  // The merged person and the deleted label are removed here once the service has accepted them,
  // not when they were marked.
  EXPECT_FALSE(a.PersonNamed("Bob"));
  EXPECT_FALSE(a.Label("Paris"));

  ASSERT_OK(b->service->SyncLocalChanges(ctx, nullptr, true));
  persons = b->Persons();
  ASSERT_THAT(persons, SizeIs(2));
  EXPECT_EQ(persons[0].Name, "Annie");
  EXPECT_EQ(persons[1].Name, "Carl");
  EXPECT_TRUE(persons[1].Hidden);
  EXPECT_FALSE(b->Label("Paris"));
  EXPECT_TRUE(b->Label("beach"));

  // And back.
  ASSERT_OK(b->repo->RenameCluster(ctx, "Carlos", persons[1].ID, true));
  ASSERT_OK(b->service->SyncLocalChanges(ctx, nullptr, false));
  ASSERT_OK(a.service->SyncLocalChanges(ctx, nullptr, true));
  auto carl = a.Persons();
  ASSERT_THAT(carl, SizeIs(2));
  EXPECT_EQ(carl[1].Name, "Carlos");
  // The rename sends the whole record, so the hide made in the first library has to come back with
  // it.
  EXPECT_TRUE(carl[1].Hidden);
  EXPECT_EQ(carl[1].Dirty, 0);
}

// Persons merged here before they were ever sent: Bob into Carl, Ann (sent before) into Carl,
// then Carl into Dora. One push puts every merge on the service, leaves no merged-away row, and
// the other library ends with one person holding every face.
TEST_F(LabelSyncTest, PersonsMergedBeforeTheyWereSentReachTheOtherLibraryAsOne) {
  // The media pull needs someone to tell about album changes. Albums play no part here, so every
  // call is ignored.
  class ignoreAlbums final : public CollectionObserver {
    void OnCollectionCreated(int64_t) override {}
    void OnCollectionDeleted(int64_t) override {}
    void OnCollectionUpdated(int64_t) override {}
    void OnMediaAdded(int64_t, int64_t) override {}
    void OnMediaRemoved(int64_t, int64_t) override {}
  } albums;
  Device& a = *device;
  auto b = NewDevice();
  a.FaceSync(true);
  b->FaceSync(true);
  // The other library reads the persons before the media, so that the faces find theirs.
  auto pullInto = [&](Device& d) {
    ASSERT_OK(d.service->SyncLocalChanges(ctx, nullptr, true));
    ASSERT_OK(d.service->SyncRemoteChanges(ctx, nullptr, albums, nullptr));
  };
  // The push, then the pull that takes the service's versions of what it sent (as the next pass
  // would, before anything else changes here).
  auto push = [&](Device& d) {
    ASSERT_OK(d.service->SyncLocalChanges(ctx, nullptr, false));
    ASSERT_OK(d.service->SyncRemoteChanges(ctx, nullptr, albums, nullptr));
  };
  const int64_t photo = a.AddSyncedPhoto(fake, "group.jpg");
  ASSERT_OK(a.service->SyncRemoteChanges(ctx, nullptr, albums, nullptr));  // as after the login
  std::map<std::string, int64_t> ids;
  // Creates the person, remembers its id under the name and returns it, so that a face can be
  // added to it in the same statement.
  auto person = [&](const std::string& name) {
    auto c = a.repo->InsertCluster(ctx, name);
    EXPECT_OK(c);
    return ids[name] = c ? c->ID : 0;
  };
  a.AddFace(11, photo, person("Ann"));
  // Ann gets her service id here, before the merges. This makes her the one merged person the
  // service has to hear about.
  push(a);
  const std::optional<std::string> annId = a.PersonNamed("Ann")->RemoteID;
  ASSERT_TRUE(annId);
  pullInto(*b);
  ASSERT_THAT(b->Persons(), SizeIs(1));
  EXPECT_EQ(b->PersonOfFace(11), b->PersonNamed("Ann")->ID);

  a.AddFace(12, photo, person("Bob"));
  a.AddFace(13, photo, person("Carl"));
  a.AddFace(14, photo, person("Dora"));
  // Bob and Ann go into Carl, then Carl into Dora. Ann's direct target has no service id, so her
  // record must name the end of the chain, Dora, who has to be created before Ann's change is
  // sent.
  ASSERT_OK(a.repo->MergeClusters(ctx, ids["Carl"], ids["Bob"]));
  ASSERT_OK(a.repo->MergeClusters(ctx, ids["Carl"], ids["Ann"]));
  ASSERT_OK(a.repo->MergeClusters(ctx, ids["Dora"], ids["Carl"]));
  push(a);

  auto left = a.Persons();
  ASSERT_THAT(left, SizeIs(1));
  EXPECT_EQ(left[0].Name, "Dora");
  EXPECT_EQ(left[0].State, db::ClusterState::Active);
  EXPECT_EQ(left[0].Dirty, 0);
  ASSERT_TRUE(left[0].RemoteID);
  // Checked by local id: every face has followed its person through the chain, face 12 over two
  // merges.
  for (int64_t face : {11, 12, 13, 14}) EXPECT_EQ(a.PersonOfFace(face), ids["Dora"]) << face;
  auto annOnService = OpenRemote(annId);
  ASSERT_TRUE(annOnService);
  // The target is Dora's service id, although Ann was merged into Carl; an id for Carl does not
  // exist on the service.
  EXPECT_EQ(annOnService->mergedWith, std::stoll(*left[0].RemoteID));
  EXPECT_EQ(fake.WithState([&](fake::FakeState& s) { return s.labels.labels.at(std::stoll(*annId)).status; }), 1);
  // Only Ann and Dora ever reached the service.
  EXPECT_EQ(fake.WithState([](fake::FakeState& s) { return s.labels.labels.size(); }), 2u);

  // The other library knows Ann and face 11 from the first round. It has to add Dora, move that
  // face to her, remove Ann and then take in the three new faces.
  pullInto(*b);
  auto there = b->Persons();
  ASSERT_THAT(there, SizeIs(1));
  EXPECT_EQ(there[0].Name, "Dora");
  EXPECT_EQ(there[0].RemoteID, left[0].RemoteID);
  for (int64_t face : {11, 12, 13, 14}) EXPECT_EQ(b->PersonOfFace(face), there[0].ID) << face;
}

}  // namespace
}  // namespace orvanta::sync
