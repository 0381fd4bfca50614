// Albums: collection rows, their folder paths, covers and counts; the search index reset and
// the bulk insert of media known from the service.
#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "db/migration_queries.h"
#include "db/queries_collection.h"
#include "db/queries_label.h"
#include "db/queries_listing.h"
#include "db/queries_remote.h"
#include "db/repo.h"

namespace orvanta::db {

namespace {

// Key shared by the stored setting and its cached copy. ResetIndex passes this one constant to
// both clears, so the two can't drift apart.
constexpr const char* kRemoteSearchLabelCursor = "remoteSearchLabelCursor";
constexpr std::string_view kFolderSeparator = "|||";


// Assigns through a reference to the Collection base, which fills the inherited fields and leaves
// the owner names to the two lines after it. The row is taken by value so that its strings and
// byte fields can be moved out.
CollectionWithOwnerName withOwner(CollectionWithOwnerRow row) {
  CollectionWithOwnerName c;
  static_cast<Collection&>(c) = std::move(row.Collection);
  c.OwnerFirstName = std::move(row.FirstName);
  c.OwnerLastName = std::move(row.LastName);
  return c;
}

// Hands a failed query on unchanged and otherwise converts the rows in the order the query gave
// them. An empty result is a success with an empty list.
Result<std::vector<CollectionWithOwnerName>> withOwners(Result<std::vector<CollectionWithOwnerRow>> rows) {
  if (!rows) return Fail(rows.error());
  std::vector<CollectionWithOwnerName> out;
  out.reserve(rows->size());
  for (CollectionWithOwnerRow& row : *rows) out.push_back(withOwner(std::move(row)));
  return out;
}

// The folder part of a stored name that a rename keeps: up to and including the last "|||",
// when that separator does not start the name.
std::string folderPrefix(const std::string& stored) {
  // For "Trips|||2024|||Rome" the last separator is at 12, so the first 15 characters,
  // "Trips|||2024|||", are kept. For "|||Rome" it is at 0 and for "Rome" there is none; both give
  // an empty prefix, so a rename replaces the whole name.
  const size_t at = stored.rfind(kFolderSeparator);
  if (at == std::string::npos || at == 0) return {};
  return stored.substr(0, at + kFolderSeparator.size());
}

// What InsertRemoteMedia takes for a record known from the service, and the size its
// metadata records.
struct RemoteRecord {
  RemoteMedia media;
  std::optional<int64_t> size;
};

// Checks run in a fixed order: metadata that does not decode is reported first, then a missing
// RemoteID, Ts or UpdatedAt. Those three are dereferenced below without another test, so the
// checks have to stay ahead of the initializer.
Result<RemoteRecord> remoteRecordOf(const Medium& m) {
  auto md = m.GetMetaData();
  if (!md) return Fail(md.error());
  if (!m.RemoteID) return Fail(Error("cannot insert remote media without RemoteID"));
  if (!m.Ts) return Fail(Error("cannot insert remote media without Ts"));
  if (!m.UpdatedAt) return Fail(Error("cannot insert remote media without UpdatedAt"));
  // Starts from the record's own columns; decoded metadata may replace some of them below. Absent
  // byte fields become empty Bytes. Xxh3 is held signed in the record, and the cast brings back
  // the unsigned hash bit for bit, so -1 becomes 2^64 - 1.
  RemoteRecord r{.media = {.RemoteID = *m.RemoteID,
                           .FileName = m.FileName,
                           .Ts = *m.Ts,
                           .Sha1 = m.Sha1.value_or(Bytes{}),
                           .Xxh3 = m.Xxh3 ? std::optional<uint64_t>(static_cast<uint64_t>(*m.Xxh3)) : std::nullopt,
                           .Key = m.Key.value_or(Bytes{}),
                           .MetaData = m.MetaData.value_or(Bytes{}),
                           .Type = m.Type,
                           .Status = m.State,
                           .UpdatedAt = *m.UpdatedAt,
                           .Version = m.Version,
                           .Format = m.Format,
                           .Liked = m.Liked == 1,
                           .Hidden = m.Hidden == 1},
                 .size = std::nullopt};
  // Decoded metadata wins over the columns, even where it lacks a hash: without SHA1Hash the
  // column's Sha1 is replaced by empty Bytes, and an absent XXH3Hash likewise clears Xxh3.
  if (*md) {
    const api::MediaMetaData& decoded = **md;
    r.media.FileName = decoded.Name;
    r.media.Sha1 = decoded.SHA1Hash ? Bytes(decoded.SHA1Hash->begin(), decoded.SHA1Hash->end()) : Bytes{};
    r.media.Xxh3 = decoded.XXH3Hash;
    r.size = int64_t(decoded.FileSize);
  } else {
    // With no decoded metadata the raw bytes are tried once more, for the size alone. A failure
    // here is not an error: size stays nullopt and the record keeps its column values.
    auto empty = DecodeMetaData(r.media.MetaData);
    if (empty) r.size = int64_t(empty->FileSize);
  }
  return r;
}

}  // namespace

// ---- rows ----

std::optional<Collection> Repo::FindCollectionByRemoteId(const Context& ctx, const std::string& remoteId) {
  // Every failure of the query ends as nullopt after a warning, so a caller can't tell a missing
  // album from a lookup that could not run.
  return Read([&](Db& db) -> std::optional<Collection> {
    auto c = db::FindCollectionByRemoteId(db, ctx, remoteId);
    if (!c) {
      warnLookupFailed("FindCollectionByRemoteId", c.error(), slog::String("remoteId", remoteId));
      return std::nullopt;
    }
    return std::move(*c);
  });
}

Result<Collection> Repo::InsertRemoteCollection(const Context& ctx, const std::string& name,
                                                const std::string& remoteId, std::optional<int64_t> coverMediaId,
                                                const Bytes& key, const Time& updatedAt, int64_t version,
                                                bool isAdhoc) {
  return Write([&](Db& db) {
    // The db:: prefix is needed: inside a member function the bare name would find the Repo method
    // instead of the query of the same name.
    return db::InsertRemoteCollection(db, ctx,
                                      {.Name = name,
                                       .RemoteID = remoteId,
                                       .CoverMediaID = coverMediaId,
                                       .Key = key,
                                       .UpdatedAt = updatedAt,
                                       .Version = version,
                                       .IsAdhoc = isAdhoc});
  });
}

// The local id selects the row and remoteId is one of the values written, which lets an album made
// here receive its service id.
Error Repo::SetRemoteCollectionInfo(const Context& ctx, const std::string& name, std::optional<int64_t> coverMediaId,
                                    const Time& updatedAt, int64_t version, const std::string& remoteId, int64_t id) {
  return Write([&](Db& db) -> Error {
    auto changed = db::SetRemoteCollectionInfo(db, ctx,
                                               {.Name = name,
                                                .CoverMediaID = coverMediaId,
                                                .UpdatedAt = updatedAt,
                                                .Version = version,
                                                .RemoteID = remoteId,
                                                .ID = id});
    if (!changed) return changed.error();
    // An update that matches no row is not an SQL error. The count is what turns an unknown id
    // into a failure the caller sees.
    if (*changed != 1)
      return Error(fmt::format("expected 1 row got {} when updating remote collection info", *changed));
    return {};
  });
}

Result<Collection> Repo::InsertNewCollection(const Context& ctx, const std::string& name, const Bytes& key,
                                             std::optional<Time> updatedAt) {
  // A caller's time is stored as given; the clock only fills in when there is none.
  const Time at = updatedAt.value_or(clock_->Now().UTC());
  return Write(
      [&](Db& db) { return InsertLocalCollection(db, ctx, {.Name = name, .UpdatedAt = at, .Key = key}); });
}

// Runs all lookups and inserts in one transaction, so one failing entry undoes the albums created
// before it. Each lookup also sees the rows inserted earlier in the loop: of two entries named
// "New", the second finds the first and is skipped.
Error Repo::InsertNewCollectionsBulk(const Context& ctx, const std::vector<InsertLocalCollectionParams>& collections) {
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      for (const InsertLocalCollectionParams& p : collections) {
        // Created only where the lookup by name would find none.
        auto found = db::FindOwnCollectionByName(tx, ctx, p.Name);
        if (!found) return found.error();
        if (!found->empty()) continue;
        auto inserted = InsertLocalCollection(tx, ctx, p);
        if (!inserted) return inserted.error();
      }
      return {};
    });
  });
}

