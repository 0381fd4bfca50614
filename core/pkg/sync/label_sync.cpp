/*
 * Keeps the library's search labels and face persons in step with a remote service that stores
 * them as encrypted protobuf records. The pull reads pages from a stored cursor, turns each record
 * into a label or a person, applies it to the repository and then stores the next cursor; person
 * merges whose target has not arrived wait in a second setting. The push first creates new rows on
 * the service and then sends the changed ones, writing service ids and clean marks back batch by
 * batch. Both directions use the same label key, and both leave persons out when the face sync
 * feature is off.
 */
#include "sync/label_sync.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "api/api.h"
#include "api/batch.h"
#include "api/paging.h"
#include "crypto/envelope.h"
#include "db/connection.h"
#include "db/repo.h"
#include "protobuf/sync/searchlabel.pb.h"
#include "sync/remote_sync.h"
#include "utils/date_text.h"
#include "utils/text.h"

namespace orvanta::sync {
namespace {

// The absence of this setting, not an empty value, is what makes a pull the first one.
constexpr char kCursorSetting[] = "remoteSearchLabelCursor";
// The merges that wait for their target, kept with the cursor (mergesText).
constexpr char kWaitingMergesSetting[] = "remoteSearchLabelWaitingMerges";
constexpr char kFaceSyncFlag[] = "face_sync";
constexpr int32_t kPageSize = 2000;
// Given to the batch helpers and used again inside their callbacks to find where a batch ends. The
// two uses must agree: with a larger value in the callback, syncLocallyModifiedSearchLabels would
// mark changes that were not in the accepted batch.
constexpr size_t kBatchSize = 1000;

// Text that is not valid UTF-8 is refused before anything is written, so that a bad name fails
// here, on the sending side, and not later when another device parses the record in Decode.
Result<std::vector<uint8_t>> serialize(const ::protobuf::SearchLabelSync& m) {
  if (!IsValidUTF8(m.value())) return Fail(Error("proto: string field contains invalid UTF-8"));
  std::vector<uint8_t> out(m.ByteSizeLong());
  if (!m.SerializeToArray(out.data(), static_cast<int>(out.size()))) {
    return Fail(Error("proto: cannot serialize protobuf.SearchLabelSync"));
  }
  return out;
}

// Takes only the fields that go into the encrypted record. The service id and the deleted state
// are left out because the push sends them beside the sealed bytes.
search::SearchLabel fromRow(const db::SearchLabel& row) {
  return search::SearchLabel{.Type = static_cast<int>(row.LabelType),
                             .Value = row.Text,
                             .LanguageId = static_cast<int>(row.Language),
                             .AutoCompleteOrder = row.AutocompleteOrder,
                             .Visible = row.Visible};
}

// What a pushed entry asks of the library once its batch is accepted.
enum class UpdateType { DeleteLabel = 0, LabelClean = 1, RemovePerson = 2, PersonClean = 3 };

// A person of the library that a remote record merged into a person the library did not have
// yet: its service id and the target's.
struct pendingMerge {
  std::string remoteId;
  std::string targetRemoteId;
};

// The merges as the setting keeps them: one line "<service id> <target's service id>" each.
std::string mergesText(const std::vector<pendingMerge>& merges) {
  // Nothing is escaped, so the format holds only while the ids contain no space or newline. Ids 12
  // and 34 give "12 34" and a newline; an empty list gives an empty text, which is how the setting
  // is emptied once no merge waits.
  std::string out;
  for (const pendingMerge& m : merges) out += m.remoteId + " " + m.targetRemoteId + "\n";
  return out;
}

// Reads back what mergesText wrote and skips lines it cannot use: those without a space, or with
// nothing before or after the first one. From "12 34", newline, "56" it returns one merge, 12 into
// 34.
std::vector<pendingMerge> mergesFromText(std::string_view text) {
  std::vector<pendingMerge> out;
  while (!text.empty()) {
    // When no newline is left, find gives npos and the minimum turns it into the text's length, so
    // a last line without a newline is still read whole.
    const size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    // Steps over the newline too, but not past the end, which remove_prefix does not allow: for a
    // final "12 34" end is 5, and 6 is cut back to 5.
    text.remove_prefix(std::min(end + 1, text.size()));
    const size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0 || space + 1 == line.size()) continue;
    out.push_back({std::string(line.substr(0, space)), std::string(line.substr(space + 1))});
  }
  return out;
}

// One pending consequence of a pushed change: the local row id of the label or person.
struct localSearchLabelChange {
  // Label ids and person ids come from different tables and may be equal, so the id means
  // something only together with updateType.
  int64_t id = 0;
  UpdateType updateType{};
};

// The steps of the pull and the push over the service's collaborators, for one call.
class LabelSync {
 public:
  // Keeps references only, so the client, repository and logger must outlive the object. The
  // service methods below build one on the stack for each call.
  LabelSync(const api::ApiClient& client, db::Repo& repo, const slog::Logger& logger)
      : client_(client), repo_(repo), logger_(logger) {}

