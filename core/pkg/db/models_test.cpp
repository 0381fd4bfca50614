// The library records: scanning and binding whole rows, their operations and JSON forms.
#include "db/models.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/database.h"
#include "utils/error_testing.h"

namespace orvanta::db {
namespace {


// The columns of `media` in table order, with their declared types.
constexpr const char* kMediaTable = R"(CREATE TABLE media (
  id INTEGER PRIMARY KEY AUTOINCREMENT, sha1 BYTEA, ts DATETIME, remote_id TEXT UNIQUE, local_reference TEXT UNIQUE,
  local_size INT, key BYTEA, meta_data BYTEA, type INT NOT NULL, state INT NOT NULL, updated_at DATETIME,
  file_name TEXT NOT NULL DEFAULT '', sort_order INTEGER NOT NULL DEFAULT 0, error_count INTEGER NOT NULL DEFAULT 0,
  version INT NOT NULL DEFAULT 0, format SMALLINT NOT NULL DEFAULT 0, error_message TEXT,
  local_bucket TEXT NOT NULL DEFAULT '', liked INT NOT NULL DEFAULT 0, hidden INT NOT NULL DEFAULT 0,
  dirty INT NOT NULL DEFAULT 0, xxh3 BIGINT DEFAULT NULL, from_share BOOLEAN NOT NULL DEFAULT 0,
  owner_id INTEGER DEFAULT NULL))";

// There is no column list, so the values bind purely by position: the 24 fields of Medium must
// stand in the same order as the table's columns.
constexpr ExecQuery insertMedium = R"(-- name: InsertMedium :exec
INSERT INTO media VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)
)";
// SELECT * returns the columns in table order, which the scan into Medium relies on in the same
// way.
constexpr OneQuery getMedium = R"(-- name: GetMedium :one
SELECT * FROM media WHERE id = ?
)";

// Writes one row with a mix of set, empty and absent fields and reads it back, so a field out of
// place or a NULL confused with an empty value shows up as a difference.
TEST(Medium, RoundTripsThroughTheMediaTable) {
  Db db = OpenDatabaseConnection(Context(), ":memory:", {}).value();
  ASSERT_TRUE(db.ExecContext(Context(), kMediaTable));

  api::MediaMetaData md;
  md.Name = "a.jpg";
  md.FileSize = 1234;
  Medium m;
  m.ID = 7;
  m.Sha1 = Bytes(20, 0xAB);
  // Half a second and a one-hour offset, so that both the fraction and the zone have something to
  // lose in storage.
  m.Ts = Time::Date(2024, 3, 9, 14, 5, 0, 500'000'000, 3600);
  m.RemoteID = "123456789";
  m.LocalSize = 1234;
  m.Key = Bytes{};  // present but empty
  m.MetaData = EncodeMetaData(md).value();
  m.Type = 2;
  m.State = MediaState::Queued;
  m.FileName = "a.jpg";
  m.SortOrder = -42;
  // The top bit is set, so as a signed number this is -9223372036854775807. Hashes are unsigned
  // 64-bit values kept in a signed column, and such a one must keep all its bits.
  m.Xxh3 = int64_t(0x8000000000000001);
  m.FromShare = true;
  // An Error converts to true when something failed, hence ASSERT_FALSE for success.
  ASSERT_FALSE(db.Exec(Context(), insertMedium, m));

  auto back = db.One<Medium>(Context(), getMedium, 7);
  ASSERT_OK(back);
  EXPECT_EQ(back->Sha1, m.Sha1);
  EXPECT_EQ(back->Ts, m.Ts);
  // The offset is checked by itself: the time must come back in its own zone, not merely as the
  // same instant.
  EXPECT_EQ(back->Ts->Offset(), 3600);
  EXPECT_EQ(back->RemoteID, m.RemoteID);
  EXPECT_EQ(back->LocalReference, std::nullopt);
  // Compares against a present, empty value; a NULL read back as nullopt would not be equal.
  EXPECT_EQ(back->Key, Bytes{});
  EXPECT_EQ(back->MetaData, m.MetaData);
  EXPECT_EQ(back->UpdatedAt, std::nullopt);
  EXPECT_EQ(back->SortOrder, -42);
  EXPECT_EQ(back->Xxh3, m.Xxh3);
  EXPECT_TRUE(back->FromShare);
  EXPECT_EQ(back->OwnerID, std::nullopt);

  // Decodes from the row that was read, which takes the metadata through encoding, the blob column
  // and decoding.
  auto decoded = back->GetMetaData();
  ASSERT_OK(decoded);
  ASSERT_TRUE(decoded->has_value());
  EXPECT_EQ((*decoded)->Name, "a.jpg");
  EXPECT_EQ((*decoded)->FileSize, 1234u);
}

// Covers the three outcomes in turn: no column value, a record that decodes, and bytes that do
// not.
TEST(Medium, GetMetaData) {
  Medium m;
  auto none = m.GetMetaData();
  // The call itself succeeds; only the optional inside is empty.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  m.MetaData = Bytes{};  // an empty record is a photo with nothing set
  auto empty = m.GetMetaData();
  ASSERT_OK(empty);
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ((*empty)->MediaType, api::MediaType::Photo);

  m.MetaData = Bytes{0x0A, 0x05, 'a'};  // a name field that claims 5 bytes and has 1
  auto bad = m.GetMetaData();
  ASSERT_FALSE(bad);
  // The codec's error must pass through GetMetaData with its text unchanged, so it is compared
  // with that of a direct decode.
  EXPECT_EQ(bad.error().Text(), DecodeMetaData(*m.MetaData).error().Text());
}

TEST(Medium, StringShowsIdRemoteIdAndName) {
  Medium m;
  m.ID = 7;
  m.FileName = "a.jpg";
  // A key is set so that the exact comparisons below would fail if its bytes ever entered the
  // text.
  m.Key = Bytes{1, 2, 3};
  EXPECT_EQ(m.String(), "id: 7, remoteId: nil, name: a.jpg");
  m.RemoteID = "123";
  EXPECT_EQ(m.String(), "id: 7, remoteId: 123, name: a.jpg");
}

}  // namespace
}  // namespace orvanta::db
