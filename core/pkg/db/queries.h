// The query layer: what named statements run on (DBTX) and how they are declared (Queries).
//
// A named statement is a plain function over `Queries` with its SQL in the form
// "-- name: <Name> :<kind>" + line feed + SQL + line feed. The whole text goes to SQLite; the
// statement logger drops the header line. Parameters: none; one value; or, for two or more
// placeholders, one `<Name>Params` record whose fields follow the placeholders. Results: a
// model record (models.h), a `<Name>Row` record whose fields follow the columns, or a single
// value. Declare them by area in queries_<area>.h / .cpp:
//
//   // queries_collection.h: the records and the functions
//   struct AddMediaToCollectionParams {
//     int64_t MediaID = 0;
//     int64_t CollectionID = 0;
//     Time UpdatedAt;
//     ORVANTA_DB_FIELDS(MediaID, CollectionID, UpdatedAt)
//   };
//   Error AddMediaToCollection(const Queries& q, const Context& ctx, const AddMediaToCollectionParams& arg);
//   Result<int64_t> CountCollections(const Queries& q, const Context& ctx);
//
//   // queries_collection.cpp: the text (checked when compiled) and a one-line body
//   constexpr ExecQuery addMediaToCollection = R"(-- name: AddMediaToCollection :exec
//   INSERT INTO collection_media (media_id, collection_id, updated_at) VALUES (?, ?, ?)
//   )";
//   Error AddMediaToCollection(const Queries& q, const Context& ctx, const AddMediaToCollectionParams& arg) {
//     return q.Exec(ctx, addMediaToCollection, arg);
//   }
//
//   // callers pass the pool handle or a transaction-bound one
//   Error err = AddMediaToCollection(db, ctx, {mediaId, collectionId, Time::Now()});
//
// The four kinds:
//   :exec      q.Exec(...)      -> Error
//   :execrows  q.ExecRows(...)  -> Result<int64_t>, the rows changed (the error on failure)
//   :one       q.One<R>(...)    -> Result<R>; no row gives ErrNoRows() (IsNoRowsError); later
//                                  rows are ignored
//   :many      q.Many<R>(...)   -> Result<std::vector<R>>; no rows give an empty list
//              q.Cursor<R>(...) -> Result<RowsOf<R>>, the rows one at a time, for a caller that
//                                  stops early or tells a failing statement from a failing row
// A statement run many times in one transaction also has a Prepare<Name>(DBTX&, ctx) that
// prepares its text once (Stmt, rows.h); each run binds the same params record.
// A malformed header, or a kind that does not match the helper, does not compile. Argument and
// column counts are checked when the statement runs (a mismatch is an error), so one test run
// of each statement catches a record that misses a field.
//
// Binding and reading rules: value.h. Times: sqlite_time.h.
#pragma once

#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "db/rows.h"
#include "db/value.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::db {

// What statements run on: the statement logger over the pool, an open transaction, one pooled
// connection, or the pool itself. Implementations are thread-safe as documented by each.
class DBTX {
 public:
  virtual ~DBTX() = default;

  // Runs every statement of `query`; the rows changed by the last one.
  template <class... A>
  Result<int64_t> ExecContext(const Context& ctx, std::string_view query, const A&... args) {
    return ExecArgs(ctx, query, MakeArgs(args...));
  }
  // A cursor over the rows of `query` (of its last statement when it holds several).
  template <class... A>
  Result<Rows> QueryContext(const Context& ctx, std::string_view query, const A&... args) {
    return QueryArgs(ctx, query, MakeArgs(args...));
  }
  // The first row of `query`; its error shows on Scan.
  template <class... A>
  Row QueryRowContext(const Context& ctx, std::string_view query, const A&... args) {
    return QueryRowArgs(ctx, query, MakeArgs(args...));
  }
  // A statement prepared once and run many times; `query` must hold one statement.
  virtual Result<Stmt> PrepareContext(const Context& ctx, std::string_view query) = 0;

  // The same with the arguments already converted; what implementations provide.
  virtual Result<int64_t> ExecArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) = 0;
  virtual Result<Rows> QueryArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) = 0;
  virtual Row QueryRowArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) {
    return Row(QueryArgs(ctx, query, args));
  }
  // Runs `insert` (one statement that adds one row), then `select` with that row's id as its only
  // argument, on the same connection: the select's first row. An insert that fails, or adds no
  // row (ErrNoRows()), shows its error on Scan.
  virtual Row InsertThenQueryRowArgs(const Context& ctx, std::string_view insert, std::span<const Arg> args,
                                     std::string_view select) = 0;
};

enum class QueryKind { Exec, ExecRows, One, Many };

// The text of a named statement, checked when the program compiles.
template <QueryKind K>
class NamedQuery {
 public:
  template <size_t N>
  consteval NamedQuery(const char (&text)[N])  // NOLINT: implicit, so declarations read as text
      : text_(text, N - 1), name_(parseName(std::string_view(text, N - 1))) {}

