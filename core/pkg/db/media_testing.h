// Test support for the media statements: a migrated library file for each test, copied from the
// binary's one template (library_testing.h), and a way to seed rows with every column chosen.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/database.h"
#include "db/library_testing.h"
#include "db/models.h"
#include "utils/error_testing.h"

namespace orvanta::db::media_testing {

// Inserts every column of `m` but its id with plain SQL; the new id. When that fails, the test
// fails and gets 0.
inline int64_t InsertMedium(DBTX& db, const Context& ctx, const Medium& m) {
  Row row = db.QueryRowContext(
      ctx,
      "INSERT INTO media (sha1, ts, remote_id, local_reference, local_size, key, meta_data, type, state, "
      "updated_at, file_name, sort_order, error_count, version, format, error_message, local_bucket, liked, "
      "hidden, dirty, xxh3, from_share, owner_id) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING id",
      m.Sha1, m.Ts, m.RemoteID, m.LocalReference, m.LocalSize, m.Key, m.MetaData, m.Type, m.State, m.UpdatedAt,
      m.FileName, m.SortOrder, m.ErrorCount, m.Version, m.Format, m.ErrorMessage, m.LocalBucket, m.Liked, m.Hidden,
      m.Dirty, m.Xxh3, m.FromShare, m.OwnerID);
  int64_t id = 0;
  Error err = row.Scan(id);
  EXPECT_OK(err);
  return id;
}

// The n-th medium waiting for upload ("/photos/<n>.jpg"), failed `errors` times with "upload
// failed".
inline Medium QueuedMedium(int n, int errors = 0) {
  Medium m;
  m.LocalReference = "/photos/" + std::to_string(n) + ".jpg";
  m.FileName = std::to_string(n) + ".jpg";
  m.Ts = Time::Date(2024, 12, 24, 18, 30, 0, 0, 3600);
  m.State = MediaState::Queued;
  m.ErrorCount = errors;
  if (errors > 0) m.ErrorMessage = "upload failed";
  return m;
}

class MediaTest : public ::testing::Test {
 protected:
  // The test's own library, without media: ids start at 1.
  Db& Library() const { return library_.Db(); }

  // Removes every media row (and what refers to one); ids restart at 1.
  void ClearLibrary() {
    auto r = Library().ExecContext(ctx, R"(
      DELETE FROM collection_media; DELETE FROM search_label_media; DELETE FROM collection;
      DELETE FROM media; DELETE FROM user; DELETE FROM sqlite_sequence WHERE name = 'media';
    )");
    ASSERT_OK(r);
  }

  // Inserts every column of `m` but its id; the new id.
  int64_t Seed(const Medium& m) { return InsertMedium(Library(), ctx, m); }

  // The stored row, read with plain SQL so that checks do not depend on the statements tested.
  Medium Stored(int64_t id) {
    Medium m;
    Row row = Library().QueryRowContext(
        ctx,
        "SELECT id, sha1, ts, remote_id, local_reference, local_size, key, meta_data, type, state, updated_at, "
        "file_name, sort_order, error_count, version, format, error_message, local_bucket, liked, hidden, dirty, "
        "xxh3, from_share, owner_id FROM media WHERE id = ?",
        id);
    Error err = row.Scan(m);
    EXPECT_OK(err) << "row " << id;
    return m;
  }

  int64_t MediaRows() {
    int64_t n = -1;
    Error err = Library().QueryRowContext(ctx, "SELECT COUNT(*) FROM media").Scan(n);
    EXPECT_OK(err);
    return n;
  }

  static std::vector<int64_t> Ids(const std::vector<Medium>& list) {
    std::vector<int64_t> ids;
    ids.reserve(list.size());
    for (const Medium& m : list) ids.push_back(m.ID);
    return ids;
  }

  // True when err carries SQLite's unique-constraint failure.
  static bool IsUniqueViolation(const Error& err) {
    const SqliteError* e = As<SqliteError>(err);
    return e && e->ExtendedCode == SQLITE_CONSTRAINT_UNIQUE;
  }

  const Queries& q() const { return Library(); }

  library_testing::LibraryCopy library_;
  Context ctx = Context::Background();
};

}  // namespace orvanta::db::media_testing
