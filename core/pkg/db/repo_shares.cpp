// Albums shared with this account, their media, and the users who own them.
#include <fmt/format.h>

#include "db/migration_queries.h"
#include "db/queries_collection.h"
#include "db/queries_user.h"
#include "db/repo.h"
#include "utils/order.h"

namespace orvanta::db {

// ---- the user cache ----

std::optional<User> Repo::UserCache::Load(int64_t remoteId) const {
  // Lookups hold the mutex shared, so several can run at once, while Store takes the same mutex
  // exclusively and so never changes the map under a reader.
  std::shared_lock lock(mu_);
  auto it = users_.find(remoteId);
  if (it == users_.end()) return std::nullopt;
  // The user is copied into the result while the lock is still held, so a later Store of the same
  // id can't change what the caller got.
  return it->second;
}

void Repo::UserCache::Store(const User& user) {
  std::unique_lock lock(mu_);
  // An entry with the same RemoteID is overwritten; a plain insert would keep the old names after
  // a user is stored again.
  users_.insert_or_assign(user.RemoteID, user);
}

// ---- received shares ----

Result<Collection> Repo::InsertReceivedShare(const Context& ctx, const ReceivedCollection& share) {
  // The owner has to be in the user table first: a share whose OwnerID is unknown fails with a
  // constraint error and stores no album.
  return Write([&](Db& db) {
    return db::InsertReceivedShare(db, ctx,
                                   {.Name = share.Name,
                                    .RemoteID = share.RemoteID,
                                    .CoverMediaID = share.CoverMediaID,
                                    .Key = share.Key,
                                    .UpdatedAt = share.UpdatedAt,
                                    .Version = share.Version,
                                    .IsAdhoc = share.IsAdhoc,
                                    .OwnerID = share.OwnerID,
                                    .Permission = share.Permission,
                                    .ShareID = share.ShareID,
                                    .ShareLink = share.ShareLink});
  });
}

Error Repo::SetReceivedShareInfo(const Context& ctx, const std::string& name, std::optional<int64_t> coverMediaId,
                                 const Time& updatedAt, int64_t version, const std::string& remoteId, int64_t id,
                                 int64_t permission) {
  return Write([&](Db& db) -> Error {
    auto changed = db::SetReceivedShareInfo(db, ctx,
                                            {.Name = name,
                                             .CoverMediaID = coverMediaId,
                                             .UpdatedAt = updatedAt,
                                             .Version = version,
                                             .RemoteID = remoteId,
                                             .Permission = permission,
                                             .ID = id});
    if (!changed) return changed.error();
    // An update that matches nothing still succeeds as a statement, so the row count is what
    // reveals an unknown id.
    if (*changed != 1) return Error(fmt::format("expected 1 row got {} when updating received share info", *changed));
    return {};
  });
}

Result<Medium> Repo::InsertReceivedShareMedia(const Context& ctx, const RemoteMedia& m, int64_t ownerId) {
  return Write([&](Db& db) {
    // The sort key needs the row's id, which exists only after the insert. Both steps share one
    // transaction, so a failure of the second also takes back the inserted row.
    return TxR(db, [&](Db& tx) -> Result<Medium> {
      // SortOrder 0 only holds the place until the id is known. The unsigned hash is stored as a
      // signed integer with the same bits, so 0xFFFFFFFFFFFFFFFF becomes -1.
      auto row = db::InsertReceivedShareMedia(tx, ctx,
                                              {.Sha1 = m.Sha1,
                                               .Xxh3 = Uint64PtrToInt64Ptr(m.Xxh3),
                                               .FileName = m.FileName,
                                               .Ts = m.Ts,
                                               .RemoteID = m.RemoteID,
                                               .Key = m.Key,
                                               .MetaData = m.MetaData,
                                               .Type = m.Type,
                                               .State = m.Status,
                                               .UpdatedAt = m.UpdatedAt,
                                               .Version = m.Version,
                                               .Format = m.Format,
                                               .Liked = BoolToInt(m.Liked),
                                               .Hidden = BoolToInt(m.Hidden),
                                               .SortOrder = 0,
                                               .OwnerID = ownerId});
      if (!row) return Fail(Wrap(row.error(), "error inserting received share media"));
      const int64_t order = CalculateOrder(m.Ts, row->ID);
      if (Error err = SetSortOrder(tx, ctx, {.SortOrder = order, .ID = row->ID}))
        return Fail(Wrap(err, "error setting sort order"));
      // The row was returned by the insert and still holds 0, so the key is copied in to make the
      // result match the table.
      row->SortOrder = order;
      return row;
    });
  });
}

// ---- users ----

Result<User> Repo::InsertUser(const Context& ctx, int64_t remoteId, const std::string& firstName,
                              const std::string& lastName) {
  auto user = Write([&](Db& db) {
    return db::InsertUser(db, ctx, {.RemoteID = remoteId, .FirstName = firstName, .LastName = lastName});
  });
  // The cache is filled only after the write succeeded, so a failed insert leaves any earlier
  // entry as it was.
  if (user) userCache_.Store(*user);
  return user;
}

Result<User> Repo::FindUser(const Context& ctx, int64_t remoteId) {
  // A hit never reaches the database, so a user row changed or deleted by other means is still
  // answered with the cached names.
  if (auto cached = userCache_.Load(remoteId)) return *cached;
  auto user = Read([&](Db& db) { return FindUserById(db, ctx, remoteId); });
  // Errors, the no-rows error among them, are not cached, so a user who is added later is found by
  // the next call.
  if (user) userCache_.Store(*user);
  return user;
}

}  // namespace orvanta::db
