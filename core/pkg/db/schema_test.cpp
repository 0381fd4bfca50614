// The library schema after every migration, compared column by column, index by index and key
// by key with the format the rest of the program relies on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <ranges>
#include <set>
#include <string>
#include <vector>

#include "db/schema_testing.h"
#include "utils/error_testing.h"

namespace orvanta::db {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

struct ColumnSpec {
  std::string name;
  std::string type;
  // The flag as declared: a primary key without NOT NULL reports false, as sync_folder.id does,
  // while search_label.id declares it.
  bool notNull = false;
  // SQL text, not a value: "''" is an empty-string default, and "NULL" is a written DEFAULT NULL,
  // which differs from none, where no default was declared.
  std::optional<std::string> dflt;  // the default's text as declared
  // Counts from 1, with 0 for a column outside the key; collection_media has media_id at 1 and
  // collection_id at 2.
  int pk = 0;                       // position in the primary key
};

// The columns are compared in this order, so a migration that adds a column by ALTER TABLE puts it
// at the end.
struct TableSpec {
  std::string name;
  std::vector<ColumnSpec> columns;
};

// One index of a table. The empty defaults let SchemaReader start from a table name and fill in
// the rest from two queries.
struct IndexSpec {
  std::string table{};
  std::string name{};
  bool unique = false;
  std::vector<std::string> columns{};  // "col" or "col DESC"
  std::string where{};                 // partial-index condition
};

struct ForeignKeySpec {
  std::string table{};
  std::string from{};
  std::string refTable{};
  std::string to{};
  std::string onDelete{};
};

const std::optional<std::string> none;

// Table order is free, since the checks look tables up by name or sort them, but column order
// counts. The names here also choose the tables whose indexes and foreign keys are read. The face
// table is left out because it is a virtual table and is compared by its declaration.
const std::vector<TableSpec> kTables = {
    {"settings",
     {
         {"key", "TEXT", false, none, 1},
         {"value", "TEXT", true, none, 0},
         {"dirty", "boolean", true, "FALSE", 0},
     }},
    {"sync_folder",
     {
         {"id", "INTEGER", false, none, 1},
         {"directory", "TEXT", true, none, 0},
         {"status", "TEXT", true, none, 0},
         {"last_scan", "DATETIME", false, none, 0},
         {"image_count", "INT", true, none, 0},
         {"video_count", "INT", true, none, 0},
         {"live_photo_count", "INT", true, none, 0},
         {"ignored_count", "INT", true, none, 0},
         {"enabled", "BOOLEAN", true, "TRUE", 0},
         {"scan_resets", "INTEGER", true, "0", 0},
     }},
    {"media",
     {
         {"id", "INTEGER", false, none, 1},
         {"sha1", "BYTEA", false, none, 0},
         {"ts", "DATETIME", false, none, 0},
         {"remote_id", "TEXT", false, none, 0},
         {"local_reference", "TEXT", false, none, 0},
         {"local_size", "INT", false, none, 0},
         {"key", "BYTEA", false, none, 0},
         {"meta_data", "BYTEA", false, none, 0},
         {"type", "INT", true, none, 0},
         {"state", "INT", true, none, 0},
         {"updated_at", "DATETIME", false, none, 0},
         {"file_name", "TEXT", true, "''", 0},
         {"sort_order", "INTEGER", true, "0", 0},
         {"error_count", "INTEGER", true, "0", 0},
         {"version", "INT", true, "0", 0},
         {"format", "SMALLINT", true, "0", 0},
         {"error_message", "TEXT", false, none, 0},
         {"local_bucket", "TEXT", true, "''", 0},
         {"liked", "INT", true, "0", 0},
         {"hidden", "INT", true, "0", 0},
         {"dirty", "INT", true, "0", 0},
         {"xxh3", "BIGINT", false, "NULL", 0},
         {"from_share", "BOOLEAN", true, "0", 0},
         {"owner_id", "INTEGER", false, "NULL", 0},
     }},
    {"cache_access_stat",
     {
         {"type", "INTEGER", true, none, 1},
         {"reference", "INTEGER", true, none, 2},
         {"part", "INTEGER", true, none, 0},
         {"size", "INTEGER", true, "0", 0},
         {"accessed_at", "INTEGER", true, "0", 0},
         {"extension", "TEXT", true, "''", 0},
     }},
    {"log",
     {
         {"ts", "INTEGER", true, none, 0},
         {"level", "INTEGER", true, none, 0},
         {"message", "TEXT", true, none, 0},
         {"attributes", "TEXT", true, none, 0},
     }},
    {"search_label",
     {
         {"id", "INTEGER", true, none, 1},
         {"language", "INTEGER", true, none, 0},
         {"label_type", "INTEGER", true, none, 0},
         {"text", "TEXT", true, none, 0},
         {"autocomplete_order", "INTEGER", true, none, 0},
         {"dirty", "SMALLINT", true, "0", 0},
         {"state", "SMALLINT", true, "0", 0},
         {"remote_id", "TEXT", false, "NULL", 0},
         {"visible", "BOOLEAN", true, "FALSE", 0},
     }},
    {"search_label_media",
     {
         {"media_id", "INTEGER", true, none, 1},
         {"label_id", "INTEGER", true, none, 2},
         {"dirty", "SMALLINT", true, "0", 0},
         {"state", "INTEGER", true, "0", 0},
     }},
    {"collection",
     {
         {"id", "INTEGER", true, none, 1},
         {"name", "TEXT", true, none, 0},
         {"remote_id", "TEXT", false, none, 0},
         {"cover_media_id", "INTEGER", false, none, 0},
         {"dirty", "INTEGER", true, "0", 0},
         {"updated_at", "DATETIME", true, none, 0},
         {"version", "INTEGER", true, "0", 0},
         {"state", "INT", true, "0", 0},
         {"key", "BYTEA", false, none, 0},
         {"is_adhoc", "BOOLEAN", true, "FALSE", 0},
         {"owner_id", "INTEGER", false, "NULL", 0},
         {"received_share", "BOOLEAN", true, "0", 0},
         {"permission", "INT", false, "NULL", 0},
         {"share_id", "TEXT", false, "NULL", 0},
         {"share_link", "TEXT", false, "NULL", 0},
     }},
    {"collection_media",
     {
         {"media_id", "INTEGER", true, none, 1},
         {"collection_id", "INTEGER", true, none, 2},
         {"remote_id", "TEXT", false, "NULL", 0},
         {"dirty", "INT", true, "0", 0},
         {"state", "INT", true, "0", 0},
         {"updated_at", "DATETIME", true, none, 0},
         {"version", "INTEGER", true, "0", 0},
     }},
    {"user",
     {
         {"remote_id", "INTEGER", true, none, 1},
         {"first_name", "TEXT", true, none, 0},
         {"last_name", "TEXT", true, none, 0},
     }},
    {"clusters",
     {
         {"id", "INTEGER", true, none, 1},
         {"name", "TEXT", true, none, 0},
         {"thumbnail_id", "INTEGER", false, none, 0},
         {"merged_with", "INTEGER", false, "NULL", 0},
         {"hidden", "BOOLEAN", true, "FALSE", 0},
         {"dirty", "INTEGER", true, "1", 0},
         {"remote_id", "TEXT", false, "NULL", 0},
         {"state", "INTEGER", true, "0", 0},
         {"updated_at", "TIMESTAMP", false, "CURRENT_TIMESTAMP", 0},
         {"core_points_version", "INTEGER", true, "0", 0},
     }},
    {"face_cluster_exclusions",
     {
         {"face_id", "INTEGER", true, none, 1},
         {"cluster_id", "INTEGER", true, none, 2},
     }},
    {"media_timeline_slot",
     {
         {"slot", "INTEGER", false, none, 1},
         {"media_count", "INTEGER", true, none, 0},
         {"changes", "INTEGER", true, "0", 0},
     }},
    {"cache_access_total",
     {
         {"id", "INTEGER", false, none, 1},
         {"size", "INTEGER", true, none, 0},
     }},
    {"collection_media_slot",
     {
         {"collection_id", "INTEGER", true, none, 1},
         {"slot", "INTEGER", true, none, 2},
         {"media_count", "INTEGER", true, none, 0},
         {"changes", "INTEGER", true, "0", 0},
     }},
    {"dbolve_migrations",
     {
         {"id", "INT", true, none, 1},
         {"name", "VARCHAR(255)", true, none, 0},
         {"hash", "VARCHAR(64)", true, none, 0},
         {"timestamp", "TIMESTAMP", false, "CURRENT_TIMESTAMP", 0},
     }},
    {"upload_content_failures",
     {
         {"media_id", "INTEGER", false, none, 1},
         {"fingerprint", "TEXT", true, none, 0},
     }},
    {"upload_announcements",
     {
         {"media_id", "INTEGER", false, none, 1},
         {"remote_id", "TEXT", true, none, 0},
         {"media_key", "BLOB", true, none, 0},
         {"checksums", "TEXT", false, none, 0},
     }},
    {"local_file",
     {
         {"path", "TEXT", true, none, 1},
         {"size", "INTEGER", true, none, 0},
         {"modified", "INTEGER", true, none, 0},
         {"changed", "INTEGER", true, none, 0},
     }},
};

// Tables whose integer key counts up on its own.
const std::set<std::string> kAutoincrement = {"sync_folder", "media", "search_label", "collection", "clusters"};

// The vec0 declarations of the face table, in order.
const std::vector<std::string> kFaceEmbeddingColumns = {
    "embedding float[128]", "id INTEGER PRIMARY KEY",     "media_id INTEGER",       "model INTEGER",
    "representation TEXT",  "+topleft_x FLOAT",           "+topleft_y FLOAT",       "+width FLOAT",
    "+height FLOAT",        "cluster_id INTEGER DEFAULT 0", "dirty BOOLEAN DEFAULT TRUE", "state INTEGER DEFAULT 0",
    "core BOOLEAN DEFAULT FALSE",
};

// Includes the indexes SQLite makes itself for UNIQUE and PRIMARY KEY, numbered per table, as with
// the two on media. Conditions must match the text of the CREATE INDEX statement letter for
// letter, apart from outer whitespace. Order is free, as both sides are sorted.
const std::vector<IndexSpec> kIndexes = {
    {"settings", "sqlite_autoindex_settings_1", true, {"key"}, ""},
    {"sync_folder", "sqlite_autoindex_sync_folder_1", true, {"directory"}, ""},
    {"local_file", "sqlite_autoindex_local_file_1", true, {"path"}, ""},
    {"media", "sqlite_autoindex_media_1", true, {"remote_id"}, ""},
    {"media", "sqlite_autoindex_media_2", true, {"local_reference"}, ""},
    {"media", "idx_sort_order", false, {"sort_order"}, ""},
    {"media", "idx_media_state", false, {"state"}, ""},
    {"media", "idx_media_remote_id_state", false, {"remote_id", "state"}, ""},
    {"media", "idx_media_dirty", false, {"dirty"}, "dirty = 1"},
    {"media", "idx_media_upload_pending", false, {"state", "error_count"}, "remote_id IS NULL"},
    {"media", "idx_media_state_type", false, {"state", "type"}, ""},
    {"media",
     "idx_media_largest_files",
     false,
     {"local_size DESC", "sort_order DESC"},
     "state <= 1 AND hidden = 0 AND NOT from_share AND local_size IS NOT NULL"},
    {"media", "idx_media_xxh3", false, {"xxh3"}, "xxh3 IS NOT NULL"},
    {"media", "idx_media_sha1", false, {"sha1"}, "sha1 IS NOT NULL"},
    {"media", "idx_media_remote_file_name", false, {"file_name", "local_reference"}, "remote_id IS NOT NULL"},
    {"media", "idx_media_timeline", false, {"sort_order"},
     "state <= 1 AND hidden = 0 AND NOT from_share AND ts IS NOT NULL"},
    {"media", "idx_media_timeline_untimed", false, {"sort_order"},
     "state <= 1 AND hidden = 0 AND NOT from_share AND ts IS NULL"},
    {"cache_access_stat", "sqlite_autoindex_cache_access_stat_1", true, {"type", "reference"}, ""},
    {"cache_access_stat", "idx_cache_access_evictable", false, {"accessed_at"}, "type > 10"},
    {"search_label", "sqlite_autoindex_search_label_1", true, {"language", "label_type", "text"}, ""},
    {"search_label", "idx_search_label", false, {"text"}, ""},
    {"search_label", "idx_search_label_remote_id", false, {"remote_id"}, ""},
    {"search_label_media", "sqlite_autoindex_search_label_media_1", true, {"media_id", "label_id"}, ""},
    {"collection", "sqlite_autoindex_collection_1", true, {"remote_id"}, ""},
    {"collection_media", "sqlite_autoindex_collection_media_1", true, {"media_id", "collection_id"}, ""},
    {"collection_media",
     "idx_collection_media_active_collection_media",
     false,
     {"collection_id", "media_id"},
     "state = 0"},
    {"face_cluster_exclusions", "sqlite_autoindex_face_cluster_exclusions_1", true, {"face_id", "cluster_id"}, ""},
    {"face_cluster_exclusions", "idx_face_cluster_exclusions_face_id", false, {"face_id"}, ""},
    {"face_cluster_exclusions", "idx_face_cluster_exclusions_cluster_id", false, {"cluster_id"}, ""},
    {"collection_media_slot", "sqlite_autoindex_collection_media_slot_1", true, {"collection_id", "slot"}, ""},
    {"dbolve_migrations", "sqlite_autoindex_dbolve_migrations_1", true, {"id"}, ""},
};

// With foreign keys enforced, the actions decide what a deletion takes along: removing a media row
// removes its collection links and clears cover_media_id, while a user who still owns media cannot
// be removed.
const std::vector<ForeignKeySpec> kForeignKeys = {
    {"media", "owner_id", "user", "remote_id", "NO ACTION"},
    {"search_label_media", "label_id", "search_label", "id", "NO ACTION"},
    {"search_label_media", "media_id", "media", "id", "CASCADE"},
    {"collection", "cover_media_id", "media", "id", "SET NULL"},
    {"collection", "owner_id", "user", "remote_id", "NO ACTION"},
    {"collection_media", "collection_id", "collection", "id", "CASCADE"},
    {"collection_media", "media_id", "media", "id", "CASCADE"},
    {"upload_content_failures", "media_id", "media", "id", "CASCADE"},
};

// Yields one comparable line and leaves out what is absent: "key TEXT PK1" for the key of
// settings, "dirty boolean NOT NULL DEFAULT FALSE" for its flag. A failed match then shows
// readable text.
std::string describe(const ColumnSpec& c) {
  return fmt::format("{} {}{}{}{}", c.name, c.type, c.notNull ? " NOT NULL" : "",
                     c.dflt ? " DEFAULT " + *c.dflt : "", c.pk ? fmt::format(" PK{}", c.pk) : "");
}

// For example "media.idx_media_dirty (dirty) WHERE dirty = 1", or
// "settings.sqlite_autoindex_settings_1 UNIQUE (key)" for an index without a condition.
std::string describe(const IndexSpec& i) {
  return fmt::format("{}.{}{} ({}){}", i.table, i.name, i.unique ? " UNIQUE" : "", fmt::join(i.columns, ", "),
                     i.where.empty() ? "" : " WHERE " + i.where);
}

// For example "collection.cover_media_id -> media.id ON DELETE SET NULL".
std::string describe(const ForeignKeySpec& f) {
  return fmt::format("{}.{} -> {}.{} ON DELETE {}", f.table, f.from, f.refTable, f.to, f.onDelete);
}

// The item type selects the describe overload. Sorting removes the order in which SQLite lists
// things, while a duplicate stays in the list and makes the comparison fail.
template <class T>
std::vector<std::string> describeAll(const std::vector<T>& items) {
  std::vector<std::string> out;
  for (const T& i : items) out.push_back(describe(i));
  std::sort(out.begin(), out.end());
  return out;
}

// Reads the schema back from SQLite.
class SchemaReader {
 public:
  // Keeps a reference to the pool of db, so db has to outlive the reader.
  explicit SchemaReader(const Db& db) : pool_(db.GetSQLDb()) {}