  // laterMerges: the merges into persons the library does not have yet; those whose target
  // this page stores are done.
  Error processRemoteSearchLabels(const Context& ctx, const std::vector<api::SearchLabel>& page,
                                  std::span<const uint8_t> labelKey, bool firstPull, bool faceSync,
                                  std::vector<pendingMerge>& laterMerges);
  // Does the waiting merges whose target is in the library now and drops them (one whose
  // merged person is no longer here has nothing to do); a merge that fails is logged ("could
  // not process remote person") and dropped too.
  void retryMerges(const Context& ctx, std::vector<pendingMerge>& later);
  // Gives up the waiting merges: WARN "could not find merged person locally" for each.
  void dropMerges(std::vector<pendingMerge>& later);
  // changedHere: the local persons with changes not sent yet. A merge into a person the library
  // does not have is added to later, to be done once the page's new persons are stored.
  Result<std::optional<db::Cluster>> processRemotePerson(const Context& ctx, const std::string& remoteId,
                                                         api::SearchLabelStatus status, const Time& changedAt,
                                                         const Person& person, const std::set<int64_t>& changedHere,
                                                         std::vector<pendingMerge>& later);
  Error uploadNewLocalSearchLabels(const Context& ctx, std::span<const uint8_t> labelKey, bool faceSync);
  // Rows are cleaned or removed locally only after the batch that holds them was accepted, so a
  // failed request leaves its rows as they were.
  Error syncLocallyModifiedSearchLabels(const Context& ctx, std::span<const uint8_t> labelKey, bool faceSync);

 private:
  // The label found for a remote label, when there is one (never looked up on a first pull).
  Result<std::optional<db::SearchLabel>> findLocal(const Context& ctx, const std::string& remoteId,
                                                   const search::SearchLabel& label);