std::optional<CollectionWithOwnerName> Repo::GetCollectionById(const Context& ctx, int64_t id) {
  return Write([&](Db& db) -> std::optional<CollectionWithOwnerName> {
    auto row = db::GetCollectionById(db, ctx, id);
    if (!row) {
      warnLookupFailed("GetCollectionById", row.error(), slog::Int64("id", id));
      return std::nullopt;
    }
    return withOwner(std::move(*row));
  });
}

// Replaces only the last part of the name: "Trips|||2024|||Rome" renamed to "Roma" becomes
// "Trips|||2024|||Roma". The read and the update share a transaction so that the folder prefix
// comes from the name being replaced. An unknown id comes back as the lookup's own error.
Error Repo::SetCollectionName(const Context& ctx, const std::string& name, int64_t id) {
  const Time now = clock_->Now().UTC();
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) -> Error {
      auto stored = FindCollectionById(tx, ctx, id);
      if (!stored) return stored.error();
      // Refused here with a message, because the update by itself would leave a received share
      // unchanged and still report success.
      if (stored->ReceivedShare) return Error("cannot rename received share");
      return UpdateCollectionName(tx, ctx, {.Name = folderPrefix(stored->Name) + name, .UpdatedAt = now, .ID = id});
    });
  });
}

// Takes the complete stored name, folders included, so this is the call that moves an album to
// another folder. It does not look at the row first, and a received share stays as it was without
// an error.
Error Repo::UpdateCollectionFullName(const Context& ctx, const std::string& fullName, int64_t id) {
  const Time now = clock_->Now().UTC();
  return Write([&](Db& db) { return UpdateCollectionName(db, ctx, {.Name = fullName, .UpdatedAt = now, .ID = id}); });
}

