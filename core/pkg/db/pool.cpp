#include "db/pool.h"

#include <sqlite3.h>

namespace orvanta::db {

namespace {

Result<Rows> queryOn(Lease conn, const Context& ctx, std::string_view query, std::span<const Arg> args) {
  auto stmt = conn->PrepareQuery(ctx, query, args);
  if (!stmt) return Fail(stmt.error());
  return Rows(std::move(conn), std::move(*stmt), ctx);
}

Result<Stmt> prepareOn(Lease conn, const Context& ctx, std::string_view query) {
  if (ctx.Done()) return Fail(ctx.Err());
  Result<Connection::Prepared> p;
  {
    // Preparing may read the schema, so it can wait for a lock or be interrupted.
    Connection::ContextScope scope(*conn.get(), ctx);
    InterruptGuard guard(ctx, conn->handle());
    p = conn->Prepare(query);
  }
  if (!p) return Fail(ContextError(ctx, p.error()));
  if (ctx.Done()) return Fail(ctx.Err());  // cancelled while preparing: nothing ran
  if (!p->Handle) return Fail(Error("sql: the query holds no statement"));
  if (!p->Tail.empty()) return Fail(Error("sql: a prepared query must hold one statement"));
  return Stmt(std::move(conn), std::move(p->Handle));
}

}  // namespace

// --- Conn ---

Result<Stmt> Conn::PrepareContext(const Context& ctx, std::string_view query) {
  return prepareOn(lease_.Borrow(), ctx, query);
}

Result<int64_t> Conn::ExecArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) {
  return lease_->Exec(ctx, query, args);
}

Result<Rows> Conn::QueryArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) {
  return queryOn(lease_.Borrow(), ctx, query, args);
}

Row Conn::InsertThenQueryRowArgs(const Context& ctx, std::string_view insert, std::span<const Arg> args,
                                 std::string_view select) {
  // Through the virtual calls, so a transaction's own checks apply to both statements.
  auto added = ExecArgs(ctx, insert, args);
  if (!added) return Row(Fail(added.error()));
  if (*added != 1) return Row(Fail(ErrNoRows()));
  return QueryRowArgs(ctx, select, MakeArgs(lease_->LastInsertRowid()));
}

// --- Pool ---

Pool::Pool(std::string target, bool uri, ConnectHook hook, PoolLimits limits)
    : target_(std::move(target)), uri_(uri), hook_(std::move(hook)), limits_(limits) {
  if (limits_.MaxOpen < 1 || limits_.MaxIdle < 1) throw std::invalid_argument("pool limits must be at least 1");
}

std::shared_ptr<Pool> Pool::New(std::string target, bool uri, ConnectHook hook, PoolLimits limits) {
  return std::shared_ptr<Pool>(new Pool(std::move(target), uri, std::move(hook), limits));
}

Pool::~Pool() { (void)Close(); }