  // The whole text, header included.
  std::string_view Text() const { return text_; }
  std::string_view Name() const { return name_; }

 private:
  static consteval std::string_view kindWord() {
    switch (K) {
      case QueryKind::Exec: return ":exec";
      case QueryKind::ExecRows: return ":execrows";
      case QueryKind::One: return ":one";
      case QueryKind::Many: return ":many";
    }
    return "";
  }
  static consteval bool nameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  }
  static consteval std::string_view parseName(std::string_view t) {
    constexpr std::string_view prefix = "-- name: ";
    if (!t.starts_with(prefix)) throw "a named statement starts with \"-- name: \"";
    size_t end = prefix.size();
    while (end < t.size() && nameChar(t[end])) end++;
    if (end == prefix.size()) throw "a named statement needs a name";
    std::string_view rest = t.substr(end);
    if (!rest.starts_with(" ") || !rest.substr(1).starts_with(kindWord()) ||
        !rest.substr(1 + kindWord().size()).starts_with("\n")) {
      throw "the header's kind does not match the statement's type";
    }
    if (t.size() <= end + 2 + kindWord().size() || !t.ends_with("\n")) {
      throw "a named statement has SQL after its header and ends with a line feed";
    }
    return t.substr(prefix.size(), end - prefix.size());
  }

  std::string_view text_;
  std::string_view name_;
};

using ExecQuery = NamedQuery<QueryKind::Exec>;
using ExecRowsQuery = NamedQuery<QueryKind::ExecRows>;
using OneQuery = NamedQuery<QueryKind::One>;
using ManyQuery = NamedQuery<QueryKind::Many>;

// The rows of a `:many` statement, each read into the statement's row record R. As Rows.
template <class R>
class RowsOf {
 public:
  explicit RowsOf(Rows rows) : rows_(std::move(rows)) {}

  bool Next() { return rows_.Next(); }
  Error Scan(R& row) const { return rows_.Scan(row); }
  Error Err() const { return rows_.Err(); }
  Error Close() { return rows_.Close(); }

 private:
  Rows rows_;
};

// The named statements' runner: one DBTX, not owned. As thread-safe as that DBTX.
class Queries {
 public:
  Queries() = default;
  explicit Queries(DBTX* db) : db_(db) {}

  // The same statements on a transaction (or any other DBTX); the receiver's own is not used.
  Queries WithTx(DBTX& tx) const { return Queries(&tx); }
  DBTX& Dbtx() const { return *db_; }

  template <class... A>
  Error Exec(const Context& ctx, const ExecQuery& q, const A&... args) const {
    auto r = db_->ExecArgs(ctx, q.Text(), MakeArgs(args...));
    return r ? Error() : r.error();
  }

  template <class... A>
  Result<int64_t> ExecRows(const Context& ctx, const ExecRowsQuery& q, const A&... args) const {
    return db_->ExecArgs(ctx, q.Text(), MakeArgs(args...));
  }

  template <class R, class... A>
  Result<R> One(const Context& ctx, const OneQuery& q, const A&... args) const {
    Row row = db_->QueryRowArgs(ctx, q.Text(), MakeArgs(args...));
    R out{};
    if (Error err = row.Scan(out)) return err;
    return out;
  }

  // A `:one` INSERT of one row read back through byId (its only parameter the new row's id) on
  // the same connection: the row as stored, without RETURNING, whose cost per row grows with the
  // number of columns it returns.
  template <class R, class... A>
  Result<R> InsertOne(const Context& ctx, const OneQuery& insert, const OneQuery& byId, const A&... args) const {
    Row row = db_->InsertThenQueryRowArgs(ctx, insert.Text(), MakeArgs(args...), byId.Text());
    R out{};
    if (Error err = row.Scan(out)) return err;
    return out;
  }

  template <class R, class... A>
  Result<RowsOf<R>> Cursor(const Context& ctx, const ManyQuery& q, const A&... args) const {
    auto rows = db_->QueryArgs(ctx, q.Text(), MakeArgs(args...));
    if (!rows) return Fail(rows.error());
    return RowsOf<R>(std::move(*rows));
  }

  template <class R, class... A>
  Result<std::vector<R>> Many(const Context& ctx, const ManyQuery& q, const A&... args) const {
    auto rows = db_->QueryArgs(ctx, q.Text(), MakeArgs(args...));
    if (!rows) return rows.error();
    std::vector<R> items;
    while (rows->Next()) {
      R& item = items.emplace_back();
      if (Error err = rows->Scan(item)) return err;
    }
    if (Error err = rows->Close()) return err;
    if (Error err = rows->Err()) return err;
    return items;
  }

 private:
  DBTX* db_ = nullptr;
};

inline Queries New(DBTX& db) { return Queries(&db); }

}  // namespace orvanta::db