// Cover choice made on this side: it stamps the current time, unlike UpdateCoverIdRemote, which
// passes no time because the choice came from the service and must not look like a local edit.
Error Repo::UpdateCoverId(const Context& ctx, int64_t mediaId, int64_t collectionId) {
  const Time now = clock_->Now().UTC();
  return Write([&](Db& db) {
    return UpdateCollectionCover(db, ctx, {.CoverMediaID = mediaId, .UpdatedAt = now, .ID = collectionId});
  });
}

Error Repo::UpdateCoverIdRemote(const Context& ctx, int64_t mediaId, int64_t collectionId) {
  return Write(
      [&](Db& db) { return UpdateCollectionCoverRemote(db, ctx, {.CoverMediaID = mediaId, .ID = collectionId}); });
}

Error Repo::SetCollectionVersion(const Context& ctx, int64_t id, int64_t version) {
  return Write([&](Db& db) { return db::SetCollectionVersion(db, ctx, {.Version = version, .ID = id}); });
}

Error Repo::MarkCollectionsDirtyByCoverMedia(const Context& ctx, int64_t mediaId) {
  return Write([&](Db& db) { return db::MarkCollectionsDirtyByCoverMedia(db, ctx, mediaId); });
}

Error Repo::DeleteLocalCollection(const Context& ctx, int64_t id) {
  return Write([&](Db& db) { return db::DeleteLocalCollection(db, ctx, id); });
}

// The caller's copy decides between the two deletions, as the row is not read again here; its
// RemoteID therefore has to be current.
Error Repo::DeleteCollection(const Context& ctx, const Collection& collection) {
  // An absent and an empty RemoteID both mean that the service does not know the album.
  const bool pushed = collection.RemoteID && !collection.RemoteID->empty();
  return Write([&](Db& db) {
    return Tx(db, [&](Db& tx) {
      // A pushed album keeps its row, marked deleted and dirty, until the deletion has been sent.
      // One that was not pushed has nothing to send and its row goes at once.
      return pushed ? DeleteRemoteCollection(tx, ctx, collection.ID) : db::DeleteLocalCollection(tx, ctx, collection.ID);
    });
  });
}