Result<Lease> Pool::lease(const Context& ctx) {
  CancelHook wake;  // outlives the lock below: its removal may wait for a running hook that locks mu_
  bool waking = false;
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Fail(Error("sql: database is closed"));
    if (ctx.Done()) return Fail(ctx.Err());
    if (!idle_.empty()) {
      Connection* c = idle_.back().release();
      idle_.pop_back();
      return Lease(c, shared_from_this());
    }
    if (open_ < limits_.MaxOpen) {
      open_++;
      lock.unlock();
      auto c = Connection::Open(target_, uri_, ctx);
      Error err = c ? (hook_ ? hook_(**c) : Error()) : c.error();
      if (err) {
        if (c) (void)(*c)->Close();
        lock.lock();
        open_--;
        cv_.notify_one();
        return Fail(err);
      }
      // Replaces SQLite's automatic checkpoint on this connection.
      sqlite3_wal_hook((*c)->handle(), &Pool::onCommit, this);
      return Lease(c->release(), shared_from_this());
    }
    if (!waking) {
      lock.unlock();  // the hook runs at once, on this thread, when ctx is already done
      wake = ctx.OnCancel([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      waking = true;
      lock.lock();
      continue;
    }
    cv_.wait(lock);
  }
}

void Pool::Return(Connection* c) {
  c->RollbackIfOpen();
  std::unique_ptr<Connection> owned(c);
  {
    std::lock_guard lock(mu_);
    if (!closed_ && int(idle_.size()) < limits_.MaxIdle) {
      idle_.push_back(std::move(owned));
    } else {
      open_--;
    }
  }
  cv_.notify_one();
  // `owned` (when not kept) closes here, outside the lock.
}

Result<Conn> Pool::Acquire(const Context& ctx) {
  auto l = lease(ctx);
  if (!l) return Fail(l.error());
  return Conn(std::move(*l));
}

Error Pool::Ping(const Context& ctx) {
  auto l = lease(ctx);
  return l ? Error() : l.error();
}

int Pool::onCommit(void* arg, sqlite3* db, const char* schema, int frames) {
  auto* pool = static_cast<Pool*>(arg);
  int copied = pool->copiedFrames_.load();
  // A log shorter than the part already copied back has started over: every frame in it is new.
  if (frames < copied) copied = 0;
  if (frames >= kInlineCheckpointFrames) {
    pool->copyBack(db, schema);
    return SQLITE_OK;
  }
  if (frames - copied < kCheckpointFrames) return SQLITE_OK;
  if (pool->checkpointAsked_.exchange(true)) return SQLITE_OK;
  std::lock_guard lock(pool->mu_);
  if (pool->closed_) return SQLITE_OK;  // the flag stays: nothing more is asked of a closed pool
  if (!pool->checkpointer_) pool->checkpointer_ = std::make_unique<SerialTaskRunner>("db checkpoint");
  // The task holds the pool only while it runs; a pool gone by then has nothing to checkpoint.
  (void)pool->checkpointer_->Post([weak = pool->weak_from_this(), ctx = pool->checkpointer_->Ctx()] {
    if (auto p = weak.lock()) p->checkpoint(ctx);
  });
  return SQLITE_OK;
}

void Pool::checkpoint(const Context& ctx) {
  if (auto conn = lease(ctx)) copyBack((*conn)->handle(), nullptr);
  // Asked again from here on, by the first commit that finds kCheckpointFrames beyond what this
  // one copied back.
  checkpointAsked_.store(false);
}

void Pool::copyBack(sqlite3* db, const char* schema) {
  int copied = -1;
  if (sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, &copied) == SQLITE_OK && copied >= 0) {
    copiedFrames_.store(copied);
  }
}

Error Pool::Close() {
  std::vector<std::unique_ptr<Connection>> idle;
  std::unique_ptr<SerialTaskRunner> checkpointer;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    checkpointer = std::move(checkpointer_);
  }
  // Stopped before the connections close; its connection comes back to a closed pool.
  if (checkpointer) checkpointer->Close();
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
    open_ -= int(idle.size());
  }
  cv_.notify_all();
  Error first;
  for (auto& c : idle) {
    Error err = c->Close();
    if (err && !first) first = err;
  }
  return first;
}

int Pool::OpenConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

Result<Stmt> Pool::PrepareContext(const Context& ctx, std::string_view query) {
  auto l = lease(ctx);
  if (!l) return Fail(l.error());
  return prepareOn(std::move(*l), ctx, query);
}

Result<int64_t> Pool::ExecArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) {
  auto l = lease(ctx);
  if (!l) return Fail(l.error());
  return (*l)->Exec(ctx, query, args);
}

Result<Rows> Pool::QueryArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) {
  auto l = lease(ctx);
  if (!l) return Fail(l.error());
  return queryOn(std::move(*l), ctx, query, args);
}

Row Pool::InsertThenQueryRowArgs(const Context& ctx, std::string_view insert, std::span<const Arg> args,
                                 std::string_view select) {
  auto l = lease(ctx);
  if (!l) return Row(Fail(l.error()));
  auto added = (*l)->Exec(ctx, insert, args);
  if (!added) return Row(Fail(added.error()));
  if (*added != 1) return Row(Fail(ErrNoRows()));
  const int64_t id = (*l)->LastInsertRowid();
  return Row(queryOn(std::move(*l), ctx, select, MakeArgs(id)));
}

}  // namespace orvanta::db