  const api::ApiClient& client_;
  db::Repo& repo_;
  const slog::Logger& logger_;
};

// Looks for the service id first and then for a label with the same language, type and text, which
// takes over the service id. Without that second step, a label created both here and on another
// device would be inserted again as a new row. Order and visibility are not compared.
Result<std::optional<db::SearchLabel>> LabelSync::findLocal(const Context& ctx, const std::string& remoteId,
                                                            const search::SearchLabel& label) {
  auto byRemoteId = repo_.FindSearchLabelByRemoteId(ctx, remoteId);
  if (byRemoteId) return std::optional(std::move(*byRemoteId));
  // Only "no rows" leads on to the search by text; another failure says nothing about whether the
  // id is known, so it is returned.
  if (!db::IsNoRowsError(byRemoteId.error())) {
    return Fail(Wrap(byRemoteId.error(), "could not find search label by remote id"));
  }
  auto twin = repo_.FindSearchLabelExactMatch(ctx, label.LanguageId, label.Type, label.Value);
  if (!twin) return std::optional<db::SearchLabel>();
  if (Error err = repo_.SetRemoteSearchLabelInfo(ctx, remoteId, twin->ID)) {
    return Fail(Wrap(err, "could not set remote search label id"));
  }
  // The row was read before its service id was stored, so the copy is brought in line by hand.
  twin->RemoteID = remoteId;
  return twin;
}

// Changes to rows already in the library are made at once, while new labels and persons are
// collected and inserted together after the loop. An error returned on the way therefore leaves
// the collected rows uninserted; the caller then does not store the cursor, and the next pull asks
// for this page again.
Error LabelSync::processRemoteSearchLabels(const Context& ctx, const std::vector<api::SearchLabel>& page,
                                           std::span<const uint8_t> labelKey, bool firstPull, bool faceSync,
                                           std::vector<pendingMerge>& laterMerges) {
  std::vector<db::InsertRemoteSearchLabelParams> newLabels;
  std::vector<db::Cluster> newPersons;
  std::optional<std::set<int64_t>> changedHere;  // read before the page's first person
  for (const api::SearchLabel& record : page) {
    // Decryption has to come before the face sync test, because only the decoded type tells a
    // person from a label. One record that cannot be read ends the whole page.
    auto remote = decryptSearchLabelFromApi(labelKey, record);
    if (!remote) return Wrap(remote.error(), "could not decrypt search label");
    const std::string remoteId = remote->Id.String();

    if (const Person* person = std::get_if<Person>(&remote->Label)) {
      if (!faceSync) continue;
      // Read once and only when needed, so a page of labels alone costs no query and later persons
      // on the page reuse the set.
      if (!changedHere) {
        auto changed = repo_.GetLocallyUpdatedClusters(ctx);
        if (!changed) return Wrap(changed.error(), "could not query dirty persons");
        changedHere.emplace();
        for (const db::Cluster& c : *changed) changedHere->insert(c.ID);
      }
      auto row =
          processRemotePerson(ctx, remoteId, remote->Status, remote->UpdatedAt, *person, *changedHere, laterMerges);
      // There are three outcomes: an error is logged and the page goes on, an empty optional means
      // the call has already dealt with the person, and a row is a new person kept for the bulk
      // insert.
      if (!row) {
        logger_.Error("could not process remote person", slog::String("remote id", remoteId), slog::Err(row.error()));
      } else if (*row) {
        newPersons.push_back(std::move(**row));
      }
      continue;
    }

    const auto& label = std::get<search::SearchLabel>(remote->Label);
    const bool deleted = remote->Status == api::SearchLabelStatus::Deleted;
    std::optional<db::SearchLabel> local;
    // On a first pull local stays empty, so each label that is not deleted goes straight to the
    // bulk insert without a lookup per record.
    if (!firstPull) {
      auto found = findLocal(ctx, remoteId, label);
      if (!found) return found.error();
      local = std::move(*found);
    }
    if (!local) {
      if (deleted) {
        logger_.Debug("skipping deleted search label", slog::String("remote id", remoteId));
        continue;
      }
      newLabels.push_back({.Language = label.LanguageId,
                           .LabelType = label.Type,
                           .Text = label.Value,
                           .AutocompleteOrder = label.AutoCompleteOrder,
                           .State = db::SearchLabelState::Active,
                           .RemoteID = remoteId,
                           .Visible = label.Visible});
      continue;
    }
    // From here on the label exists locally. A record that is not a deletion writes nothing more;
    // findLocal may already have given the row its service id.
    if (!deleted) continue;
    auto related = repo_.SearchLabelHasMedia(ctx, local->ID);
    if (!related) return Wrap(related.error(), "could not check if search label has media");
    // Media still uses the label, so the row stays although the service reports it deleted.
    if (*related) continue;
    if (Error err = repo_.DeleteSearchLabel(ctx, local->ID)) return Wrap(err, "could not delete search label");
  }

  if (!newLabels.empty()) {
    if (Error err = repo_.InsertSearchLabelsBulk(ctx, newLabels)) {
      return Wrap(err, "could not insert remote search labels");
    }
  }
  if (!newPersons.empty()) {
    if (Error err = repo_.InsertClustersBulk(ctx, newPersons)) return Wrap(err, "could not insert remote persons");
  }
  // Must follow the person insert, since a target may be among the rows just stored. The list
  // holds this page's merges as well as those carried over from earlier pages or an earlier pull.
  retryMerges(ctx, laterMerges);
  return {};
}

void LabelSync::retryMerges(const Context& ctx, std::vector<pendingMerge>& later) {
  // The predicate does the merge itself and its result says whether the entry goes: true drops it,
  // false keeps it. Only a target that is still absent returns false. std::erase_if calls the
  // predicate once per element, so no merge is tried twice in one pass.
  std::erase_if(later, [&](const pendingMerge& merge) {
    auto target = repo_.FindClusterByRemoteId(ctx, merge.targetRemoteId);
    if (!target) {
      logger_.Error("could not process remote person", slog::String("remote id", merge.remoteId),
                    slog::Err(Wrap(target.error(), "could not query merged person by remote id")));
      return true;
    }
    if (!*target) return false;
    auto source = repo_.FindClusterByRemoteId(ctx, merge.remoteId);
    if (!source) {
      logger_.Error("could not process remote person", slog::String("remote id", merge.remoteId),
                    slog::Err(Wrap(source.error(), "could not query person by remote id")));
    } else if (!*source) {
      return true;
    } else if (Error err = repo_.MergeClustersRemote(ctx, (*target)->ID, (*source)->ID)) {
      logger_.Error("could not process remote person", slog::String("remote id", merge.remoteId),
                    slog::Err(Wrap(err, "could not merge person clusters")));
    }
    return true;
  });
}

void LabelSync::dropMerges(std::vector<pendingMerge>& later) {
  for (const pendingMerge& merge : later) {
    logger_.Warn("could not find merged person locally", slog::String("remote id", merge.targetRemoteId));
  }
  // With the list empty, the caller's mergesText gives an empty text, which then replaces the
  // stored merges.
  later.clear();
}

// The order of the tests decides who wins. A person not in the library is returned as a new row, a
// record older than the local change is skipped, then removals and merges are applied, then unsent
// local changes are kept, and only after that are fields copied. A removal thus goes through even
// for a person edited here, unless the local change time is later. The result holds a row only for
// a new person.
Result<std::optional<db::Cluster>> LabelSync::processRemotePerson(const Context& ctx, const std::string& remoteId,
                                                                  api::SearchLabelStatus status, const Time& changedAt,
                                                                  const Person& person,
                                                                  const std::set<int64_t>& changedHere,
                                                                  std::vector<pendingMerge>& later) {
  using Found = std::optional<db::Cluster>;
  auto found = repo_.FindClusterByRemoteId(ctx, remoteId);
  if (!found) return Fail(Wrap(found.error(), "could not query person by remote id"));
  if (!*found) {
    // There is nothing to remove, and a merge of a person the library does not have needs no
    // waiting entry either.
    if (status == api::SearchLabelStatus::Deleted) return Found();
    return Found(db::Cluster{.Name = person.Name,
                             .ThumbnailID = person.ThumbnailID,
                             .Hidden = person.Hidden,
                             .RemoteID = remoteId,
                             .State = db::ClusterState::Active});
  }
  const db::Cluster& local = **found;
  // Equal times are not "older": with both at 12:00:05 the record goes on to the tests below. A
  // person without a local change time goes on as well.
  if (local.UpdatedAt && changedAt.Before(*local.UpdatedAt)) {
    logger_.Debug("remote change on person older than last local change, skipping", slog::String("remote id", remoteId),
                  slog::String("name", person.Name), slog::String("updated at", TimeText(changedAt)),
                  slog::String("local updated at", TimeText(*local.UpdatedAt)));
    return Found();
  }

  // Each status above zero is handled as the person being gone; whether mergedWith is set decides
  // between merging its cluster into another and removing it.
  if (static_cast<int32_t>(status) > 0) {
    if (person.mergedWith) {
      const std::string targetId = person.mergedWith->String();
      auto target = repo_.FindClusterByRemoteId(ctx, targetId);
      if (!target) return Fail(Wrap(target.error(), "could not query merged person by remote id"));
      if (!*target) {
        // Returning without an error lets the page, and later the cursor, move on; the merge is
        // kept in the list and not read from the service again.
        later.push_back({.remoteId = remoteId, .targetRemoteId = targetId});
        return Found();
      }
      // The target's id goes first and the person that disappears into it second, the same order
      // as in retryMerges.
      if (Error err = repo_.MergeClustersRemote(ctx, (*target)->ID, local.ID)) {
        return Fail(Wrap(err, "could not merge person clusters"));
      }
      return Found();
    }
    if (Error err = repo_.RemoveCluster(ctx, local.ID)) {
      return Fail(Wrap(err, fmt::format("could not remove person {}", local.Name)));
    }
    return Found();
  }

  // A change made here and not sent yet stays: the push that follows sends it. (The change time
  // alone does not protect it: hiding a person leaves that time as it is, and it has whole
  // seconds, so the echo of this library's own last push would undo the change.)
  if (changedHere.contains(local.ID)) {
    logger_.Debug("person changed locally, remote change not applied", slog::String("remote id", remoteId));
    return Found();
  }
  // Name, hidden flag and thumbnail are compared one by one, so a record that matches the library
  // writes nothing. The three writes are separate calls: if a later one fails, the earlier ones
  // have already been made.
  if (person.Name != local.Name) {
    if (Error err = repo_.RenameCluster(ctx, person.Name, local.ID, false)) {
      return Fail(Wrap(err, fmt::format("could not rename person from {} to {}", local.Name, person.Name)));
    }
  }
  if (person.Hidden != local.Hidden) {
    if (Error err = repo_.SetHideCluster(ctx, local.ID, person.Hidden, false)) {
      return Fail(Wrap(err, "could not set person hidden state"));
    }
  }
  if (person.ThumbnailID != local.ThumbnailID) {
    // A record without a thumbnail differs from a person that has one and is passed on as 0.
    if (Error err = repo_.SetFaceClusterThumbnail(ctx, person.ThumbnailID.value_or(0), local.ID, false)) {
      return Fail(Wrap(err, "could not set person thumbnail"));
    }
  }
  return Found();
}

// Labels and persons go out in one list, and the service's answers are matched to rows by position
// alone. The order of entries must therefore stay fixed from here to the response callback: all
// labels first, in the order of the query, then the persons in the order of personIds.
Error LabelSync::uploadNewLocalSearchLabels(const Context& ctx, std::span<const uint8_t> labelKey, bool faceSync) {
  auto labels = repo_.GetNewLocalSearchLabels(ctx);
  if (!labels) return Wrap(labels.error(), "could not find new local search labels");
  std::vector<api::CreateSearchLabelRequestEntry> entries;
  for (const db::SearchLabel& row : *labels) {
    auto sealed = encryptSearchLabelToApi(fromRow(row), labelKey);
    if (!sealed) return Wrap(sealed.error(), "could not encrypt search label");
    entries.push_back({std::move(*sealed)});
  }
  // Taken before any person is added, this is the border between the two kinds of entry in the
  // response callback.
  const size_t labelCount = entries.size();

  std::vector<int64_t> personIds;  // in the order of their entries, after the labels
  if (faceSync) {
    // Merges made before their persons were sent: each goes to the end of its chain, and the
    // merged persons the service never knew leave the library, so that the target is created
    // below and every merge of a sent person is sent after it.
    auto settled = repo_.SettleUnsentMerges(ctx);
    if (!settled) return Wrap(settled.error(), "could not remove merged, unsynced persons");
    // The repository call above has already settled these persons; the loop only logs them.
    for (const db::Cluster& c : *settled) {
      logger_.Info("removing merged, unsynced person", slog::Int("id", c.ID), slog::String("name", c.Name),
                   slog::Int("merged with", c.MergedWith.value_or(0)));
    }
    auto persons = repo_.GetNewClusters(ctx);
    if (!persons) return Wrap(persons.error(), "error querying new local persons");
    for (const db::Cluster& c : *persons) {
      // A person still listed as new but merged into another is not created on the service. It is
      // removed here, and if that fails it is logged and left out of the entries all the same.
      if (c.MergedWith) {
        logger_.Info("removing merged, unsynced person", slog::Int("id", c.ID), slog::String("name", c.Name),
                     slog::Int("merged with", *c.MergedWith));
        if (Error err = repo_.RemoveCluster(ctx, c.ID)) {
          logger_.Error("could not remove merged person", slog::Int("id", c.ID), slog::String("name", c.Name),
                        slog::Err(err));
        }
        continue;
      }
      auto sealed =
          encryptPersonToApi(Person{.Name = c.Name, .Hidden = c.Hidden, .ThumbnailID = c.ThumbnailID}, labelKey);
      if (!sealed) return Wrap(sealed.error(), "could not encrypt person label");
      entries.push_back({std::move(*sealed)});
      // Added only together with an entry, so skipped persons leave no gap and the two lists stay
      // aligned.
      personIds.push_back(c.ID);
    }
  }

  return api::BatchedRequest(
      ctx, entries,
      [&](const Context& c, std::span<const api::CreateSearchLabelRequestEntry> batch) {
        return client_.CreateSearchLabels(c, batch);
      },
      [&](const Context& c, const api::CreateSearchLabelResponse& created, size_t offset) -> Error {
        // Answers beyond the batch's own entries are paired with nothing.
        const size_t n = std::min({created.size(), kBatchSize, entries.size() - offset});
        for (size_t i = 0; i < n; ++i) {
          const size_t pos = offset + i;
          const std::string remoteId = created[i].Id.String();
          // With 3 labels and 2 persons, positions 0 to 2 are labels, and position 4 is
          // personIds[4 - 3], the second person.
          if (pos < labelCount) {
            if (Error err = repo_.SetRemoteSearchLabelInfo(c, remoteId, (*labels)[pos].ID)) {
              return Wrap(err, "could not set remote search label id");
            }
          } else if (Error err = repo_.SetRemoteClusterInfo(c, remoteId, personIds[pos - labelCount])) {
            return Wrap(err, "could not set remote person id");
          }
        }
        return {};
      },
      kBatchSize);
}

// Fills entries and changes in step, so that the offset of an accepted batch also finds the local
// rows it stood for. A person that is passed over must add to neither list; one entry without its
// change would shift all the marks after it.
Error LabelSync::syncLocallyModifiedSearchLabels(const Context& ctx, std::span<const uint8_t> labelKey, bool faceSync) {
  auto labels = repo_.GetLocallyModifiedSearchLabels(ctx);
  if (!labels) return Wrap(labels.error(), "couldn't find local search label changes");
  std::vector<api::UpdateSearchLabelRequestEntry> entries;
  std::vector<localSearchLabelChange> changes;  // one per entry, at the same position
  for (const db::SearchLabel& row : *labels) {
    // The row's own visible flag goes out, as on creation, so that an edit does not hide the label
    // on every other device.
    auto sealed = encryptSearchLabelToApi(fromRow(row), labelKey);
    if (!sealed) return Wrap(sealed.error(), "could not encrypt search label");
    // A deleted label is still sent with its content, flagged as deleted, and its row is removed
    // only after the service has accepted the batch.
    const bool deleted = row.State == db::SearchLabelState::Deleted;
    entries.push_back({api::IDFromString(row.RemoteID.value_or("")), std::move(*sealed), deleted});
    changes.push_back({row.ID, deleted ? UpdateType::DeleteLabel : UpdateType::LabelClean});
  }

  if (faceSync) {
    auto persons = repo_.GetLocallyUpdatedClusters(ctx);
    if (!persons) return Wrap(persons.error(), "could not query dirty persons");
    for (const db::Cluster& c : *persons) {
      const api::ID remoteId = api::IDFromString(c.RemoteID.value_or(""));
      // Active persons are sent as edits. Those in state Reset or Merged are sent as deletions
      // further down, with the entry's last field set to true.
      if (c.State == db::ClusterState::Active) {
        auto sealed =
            encryptPersonToApi(Person{.Name = c.Name, .Hidden = c.Hidden, .ThumbnailID = c.ThumbnailID}, labelKey);
        if (!sealed) return Wrap(sealed.error(), "could not encrypt person label");
        entries.push_back({remoteId, std::move(*sealed), false});
        changes.push_back({c.ID, UpdateType::PersonClean});
        continue;
      }
      if (c.State != db::ClusterState::Reset && c.State != db::ClusterState::Merged) {
        logger_.Warn("unknown state for person", slog::Int("id", c.ID), slog::Int("state", std::to_underlying(c.State)));
        continue;
      }
      // Filled by one of the two branches below. A merge carries the target's service id in
      // mergedWith, which makes processRemotePerson on the receiving side merge the clusters; a
      // record without it makes it remove the person.
      Result<std::vector<uint8_t>> sealed;
      if (c.MergedWith) {
        auto target = repo_.FindClusterById(ctx, *c.MergedWith);
        if (!target) return Wrap(target.error(), "could not query merged person by id");
        // Without the target there is no service id to point to. Nothing is sent or marked, so the
        // person keeps its state in the library.
        if (!*target) {
          logger_.Error("could not find merged person locally", slog::Int("id", *c.MergedWith));
          continue;
        }
        if (!(*target)->RemoteID) {
          // The target is not on the service yet (it was merged itself before it was ever sent):
          // this person stays changed and goes once its target has a service id.
          logger_.Info("merge target of person not synced yet, sending later", slog::Int("id", c.ID),
                       slog::Int("merged with", *c.MergedWith));
          continue;
        }
        // The name and hidden flag are those of the target, not of the merged person. For a
        // removal, processRemotePerson acts on mergedWith alone.
        sealed = encryptPersonToApi(Person{.Name = (*target)->Name,
                                           .mergedWith = api::IDFromString(*(*target)->RemoteID),
                                           .Hidden = (*target)->Hidden},
                                    labelKey);
        if (!sealed) return Wrap(sealed.error(), "could not encrypt merged person label");
      } else {
        sealed = encryptPersonToApi(Person{.Name = c.Name, .Hidden = c.Hidden}, labelKey);
        if (!sealed) return Wrap(sealed.error(), "could not encrypt deleted person label");
      }
      entries.push_back({remoteId, std::move(*sealed), true});
      // Once the batch is accepted the person's row is removed from the library, for a merge as
      // well as for a reset.
      changes.push_back({c.ID, UpdateType::RemovePerson});
    }
  }

  return api::BatchedRequestNoResp(
      ctx, entries,
      [&](const Context& c, std::span<const api::UpdateSearchLabelRequestEntry> batch) {
        return client_.UpdateSearchLabels(c, batch);
      },
      [&](const Context& c, size_t offset) -> Error {
        // Indexed by the UpdateType values 0 to 3, so a new value needs a larger array and its own
        // step below. Groups without rows make no repository call.
        std::vector<int64_t> byType[4];
        // The last batch is usually shorter: with 2300 changes and offset 2000 the end is 2300,
        // not 3000.
        const size_t end = std::min(offset + kBatchSize, changes.size());
        for (size_t i = offset; i < end; ++i) byType[static_cast<int>(changes[i].updateType)].push_back(changes[i].id);
        const auto& deleteLabels = byType[static_cast<int>(UpdateType::DeleteLabel)];
        const auto& cleanLabels = byType[static_cast<int>(UpdateType::LabelClean)];
        const auto& removePersons = byType[static_cast<int>(UpdateType::RemovePerson)];
        const auto& cleanPersons = byType[static_cast<int>(UpdateType::PersonClean)];
        if (!deleteLabels.empty()) {
          if (Error err = repo_.DeleteSearchLabels(c, deleteLabels)) return Wrap(err, "could not delete search labels");
        }
        if (!cleanLabels.empty()) {
          if (Error err = repo_.SetSearchLabelsClean(c, cleanLabels)) {
            return Wrap(err, "could not mark search labels as synced");
          }
        }
        if (!removePersons.empty()) {
          if (Error err = repo_.RemoveClusters(c, removePersons)) return Wrap(err, "could not delete persons");
        }
        if (!cleanPersons.empty()) {
          if (Error err = repo_.MarkClustersClean(c, cleanPersons))
            return Wrap(err, "could not mark persons as synced");
        }
        return {};
      },
      kBatchSize);
}

}  // namespace