// ---- by name ----

Result<std::vector<Collection>> Repo::FindCollectionByName(const Context& ctx, const std::string& name) {
  return Read([&](Db& db) { return db::FindCollectionByName(db, ctx, name); });
}

// Keeps three outcomes apart: an error, a success holding an empty optional when no album matches,
// and the first match. FindFirstCollectionByName folds the first two into nullopt.
Result<std::optional<Collection>> Repo::FindOwnCollectionByName(const Context& ctx, const std::string& name) {
  return Read([&](Db& db) -> Result<std::optional<Collection>> {
    auto found = db::FindOwnCollectionByName(db, ctx, name);
    if (!found) return Fail(found.error());
    if (found->empty()) return std::optional<Collection>();
    return std::optional<Collection>(std::move(found->front()));
  });
}

std::optional<Collection> Repo::FindFirstCollectionByName(const Context& ctx, const std::string& name) {
  auto found = FindCollectionByName(ctx, name);
  if (!found) {
    warnLookupFailed("FindFirstCollectionByName", found.error(), slog::String("name", name));
    return std::nullopt;
  }
  if (found->empty()) return std::nullopt;
  return std::move(found->front());
}

// Looks up and inserts in one transaction, so the decision to create rests on the same state the
// insert writes to. The key and time serve a new album only; a found one is returned with its
// stored values.
Result<Collection> Repo::FindOrCreateCollection(const Context& ctx, const std::string& name, const Bytes& key,
                                                std::optional<Time> updatedAt) {
  const Time at = updatedAt.value_or(clock_->Now().UTC());
  return Write([&](Db& db) {
    return TxR(db, [&](Db& tx) -> Result<Collection> {
      auto found = db::FindOwnCollectionByName(tx, ctx, name);
      if (!found) return Fail(found.error());
      if (!found->empty()) return std::move(found->front());
      return InsertLocalCollection(tx, ctx, {.Name = name, .UpdatedAt = at, .Key = key});
    });
  });
}

// ---- lists, covers and counts ----

Result<std::vector<CollectionWithOwnerName>> Repo::GetCollections(const Context& ctx) {
  return Read([&](Db& db) { return withOwners(db::GetCollections(db, ctx)); });
}

Result<std::vector<CollectionWithOwnerName>> Repo::GetWritableCollections(const Context& ctx) {
  return Read([&](Db& db) { return withOwners(db::GetWritableCollections(db, ctx)); });
}

Result<std::vector<Collection>> Repo::GetDirtyCollections(const Context& ctx) {
  return Read([&](Db& db) { return db::GetDirtyCollections(db, ctx); });
}

Result<std::vector<int64_t>> Repo::GetCoverMediaIds(const Context& ctx, int64_t collectionId, int64_t limit) {
  return Read([&](Db& db) { return db::GetCoverMediaIds(db, ctx, {.CollectionID = collectionId, .Limit = limit}); });
}

Result<std::unordered_map<int64_t, std::vector<int64_t>>> Repo::GetAllCoverMediaIds(const Context& ctx) {
  auto rows = Read([&](Db& db) { return db::GetAllCoverMediaIds(db, ctx); });
  if (!rows) return Fail(rows.error());
  std::unordered_map<int64_t, std::vector<int64_t>> covers;
  // Appending keeps the query's row order within each album, which is the order of its covers. An
  // album without rows gets no entry.
  for (const GetAllCoverMediaIdsRow& row : *rows) covers[row.CollectionID].push_back(row.MediaID);
  return covers;
}

