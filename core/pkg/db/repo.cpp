/*
 * Builds and closes the repository and holds two helpers: the test for constraint violations and
 * the debug-only check for a re-entered lock. NewRepo constructs the object and then fills in
 * default settings, which the bare constructor leaves out. Close goes through Write, so it waits
 * until running readers and writers are done.
 */
#include "db/repo.h"

#include <algorithm>
#include <cassert>
#include <vector>

#include "db/connection.h"
#include "db/grid_layout.h"

namespace orvanta::db {

namespace {
constexpr int kSqliteConstraint = 19;  // SQLITE_CONSTRAINT

#ifndef NDEBUG
// The repositories whose lock the calling thread holds.
thread_local std::vector<const Repo*> heldByThisThread;
#endif
}  // namespace

#ifndef NDEBUG
// Read and Write create the mark before they lock, so the assertion fires where the thread would
// otherwise block on itself. The list is per thread, so holds by other threads do not count.
Repo::HeldMark::HeldMark(const Repo* repo) : repo_(repo) {
  const bool reentered = std::find(heldByThisThread.begin(), heldByThisThread.end(), repo) != heldByThisThread.end();
  assert(!reentered && "db::Repo lock re-entered on one thread (call the …Tx form inside Read/Write)");
  (void)reentered;
  heldByThisThread.push_back(repo);
}

Repo::HeldMark::~HeldMark() {
  heldByThisThread.erase(std::find(heldByThisThread.begin(), heldByThisThread.end(), repo_));
}
#endif

bool IsConstraintError(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    // Masking keeps the primary code, so extended codes match too: 1555 & 0xff is 19.
    if (const SqliteError* s = e.Payload<SqliteError>(); s && (s->Code & 0xff) == kSqliteConstraint) return true;
  }
  return false;
}

Repo::Repo(Db db, slog::Logger logger, std::shared_ptr<crypto::DataProtector> protector,
           std::shared_ptr<const Clock> clock)
    : db_(std::move(db)),
      logger_(std::move(logger)),
      protector_(std::move(protector)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      gridLayouts_(std::make_shared<GridLayouts>()) {}

Error Repo::Close() {
  return Write([](Db& db) { return db.Close(); });
}

std::shared_ptr<Repo> NewRepo(Db db, slog::Logger logger, std::shared_ptr<crypto::DataProtector> protector,
                              std::shared_ptr<const Clock> clock) {
  auto repo = std::make_shared<Repo>(std::move(db), std::move(logger), std::move(protector), std::move(clock));
  repo->writeDefaultSettings(Context::Background());
  return repo;
}

}  // namespace orvanta::db
