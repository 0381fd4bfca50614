// Results of statements: the row cursor, the single-row result and the prepared statement.
//
// All three hold the connection they run on (a pooled connection stays out of the pool until
// they end) and are used by one thread at a time. A cancelled context interrupts the statement:
// its step fails with the context's error.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "db/connection.h"
#include "db/value.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::db {

// A cursor over the rows of a query.
//
//   auto rows = db.QueryContext(ctx, "SELECT id, name FROM t WHERE x = ?", x);
//   if (!rows) return rows.error();
//   while (rows->Next()) { int64_t id; std::string name; if (auto err = rows->Scan(id, name)) ... }
//   if (auto err = rows->Err()) ...
class Rows {
 public:
  Rows() = default;
  Rows(Lease conn, StmtHandle stmt, const Context& ctx);
  Rows(Rows&& o) noexcept { *this = std::move(o); }
  Rows& operator=(Rows&& o) noexcept;
  ~Rows() { (void)Close(); }

  // Steps to the next row; false at the end or on an error (see Err). The cursor closes itself
  // when it returns false.
  bool Next();
  // Reads the current row; records take one column per field. Column and field counts must match.
  template <class... D>
  Error Scan(D&... dest) const {
    if (!onRow_) return Error("sql: Scan called without calling Next");
    return ScanRow(stmt_.get(), columns_, dest...);
  }
  // The error that ended the iteration, if any.
  Error Err() const { return err_; }
  // Ends the statement and gives the connection back; safe to call more than once.
  Error Close();
  int ColumnCount() const { return columns_; }
  // Runs fn once, when the cursor closes: after its last row, on Close, or when it ends.
  void OnClose(std::function<void()> fn) { onClose_ = std::move(fn); }

 private:
  // Declared in release order, reversed: the interrupt hook goes first, the connection last.
  Lease conn_;
  StmtHandle stmt_;
  Context ctx_;
  InterruptGuard guard_;
  Error err_;
  std::function<void()> onClose_;
  int columns_ = 0;
  bool onRow_ = false;
};

// The result of a single-row query. Its error shows when it is scanned: ErrNoRows() when the
// query found no row. Rows after the first are ignored.
class Row {
 public:
  explicit Row(Result<Rows> rows) : rows_(std::move(rows)) {}

  template <class... D>
  Error Scan(D&... dest) {
    if (!rows_) return rows_.error();
    Rows& r = *rows_;
    if (!r.Next()) {
      Error err = r.Err();
      return err ? err : ErrNoRows();
    }
    Error err = r.Scan(dest...);
    (void)r.Close();
    return err;
  }
  // The query's error, without scanning.
  Error Err() const { return rows_ ? Error() : rows_.error(); }

 private:
  Result<Rows> rows_;
};

// A prepared statement held on one connection until Close. One execution at a time: close the
// Rows of a query before running the statement again or closing it.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Lease conn, StmtHandle stmt) : conn_(std::move(conn)), stmt_(std::move(stmt)) {}
  Stmt(Stmt&& o) noexcept = default;
  Stmt& operator=(Stmt&& o) noexcept;
  ~Stmt() { (void)Close(); }

  template <class... A>
  Result<int64_t> ExecContext(const Context& ctx, const A&... args) {
    return ExecArgs(ctx, MakeArgs(args...));
  }
  template <class... A>
  Result<Rows> QueryContext(const Context& ctx, const A&... args) {
    return QueryArgs(ctx, MakeArgs(args...));
  }
  template <class... A>
  Row QueryRowContext(const Context& ctx, const A&... args) {
    return Row(QueryArgs(ctx, MakeArgs(args...)));
  }

  Result<int64_t> ExecArgs(const Context& ctx, std::span<const Arg> args);
  Result<Rows> QueryArgs(const Context& ctx, std::span<const Arg> args);
  Error Close();

 private:
  Lease conn_;  // released after the statement
  StmtHandle stmt_;
};

}  // namespace orvanta::db