// The visible flag is written even when false. Decode reads a label without the flag as not
// visible, so leaving it out for a visible label would hide it.
Result<std::vector<uint8_t>> Encode(const search::SearchLabel& label) {
  ::protobuf::SearchLabelSync m;
  m.set_type(label.Type);
  m.set_value(label.Value);
  m.set_languageid(label.LanguageId);
  // The order is narrowed to 32 bits, so only values in that range come back from Decode
  // unchanged.
  m.set_autocompleteorder(static_cast<int32_t>(label.AutoCompleteOrder));
  m.set_visible(label.Visible);
  return serialize(m);
}

// Persons share the message with labels and are told apart by the type alone. The name goes into
// the value field, language and order stay unset, and the two optional ids are written only when
// present, so that Decode can tell "none" from a number.
Result<std::vector<uint8_t>> EncodePerson(const Person& person) {
  ::protobuf::SearchLabelSync m;
  m.set_type(kPersonLabelType);
  m.set_value(person.Name);
  if (person.mergedWith) m.set_mergedwith(person.mergedWith->Int64());
  // The record stores the opposite of Hidden: a hidden person is written as visible = false, and
  // Decode turns it back.
  m.set_visible(!person.Hidden);
  if (person.ThumbnailID) m.set_thumbnailid(*person.ThumbnailID);
  return serialize(m);
}

