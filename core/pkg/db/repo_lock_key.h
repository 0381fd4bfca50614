// The key to Repo::Read and Repo::Write, for this library's own code and its tests alone: code
// elsewhere reaches the library through the repository's operations. Include it nowhere else.
#pragma once

#include "db/repo.h"

namespace orvanta::db {

namespace detail {
struct RepoLockKeys {
  static constexpr RepoLockKey Make() { return RepoLockKey(); }
};
}  // namespace detail

inline constexpr RepoLockKey kRepoLockKey = detail::RepoLockKeys::Make();

}  // namespace orvanta::db