  std::vector<std::string> Columns(const std::string& table) {
    std::vector<std::string> out;
    auto rows = pool_.QueryContext(ctx_, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", table);
    EXPECT_OK(rows);
    // EXPECT_OK does not leave the function, so the loop tests rows itself before using it.
    while (rows && rows->Next()) {
      ColumnSpec c;
      int64_t notNull = 0, pk = 0;
      EXPECT_TRUE(rows->Scan(c.name, c.type, notNull, c.dflt, pk).Ok());
      c.notNull = notNull != 0;
      c.pk = int(pk);
      out.push_back(describe(c));
    }
    return out;
  }

  std::vector<std::string> Indexes(const std::vector<std::string>& tables) {
    std::vector<IndexSpec> out;
    for (const std::string& table : tables) {
      // The LEFT JOIN keeps indexes that have no SQL of their own. SQLite stores NULL for its
      // automatic indexes, and the key of a table without rowid has no sqlite_master row at all.
      auto rows = pool_.QueryContext(
          ctx_, "SELECT l.name, l.\"unique\", m.sql FROM pragma_index_list(?) l LEFT JOIN sqlite_master m ON m.name = l.name",
          table);
      EXPECT_OK(rows);
      while (rows && rows->Next()) {
        IndexSpec i{.table = table};
        std::optional<std::string> sql;
        EXPECT_TRUE(rows->Scan(i.name, i.unique, sql).Ok());
        if (sql) {
          // The condition is cut from the statement's text: "... WHERE dirty = 1" leaves " dirty =
          // 1" after skipping the five letters, and trim drops the space. The search is
          // case-sensitive and takes the last WHERE.
          size_t at = sql->rfind("WHERE");
          if (at != std::string::npos) i.where = trim(sql->substr(at + 5));
        }
        // The outer cursor is still open and keeps its connection, so the pool has to serve this
        // second query at the same time.
        i.columns = indexColumns(i.name);
        out.push_back(i);
      }
    }
    return describeAll(out);
  }

  std::vector<std::string> ForeignKeys(const std::vector<std::string>& tables) {
    std::vector<ForeignKeySpec> out;
    for (const std::string& table : tables) {
      auto rows = pool_.QueryContext(ctx_, "SELECT \"table\", \"from\", \"to\", on_delete FROM pragma_foreign_key_list(?)",
                                     table);
      EXPECT_OK(rows);
      while (rows && rows->Next()) {
        ForeignKeySpec f{.table = table};
        EXPECT_TRUE(rows->Scan(f.refTable, f.from, f.to, f.onDelete).Ok());
        out.push_back(f);
      }
    }
    return describeAll(out);
  }

  // Names of the tables and indexes, without those that sqlite-vec keeps for the face table.
  std::vector<std::string> Objects(const std::string& type) {
    std::vector<std::string> out;
    // A bare _ in LIKE matches any character, so the underscores are escaped. The pattern needs
    // one more underscore after the name and so keeps face_embeddings itself. Filtering on
    // tbl_name drops the indexes of those side tables too, and sqlite_sequence is SQLite's own
    // table for AUTOINCREMENT.
    auto rows = pool_.QueryContext(ctx_,
                                   "SELECT name FROM sqlite_master WHERE type = ? AND tbl_name NOT LIKE 'face\\_embeddings\\_%' "
                                   "ESCAPE '\\' AND name != 'sqlite_sequence' ORDER BY name",
                                   type);
    EXPECT_OK(rows);
    while (rows && rows->Next()) EXPECT_TRUE(rows->Scan(out.emplace_back()).Ok());
    return out;
  }

  // The stored CREATE text. A missing name fails the check through ErrNoRows, and a NULL text, as
  // automatic indexes have, becomes an empty string.
  std::string Sql(const std::string& name) {
    std::optional<std::string> sql;
    EXPECT_TRUE(pool_.QueryRowContext(ctx_, "SELECT sql FROM sqlite_master WHERE name = ?", name).Scan(sql).Ok());
    return sql.value_or("");
  }

  // "table", "virtual", "shadow" and whether it has no rowid.
  std::pair<std::string, bool> Kind(const std::string& table) {
    std::string type;
    bool withoutRowid = false;
    Error err = pool_.QueryRowContext(ctx_, "SELECT type, wr FROM pragma_table_list WHERE name = ?", table)
                    .Scan(type, withoutRowid);
    EXPECT_OK(err);
    return {type, withoutRowid};
  }

 private:
  std::vector<std::string> indexColumns(const std::string& index) {
    std::vector<std::string> out;
    // index_xinfo reports the sort direction, which index_info lacks. It also lists columns that
    // SQLite appends, such as the rowid, and key = 1 leaves those out.
    auto rows = pool_.QueryContext(ctx_, "SELECT name, \"desc\" FROM pragma_index_xinfo(?) WHERE key = 1 ORDER BY seqno",
                                   index);
    EXPECT_OK(rows);
    while (rows && rows->Next()) {
      // SQLite gives NULL as the name of an indexed expression, so a placeholder takes its place.
      std::optional<std::string> name;
      bool desc = false;
      EXPECT_TRUE(rows->Scan(name, desc).Ok());
      out.push_back(name.value_or("<expr>") + (desc ? " DESC" : ""));
    }
    return out;
  }

  // isspace needs the cast, as a negative char is undefined for it. Text of nothing but whitespace
  // is emptied by the first loop, so substr(0) returns an empty string.
  static std::string trim(std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t start = 0;
    while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) start++;
    return s.substr(start);
  }