// The type decides which alternative is returned, so a label stored with kPersonLabelType would
// come back as a person.
Result<std::variant<search::SearchLabel, Person>> Decode(std::span<const uint8_t> data) {
  ::protobuf::SearchLabelSync m;
  // ParseFromArray takes its length as an int, so the size is tested before the cast; a larger one
  // would not fit.
  if (data.size() > INT_MAX || !m.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return Fail(Error("proto: cannot parse protobuf.SearchLabelSync: invalid wire format or UTF-8"));
  }
  if (m.type() == kPersonLabelType) {
    Person p;
    p.Name = m.value();
    if (m.has_mergedwith()) p.mergedWith = api::ID(m.mergedwith());
    // A missing flag means "not hidden" for a person, whereas for a label below it means "not
    // visible".
    p.Hidden = m.has_visible() && !m.visible();
    if (m.has_thumbnailid()) p.ThumbnailID = m.thumbnailid();
    return p;
  }
  return search::SearchLabel{.Type = m.type(),
                             .Value = m.value(),
                             .LanguageId = m.languageid(),
                             .AutoCompleteOrder = m.autocompleteorder(),
                             .Visible = m.has_visible() && m.visible()};
}

// The payload is decrypted, then decoded, and the record's id is put into either error so that the
// failing record can be found on the service.
Result<RemoteSearchLabel> decryptSearchLabelFromApi(std::span<const uint8_t> labelKey, const api::SearchLabel& label) {
  const std::string id = label.Id.String();
  auto plain = crypto::Decrypt(label.CryLabel, labelKey);
  if (!plain) return Fail(Wrap(plain.error(), fmt::format("error decrypting collectionKey for search label {}", id)));
  auto decoded = Decode(*plain);
  if (!decoded) return Fail(Wrap(decoded.error(), fmt::format("error decoding search label {}", id)));
  RemoteSearchLabel out;
  // Assigns only the base part that both types share and leaves Label alone, which is set from the
  // decoded payload next.
  static_cast<api::DefaultFields<api::SearchLabelStatus>&>(out) = label;
  out.Label = std::move(*decoded);
  return out;
}

