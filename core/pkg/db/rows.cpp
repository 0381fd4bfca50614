/*
 * Steps prepared SQLite statements and turns each outcome into a row, an end or an error.
 * QueryArgs lends its connection and statement to a Rows, whose Next steps once per call and
 * closes the cursor at the end, while ExecArgs steps to completion itself and returns the change
 * count. In both, an InterruptGuard tied to the context and the connection turns a failed step
 * into the error. Closing a cursor gives up the guard, the statement and the connection in that
 * order.
 */
#include "db/rows.h"

#include <sqlite3.h>

namespace orvanta::db {

Rows::Rows(Lease conn, StmtHandle stmt, const Context& ctx)
    : conn_(std::move(conn)),
      stmt_(std::move(stmt)),
      ctx_(ctx),
      guard_(ctx, conn_->handle()),
      columns_(sqlite3_column_count(stmt_.get())) {}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    (void)Close();
    conn_ = std::move(o.conn_);
    stmt_ = std::move(o.stmt_);
    ctx_ = std::move(o.ctx_);
    guard_ = std::move(o.guard_);
    err_ = std::move(o.err_);
    onClose_ = std::exchange(o.onClose_, nullptr);
    columns_ = o.columns_;
    onRow_ = std::exchange(o.onRow_, false);
  }
  return *this;
}

bool Rows::Next() {
  onRow_ = false;
  if (!stmt_) return false;
  int rc;
  {
    Connection::ContextScope scope(*conn_.get(), ctx_);
    rc = sqlite3_step(stmt_.get());
  }
  if (rc == SQLITE_ROW) {
    onRow_ = true;
    return true;
  }
  // The error is taken before Close, which replaces guard_ with an empty one.
  if (rc != SQLITE_DONE) err_ = guard_.StepError(ctx_, rc);
  (void)Close();
  return false;
}

Error Rows::Close() {
  onRow_ = false;
  guard_ = InterruptGuard();
  stmt_.Release();
  conn_.Release();
  // The callback leaves the member before it runs, so a second Close, even one from inside it,
  // cannot run it again.
  if (onClose_) std::exchange(onClose_, nullptr)();
  return {};
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    (void)Close();
    conn_ = std::move(o.conn_);
    stmt_ = std::move(o.stmt_);
  }
  return *this;
}

Result<int64_t> Stmt::ExecArgs(const Context& ctx, std::span<const Arg> args) {
  if (!stmt_) return Fail(Error("sql: statement is closed"));
  if (ctx.Done()) return Fail(ctx.Err());
  StmtHandle run = stmt_.Borrow();  // resets the statement however this ends
  if (Error err = BindArgs(run.get(), args, false)) return Fail(err);
  Connection::ContextScope scope(*conn_.get(), ctx);
  InterruptGuard guard(ctx, conn_->handle());
  int rc;
  while ((rc = sqlite3_step(run.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return Fail(guard.StepError(ctx, rc));
  return int64_t(sqlite3_changes64(conn_->handle()));
}

Result<Rows> Stmt::QueryArgs(const Context& ctx, std::span<const Arg> args) {
  if (!stmt_) return Fail(Error("sql: statement is closed"));
  if (ctx.Done()) return Fail(ctx.Err());
  StmtHandle run = stmt_.Borrow();
  if (Error err = BindArgs(run.get(), args, true)) return Fail(err);
  return Rows(conn_.Borrow(), std::move(run), ctx);
}

Error Stmt::Close() {
  stmt_.Release();
  conn_.Release();
  return {};
}

}  // namespace orvanta::db