  Pool& pool_;
  Context ctx_ = Context::Background();
};

// Follows kTables, so face_embeddings is not in it; the table check adds that name itself.
std::vector<std::string> tableNames() {
  std::vector<std::string> out;
  for (const TableSpec& t : kTables) out.push_back(t.name);
  return out;
}

class SchemaTest : public schema_testing::LibraryTest {};

// Compares in both directions: the details of each expected table first, then the full lists of
// tables and indexes, so that an object too many fails as well.
TEST_F(SchemaTest, NewDatabaseEndsWithTheLibrarySchema) {
  Db db = Open();
  ASSERT_TRUE(Migrate(db).Ok());
  SchemaReader schema(db);

  for (const TableSpec& table : kTables) {
    std::vector<std::string> want;
    for (const ColumnSpec& c : table.columns) want.push_back(describe(c));
    EXPECT_THAT(schema.Columns(table.name), ElementsAreArray(want)) << table.name;
    EXPECT_EQ(schema.Sql(table.name).find("AUTOINCREMENT") != std::string::npos, kAutoincrement.contains(table.name))
        << table.name;
  }

  std::vector<std::string> wantTables = tableNames();
  wantTables.push_back("face_embeddings");
  std::sort(wantTables.begin(), wantTables.end());
  EXPECT_THAT(schema.Objects("table"), ElementsAreArray(wantTables));  // search_tags and search_tag_names are gone

  EXPECT_THAT(schema.Indexes(tableNames()), ElementsAreArray(describeAll(kIndexes)));
  // The names alone are compared again, because sqlite_master covers the whole database, including
  // indexes on tables that kTables does not name.
  std::vector<std::string> wantIndexNames;
  for (const IndexSpec& i : kIndexes) {
    // The key of a table without rowid is the table itself, not an object of its own.
    if (i.name != "sqlite_autoindex_face_cluster_exclusions_1" && i.name != "sqlite_autoindex_collection_media_slot_1" &&
        i.name != "sqlite_autoindex_cache_access_stat_1" && i.name != "sqlite_autoindex_local_file_1") {
      wantIndexNames.push_back(i.name);
    }
  }
  std::sort(wantIndexNames.begin(), wantIndexNames.end());
  EXPECT_THAT(schema.Objects("index"), ElementsAreArray(wantIndexNames));

  EXPECT_THAT(schema.ForeignKeys(tableNames()), ElementsAreArray(describeAll(kForeignKeys)));

  EXPECT_EQ(schema.Kind("face_cluster_exclusions"), std::make_pair(std::string("table"), true));
  EXPECT_EQ(schema.Kind("cache_access_stat"), std::make_pair(std::string("table"), true));
  EXPECT_EQ(schema.Kind("local_file"), std::make_pair(std::string("table"), true));
  EXPECT_EQ(schema.Kind("face_embeddings").first, "virtual");
  std::string faces = schema.Sql("face_embeddings");
  ASSERT_THAT(faces, HasSubstr("USING vec0("));
  // Takes the text between the first and the last parenthesis. In "x(ab)" they stand at 1 and 4,
  // giving substr(2, 2), which is "ab".
  std::string body = faces.substr(faces.find('(') + 1, faces.rfind(')') - faces.find('(') - 1);
  std::vector<std::string> declared;
  // Splitting at each comma works as long as no declaration contains one. The pieces point into
  // body, which outlives the loop, and are copied into declared.
  for (std::string_view part : std::views::split(body, ',') | std::views::transform([](auto r) {
                                 return std::string_view(r.begin(), r.end());
                               })) {
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    if (!part.empty()) declared.emplace_back(part);
  }
  EXPECT_THAT(declared, ElementsAreArray(kFaceEmbeddingColumns));
}

// Checks the record of a migration run from two sides: the stored rows, read through a second
// migrator, and the log lines written while they were applied.
TEST_F(SchemaTest, NewDatabaseRecordsEveryMigrationOnce) {
  Db db = Open();
  ASSERT_TRUE(Migrate(db).Ok());

  const auto& builtin = BuiltinMigrations();
  // A new migration raises this count, the other counts of 41 and the last index, which is 40
  // because numbering starts at 0.
  ASSERT_THAT(builtin, SizeIs(41));
  // The migrator gets the bare pointer, so repo is held here for as long as it is used.
  std::shared_ptr<Repo> repo = NewRepo(db, {});
  auto migrator = NewMigrator(&db.GetSQLDb(), repo.get(), builtin, {});
  ASSERT_TRUE(migrator);
  auto applied = migrator->Applied();
  ASSERT_TRUE(applied);
  ASSERT_THAT(*applied, SizeIs(41));
  for (size_t i = 0; i < applied->size(); i++) {
    const Migration& row = (*applied)[i];
    EXPECT_EQ(row.idx, int64_t(i));
    EXPECT_EQ(row.Name, builtin[i].Name);
    // Hashes are stored as 64 lower-case hex digits, the full width of the VARCHAR(64) column;
    // digits pass, as isupper is false for them.
    EXPECT_TRUE(std::all_of(row.hash.begin(), row.hash.end(), [](char c) { return std::isxdigit(c) && !std::isupper(c); }))
        << row.hash;
    EXPECT_THAT(row.hash, SizeIs(64));
    EXPECT_THAT(row.Timestamp, SizeIs(19)) << row.Timestamp;  // SQLite's UTC text
  }
  EXPECT_EQ(builtin.front().Name, "initial schema");
  EXPECT_EQ(builtin.back().Name, "know the files of the sync folders that the scans handed on");

  auto appliedLines = LogLinesWith("Applied migration");
  ASSERT_THAT(appliedLines, SizeIs(41));
  // A raw string, because the log escapes the quotes around the name and the backslashes are part
  // of the expected line.
  EXPECT_THAT(appliedLines.front(), HasSubstr(R"(level=INFO msg="dbolve: ⭐️ Applied migration (0) \"initial schema\"")"));
  EXPECT_THAT(appliedLines.back(), HasSubstr("Applied migration (40) "));
  // The short prefix catches several forms of the word; a new library has nothing applied that
  // could be verified.
  EXPECT_THAT(LogLinesWith("Verif"), IsEmpty());
}

// Runs the migrations, closes the library and opens it again, so the second Migrate meets a full
// record and has just to check it.
TEST_F(SchemaTest, SecondOpenVerifiesEverythingAndAppliesNothing) {
  {
    Db db = Open();
    ASSERT_TRUE(Migrate(db).Ok());
    ASSERT_TRUE(db.Close().Ok());
  }
  // Without this, the 41 "Applied migration" lines of the first run would still be there and fail
  // the check below.
  log_.writer->Clear();
  Db db = Open();
  ASSERT_TRUE(Migrate(db).Ok());

  auto verified = LogLinesWith("Verified migration");
  ASSERT_THAT(verified, SizeIs(41));
  EXPECT_THAT(verified.front(), HasSubstr(R"(level=DEBUG msg="dbolve: ✅  Verified migration (0) \"initial schema\"")"));
  EXPECT_THAT(verified.back(), HasSubstr("Verified migration (40) "));
  EXPECT_THAT(LogLinesWith("Applied migration"), IsEmpty());
  EXPECT_THAT(LogLinesWith("level=ERROR"), IsEmpty());

  int64_t rows = 0;
  // Still one row per migration: verifying adds none to the table.
  ASSERT_TRUE(db.GetSQLDb().QueryRowContext(Context::Background(), "SELECT count(*) FROM dbolve_migrations").Scan(rows).Ok());
  EXPECT_EQ(rows, 41);
}

}  // namespace
}  // namespace orvanta::db