// Encodes first and encrypts the bytes second, the reverse of decryptSearchLabelFromApi, so both
// sides need the same key.
Result<std::vector<uint8_t>> encryptSearchLabelToApi(const search::SearchLabel& label,
                                                     std::span<const uint8_t> labelKey) {
  auto encoded = Encode(label);
  if (!encoded) return Fail(Wrap(encoded.error(), fmt::format("error encoding search label {}", label.Value)));
  auto sealed = crypto::Encrypt(*encoded, labelKey);
  if (!sealed) return Fail(Wrap(sealed.error(), fmt::format("error encrypting search label {}", label.Value)));
  return sealed;
}

// Goes the same way as encryptSearchLabelToApi but through EncodePerson, which sets the type that
// marks the record as a person.
Result<std::vector<uint8_t>> encryptPersonToApi(const Person& person, std::span<const uint8_t> labelKey) {
  auto encoded = EncodePerson(person);
  if (!encoded) return Fail(Wrap(encoded.error(), fmt::format("error encoding person {}", person.Name)));
  auto sealed = crypto::Encrypt(*encoded, labelKey);
  if (!sealed) return Fail(Wrap(sealed.error(), fmt::format("error encrypting person {}", person.Name)));
  return sealed;
}

// Each page is applied first, then the waiting merges are stored, and the cursor comes last. An
// error before that last step leaves the old cursor in place, so the next pull starts with the
// same page.
Error RemoteSyncService::SyncRemoteSearchLabels(const Context& ctx, const std::function<void(int32_t)>& progress) {
  const std::vector<uint8_t> labelKey = repo_->GetLabelKey(ctx);
  const std::optional<std::string> stored = repo_->GetSetting(ctx, kCursorSetting);
  // Settled once for the whole call: the cursor stored after the first page does not end the first
  // pull for the pages after it.
  const bool firstPull = !stored;
  const bool faceSync = repo_->IsFeatureEnabled(ctx, kFaceSyncFlag);
  LabelSync steps(client_, *repo_, logger_);

  std::string cursor = stored.value_or("");
  int32_t received = 0;
  api::CursorTrail trail(cursor);
  // A merge whose target comes in a later page waits for it. The merges still waiting after a
  // page are stored with its cursor, so that a pull that ends before the target's page leaves
  // them to the next one; what still waits once the listing is read to its end is given up.
  std::string waitingText = repo_->GetSetting(ctx, kWaitingMergesSetting).value_or("");
  std::vector<pendingMerge> laterMerges = mergesFromText(waitingText);
  for (;;) {
    const auto start = std::chrono::steady_clock::now();
    auto page = client_.SyncSearchLabels(ctx, api::PageRequest{.Cursor = cursor, .Count = kPageSize});
    if (!page) return Wrap(page.error(), "could not sync search labels");
    logger_.Debug("retrieved search labels", slog::Int("count", static_cast<int64_t>(page->Result.size())),
                  slog::Duration("duration", std::chrono::steady_clock::now() - start));
    if (Error err = steps.processRemoteSearchLabels(ctx, page->Result, labelKey, firstPull, faceSync, laterMerges)) {
      return Wrap(err, "could not process remote search labels");
    }
    // Counts all records received, including skipped ones, and progress gets the running total:
    // pages of 2000 and 500 report 2000 and then 2500.
    received += static_cast<int32_t>(page->Result.size());
    if (progress) progress(received);
    // Has to come before the text is built, so that on the last page the given-up merges also
    // leave the setting.
    if (!page->HasNext) steps.dropMerges(laterMerges);
    // Written before the cursor and only when it changed. If the cursor were stored first and this
    // write failed, the next pull would start after the page that brought these merges and they
    // would be lost.
    if (std::string text = mergesText(laterMerges); text != waitingText) {
      if (Error err = repo_->SetSetting(ctx, kWaitingMergesSetting, text)) {
        return Wrap(err, "could not store waiting person merges");
      }
      waitingText = std::move(text);
    }
    if (Error err = repo_->SetSetting(ctx, kCursorSetting, page->NextCursor)) {
      return Wrap(err, "could not set search label cursor");
    }
    cursor = page->NextCursor;
    if (!page->HasNext) return {};
    // The page and its cursor are already stored here, so an error for the next cursor ends the
    // pull without undoing what was received.
    if (Error err = trail.Next(cursor)) return Wrap(err, "could not sync search labels");
  }
}

Error RemoteSyncService::SyncLocalSearchLabels(const Context& ctx) {
  const std::vector<uint8_t> labelKey = repo_->GetLabelKey(ctx);
  const bool faceSync = repo_->IsFeatureEnabled(ctx, kFaceSyncFlag);
  LabelSync steps(client_, *repo_, logger_);
  // New rows go first because a merge is sent with its target's service id, and a target created
  // in this same push gets that id here. If this step fails, the changed rows are not sent.
  if (Error err = steps.uploadNewLocalSearchLabels(ctx, labelKey, faceSync)) {
    return Wrap(err, "could not upload new local search labels");
  }
  return Wrap(steps.syncLocallyModifiedSearchLabels(ctx, labelKey, faceSync),
              "could not sync locally modified search labels");
}

}  // namespace orvanta::sync
