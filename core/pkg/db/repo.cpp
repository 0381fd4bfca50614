#include "db/repo.h"

namespace orvanta::db {

std::unique_ptr<Repo> NewRepo(Db db, slog::Logger logger) {
  auto repo = std::make_unique<Repo>(std::move(db), std::move(logger));
  repo->writeDefaultSettings(Context::Background());
  return repo;
}

}  // namespace orvanta::db