// Albums with nothing to count are absent from the map instead of present with 0, so a caller has
// to read a missing id as zero.
Result<std::unordered_map<int64_t, int64_t>> Repo::GetCollectionMediaCount(const Context& ctx) {
  auto rows = Read([&](Db& db) { return db::GetCollectionMediaCount(db, ctx); });
  if (!rows) return Fail(rows.error());
  std::unordered_map<int64_t, int64_t> counts;
  for (const GetCollectionMediaCountRow& row : *rows) counts[row.CollectionID] = row.MediaCount;
  return counts;
}

Result<int64_t> Repo::GetCollectionMediaCountForId(const Context& ctx, int64_t collectionId) {
  return Read([&](Db& db) { return db::GetCollectionMediaCountForId(db, ctx, collectionId); });
}

// ---- the search index, cacheable media, bulk insert ----

Error Repo::ResetIndex(const Context& ctx) {
  // The first failing step ends the reset and the steps after it don't run. Label relations are
  // removed before the labels they point to.
  return Write([&](Db& db) -> Error {
    if (Error err = ClearSetting(db, ctx, kRemoteSearchLabelCursor)) return err;
    // Dropped only after the stored value is cleared. Left in place, the cached cursor would still
    // be served to readers after the reset.
    settingsCache_.Delete(kRemoteSearchLabelCursor);
    if (Error err = ResetIndexLabelMedia(db, ctx)) return err;
    return ResetIndexLabel(db, ctx);
  });
}

Result<std::vector<SearchLabel>> Repo::GetAutocompletesForCategory(const Context& ctx, int64_t language,
                                                                   int64_t labelType, int64_t limit) {
  return Read([&](Db& db) {
    return GetAutoCompleteForCategory(db, ctx, {.LabelType = labelType, .Language = language, .Limit = limit});
  });
}

Result<std::vector<int64_t>> Repo::GetCacheableMedia(const Context& ctx) {
  return Read([&](Db& db) { return db::GetCacheableMedia(db, ctx); });
}

// Works in chunks of kInsertMediasChunk, each with its own Write and transaction, so finished
// chunks stay stored when a later one fails. Records are taken in list order and the first failure
// ends the call. An empty list is a success.
Error Repo::InsertMedias(const Context& ctx, const std::vector<Medium>& media) {
  for (size_t first = 0; first < media.size(); first += kInsertMediasChunk) {
    const size_t last = std::min(media.size(), first + kInsertMediasChunk);
    Error err = Write([&](Db& db) -> Error {
      // Stores records [first, end) in one transaction; failedAt names the record that failed.
      size_t failedAt = last;
      // Takes the context as a parameter because the second pass below must not run on the
      // caller's. failedAt starts at last, an index no record in the chunk has, and so stands for
      // a failure outside the records.
      auto store = [&](const Context& c, size_t end) {
        return Tx(db, [&](Db& tx) -> Error {
          // Read inside each transaction and then counted up in memory: if it gives 7, the records
          // get 7, 8 and 9. After a rollback the second pass has to ask again.
          auto next = NextMediaID(tx, c);
          if (!next) return next.error();
          for (size_t i = first; i < end; i++) {
            auto record = remoteRecordOf(media[i]);
            if (!record) {
              failedAt = i;
              return record.error();
            }
            if (Error err = insertRemoteMediaTx(c, tx, record->media, record->size, (*next)++)) {
              failedAt = i;
              return err;
            }
          }
          return {};
        });
      };
      Error failed = store(ctx, last);
      // Success, or a failure that no record caused, such as reading the next id; there is no
      // known good prefix to store again.
      if (!failed || failedAt == last) return failed;
      // A failing record rolled its transaction back: the records before it are stored again
      // (they stored once; the context may be what failed, so it does not end them).
      if (failedAt > first) {
        const size_t end = failedAt;
        // With first = 0 and failedAt = 2 this stores records 0 and 1. Should this pass fail too,
        // its error is returned in place of the first one.
        if (Error again = store(Context::Background(), end)) return again;
      }
      // The original error is still reported after the good records are stored, which also stops
      // the loop over the chunks.
      return failed;
    });
    if (err) return err;
  }
  return {};
}

}  // namespace orvanta::db
