#include "db/repo.h"

#include "db/connection.h"

namespace orvanta::db {

namespace {
constexpr int kSqliteConstraint = 19;  // SQLITE_CONSTRAINT
}  // namespace

bool IsConstraintError(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (const SqliteError* s = e.Payload<SqliteError>(); s && (s->Code & 0xff) == kSqliteConstraint) return true;
  }
  return false;
}

Repo::Repo(Db db, slog::Logger logger, std::shared_ptr<crypto::DataProtector> protector,
           std::shared_ptr<const Clock> clock)
    : db_(std::move(db)),
      logger_(std::move(logger)),
      protector_(std::move(protector)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()) {}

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
