// The bounded pool of SQLite connections to one database, and Conn, one connection taken from
// it for a while.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/queries.h"
#include "utils/task_runner.h"

namespace orvanta::db {

// Frames in the write-ahead log at which a commit asks for a checkpoint, and at which it runs
// one itself.
inline constexpr int kCheckpointFrames = 1000;
inline constexpr int kInlineCheckpointFrames = 16 * kCheckpointFrames;

struct PoolLimits {
  int MaxOpen = 16;  // connections open at once; a caller beyond that waits for a free one
  int MaxIdle = 4;   // free connections kept open; at least 1 keeps an in-memory database alive
};

class Pool;

// One pooled connection, held until Close or destruction, then given back. Statements run on it
// directly and are not logged. Used by one thread at a time.
class Conn : public DBTX {
 public:
  Conn() = default;
  explicit Conn(Lease lease) : lease_(std::move(lease)) {}
  Conn(Conn&&) noexcept = default;
  Conn& operator=(Conn&&) noexcept = default;

  Result<Stmt> PrepareContext(const Context& ctx, std::string_view query) override;
  Result<int64_t> ExecArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) override;
  Result<Rows> QueryArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) override;
  Row InsertThenQueryRowArgs(const Context& ctx, std::string_view insert, std::span<const Arg> args,
                             std::string_view select) override;

  Connection* get() const { return lease_.get(); }
  // Gives the connection back (an open transaction is rolled back first).
  void Close() { lease_.Release(); }

 private:
  Lease lease_;
};

// Connections to one database, each opened alike and set up by the connect hook. Statements
// run directly on the pool are not logged. Thread-safe; shared by the handles that use it and
// kept alive by every connection taken from it.
//
// Checkpoints. A commit that leaves kCheckpointFrames or more in the write-ahead log that no
// checkpoint has copied back yet asks the pool's own thread ("db checkpoint", started at the
// first such commit) for a passive checkpoint on a pooled connection, so that the writer never
// waits for the copy back and its flush to disk; a commit that finds kInlineCheckpointFrames
// there (the thread is behind) checkpoints itself, as SQLite's automatic checkpoint would. A
// checkpoint that cannot run (another one runs, the pool closes) is skipped, as SQLite skips a
// failed automatic one: the next commit asks again. Close stops the thread first.
class Pool final : public DBTX, public ConnectionSource, public std::enable_shared_from_this<Pool> {
 public:
  // Runs on every new connection after the connection settings (see Connection::Open).
  using ConnectHook = std::function<Error(Connection&)>;

  // No connection is opened until one is needed.
  static std::shared_ptr<Pool> New(std::string target, bool uri, ConnectHook hook, PoolLimits limits = {});
  ~Pool() override;

  // A free connection, or a new one while fewer than MaxOpen are open; otherwise waits until one
  // is given back, ctx is done (its error) or the pool closes ("sql: database is closed").
  Result<Conn> Acquire(const Context& ctx);
  // Opens (or takes) a connection and gives it back.
  Error Ping(const Context& ctx);
  // Stops the checkpoint thread, closes the free connections now and the others when they come
  // back; later use fails. Returns the first error of closing.
  Error Close();
  int OpenConnections() const;

  Result<Stmt> PrepareContext(const Context& ctx, std::string_view query) override;
  Result<int64_t> ExecArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) override;
  Result<Rows> QueryArgs(const Context& ctx, std::string_view query, std::span<const Arg> args) override;
  Row InsertThenQueryRowArgs(const Context& ctx, std::string_view insert, std::span<const Arg> args,
                             std::string_view select) override;

 private:
  Pool(std::string target, bool uri, ConnectHook hook, PoolLimits limits);
  Result<Lease> lease(const Context& ctx);
  void Return(Connection* c) override;
  // The write-ahead log's commit hook of every connection (see Checkpoints).
  static int onCommit(void* pool, sqlite3* db, const char* schema, int frames);
  // The checkpoint thread's task; ctx is the thread's, cancelled when Close begins.
  void checkpoint(const Context& ctx);
  // A passive checkpoint of schema (every one when null) on db; notes what it copied back.
  void copyBack(sqlite3* db, const char* schema);

  const std::string target_;
  const bool uri_;
  const ConnectHook hook_;
  const PoolLimits limits_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;
  bool closed_ = false;
  std::unique_ptr<SerialTaskRunner> checkpointer_;  // made under mu_ at the first request
  std::atomic<bool> checkpointAsked_{false};        // a checkpoint task is queued or running
  // Frames of the log that the last checkpoint copied back. A busy writer keeps appending while
  // the checkpoint runs, so the log does not start over and stays long; counting from here, the
  // next checkpoint waits for kCheckpointFrames new frames instead of following every commit.
  std::atomic<int> copiedFrames_{0};
};

}  // namespace orvanta::db
