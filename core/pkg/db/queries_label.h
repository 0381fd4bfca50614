// Named statements on search labels (`search_label`), on their membership in media items
// (`search_label_media`), and the media searches and indexing work lists built on them.
//
// Label types: 0 date, 1 location, 2 text found in images, 3 classification, 4 person,
// 6 keyword, 7 camera. Languages: 0 every language, 1 English, 2 German; a statement for one
// language also takes the labels of language 0. An empty text with order 99999 is the
// placeholder with which the indexing records that an indexer found nothing for an item.
// `state` 1 marks a label or membership deleted and waiting to be sent; `dirty` 1 a change the
// service (for a membership: the item's metadata record) does not have yet. Date labels stay
// local: the lists that feed the upload leave out type 0.
//
// Text matches follow SQLite's LIKE: ASCII letters without regard to case, other characters
// exactly, and "%" or "_" in the searched text act as wildcards. The searched text is always
// bound as a parameter, never spliced into the SQL.
//
// Memberships refer to their label without a cascading delete: deleting a label that still has
// one fails with a foreign-key error and deletes nothing, so callers delete memberships first.
// Lookups of one row (:one) give ErrNoRows() when nothing matches; lists without a stated order
// come in no defined order. Errors of the database come back unchanged. Thread safety is that of
// the Queries' DBTX.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/models.h"
#include "db/queries.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::db {

// ---- Labels ----

struct FindSearchLabelExactMatchParams {
  int64_t Language = 0;
  std::string Text{};
  int64_t LabelType = 0;
  ORVANTA_DB_FIELDS(Language, Text, LabelType)
};

struct GetAutoCompleteForCategoryParams {
  int64_t LabelType = 0;
  int64_t Language = 0;
  int64_t Limit = 0;
  ORVANTA_DB_FIELDS(LabelType, Language, Limit)
};

struct GetSearchLabelsLikeParams {
  int64_t Language = 0;
  std::string Concat{};  // the searched text
  ORVANTA_DB_FIELDS(Language, Concat)
};

struct InsertSearchLabelParams {
  int64_t Language = 0;
  int64_t LabelType = 0;
  std::string Text{};
  int64_t AutocompleteOrder = 0;
  bool Visible = false;
  ORVANTA_DB_FIELDS(Language, LabelType, Text, AutocompleteOrder, Visible)
};

// One label pulled from the service, as InsertRemoteSearchLabel (and the repository's
// InsertSearchLabelsBulk) stores it.
struct InsertRemoteSearchLabelParams {
  int64_t Language = 0;
  int64_t LabelType = 0;
  std::string Text{};
  int64_t AutocompleteOrder = 0;
  SearchLabelState State = SearchLabelState::Active;
  std::optional<std::string> RemoteID{};  // the service ID in decimal
  bool Visible = false;
  ORVANTA_DB_FIELDS(Language, LabelType, Text, AutocompleteOrder, State, RemoteID, Visible)
};

struct SetRemoteSearchLabelInfoParams {
  std::optional<std::string> RemoteID{};
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(RemoteID, ID)
};

struct UpdateSearchLabelParams {
  int64_t Language = 0;
  int64_t LabelType = 0;
  std::string Text{};
  int64_t AutocompleteOrder = 0;
  bool Visible = false;
  int64_t ID = 0;
  ORVANTA_DB_FIELDS(Language, LabelType, Text, AutocompleteOrder, Visible, ID)
};

Result<SearchLabel> FindSearchLabelByRemoteId(const Queries& q, const Context& ctx,
                                              const std::optional<std::string>& remoteID);
// Exact, case-sensitive match of language, text and type.
Result<SearchLabel> FindSearchLabelExactMatch(const Queries& q, const Context& ctx,
                                              const FindSearchLabelExactMatchParams& arg);
// Stores a new term (dirty, active, no service id) or merges into the row with the same
// language, type and text: that row takes the new order and becomes visible when either says
// so (never hidden here); its dirty mark, state and service id stay. Returns the stored row.
Result<SearchLabel> InsertSearchLabel(const Queries& q, const Context& ctx, const InsertSearchLabelParams& arg);
// Stores a label pulled from the service, clean, with its service id; a local twin with the same
// language, type and text and no service id adopts the id, becomes clean and visible when either
// is; a twin that has a service id stays as it is.
Error InsertRemoteSearchLabel(const Queries& q, const Context& ctx, const InsertRemoteSearchLabelParams& arg);
Result<Stmt> PrepareInsertRemoteSearchLabel(DBTX& db, const Context& ctx);
// Overwrites the row's language, type, text, order and visibility and marks it dirty; fails
// with a unique-constraint error when another row has the new language, type and text.
Error UpdateSearchLabel(const Queries& q, const Context& ctx, const UpdateSearchLabelParams& arg);
Error DeleteSearchLabel(const Queries& q, const Context& ctx, int64_t id);
// Marks the row deleted (`state` 1) and dirty.
Error MarkSearchLabelForDeletion(const Queries& q, const Context& ctx, int64_t id);
// Stores the service id and makes the row active and clean; the rows changed (0 for an
// unknown id).
Result<int64_t> SetRemoteSearchLabelInfo(const Queries& q, const Context& ctx,
                                         const SetRemoteSearchLabelInfoParams& arg);
Error SetSearchLabelClean(const Queries& q, const Context& ctx, int64_t id);
// The statements of SetSearchLabelClean and DeleteSearchLabel prepared on `db` (a transaction's
// handle), to run once per id with the id; not logged. The caller closes them.
Result<Stmt> PrepareSetSearchLabelClean(DBTX& db, const Context& ctx);
Result<Stmt> PrepareDeleteSearchLabel(DBTX& db, const Context& ctx);

// Visible, active labels of the language.
Result<std::vector<SearchLabel>> GetSearchLabels(const Queries& q, const Context& ctx, int64_t language);
// Active labels of the language whose text contains `Concat` (visible or not), lowest order
// first.
Result<std::vector<SearchLabel>> GetSearchLabelsLike(const Queries& q, const Context& ctx,
                                                     const GetSearchLabelsLikeParams& arg);
// Labels of the type and language in any state or visibility, lowest order first, at most
// `Limit`.
Result<std::vector<SearchLabel>> GetAutoCompleteForCategory(const Queries& q, const Context& ctx,
                                                            const GetAutoCompleteForCategoryParams& arg);
// Visible date labels whose text is exactly four digits, newest year first, at most `limit`.
Result<std::vector<SearchLabel>> GetYearSearchLabels(const Queries& q, const Context& ctx, int64_t limit);
// Dirty labels with a service id, other than dates, in any state.
Result<std::vector<SearchLabel>> GetLocallyModifiedSearchLabels(const Queries& q, const Context& ctx);
// Labels without a service id, other than dates.
Result<std::vector<SearchLabel>> GetNewLocalSearchLabels(const Queries& q, const Context& ctx);
Error ResetIndexForLabelType(const Queries& q, const Context& ctx, int64_t labelType);
Error ResetIndexLabel(const Queries& q, const Context& ctx);
Result<std::vector<SearchLabel>> SearchLabelDump(const Queries& q, const Context& ctx);

// ---- Memberships ----

struct InsertMediaSearchTagParams {
  int64_t MediaID = 0;
  int64_t LabelID = 0;
  int64_t Dirty = 0;
  ORVANTA_DB_FIELDS(MediaID, LabelID, Dirty)
};

struct RemoveMediaSearchTagParams {
  int64_t MediaID = 0;
  int64_t LabelID = 0;
  ORVANTA_DB_FIELDS(MediaID, LabelID)
};
using SetRemoteMediaSearchTagCleanParams = RemoveMediaSearchTagParams;

struct InsertRemoteMediaSearchTagParams {
  int64_t LabelID = 0;
  int64_t MediaID = 0;
  ORVANTA_DB_FIELDS(LabelID, MediaID)
};

struct MarkDeletedMediaSearchTagsForCategoryParams {
  int64_t MediaID = 0;
  int64_t LabelType = 0;
  ORVANTA_DB_FIELDS(MediaID, LabelType)
};
using PurgeMediaSearchTagsForCategoryParams = MarkDeletedMediaSearchTagsForCategoryParams;

struct GetSearchLabelForMediaParams {
  int64_t MediaID = 0;
  int64_t Language = 0;
  ORVANTA_DB_FIELDS(MediaID, Language)
};

struct GetMediaWhereTypeAndLabelStartsWithParams {
  int64_t LabelType = 0;
  std::string Concat{};  // the prefix
  ORVANTA_DB_FIELDS(LabelType, Concat)
};

struct GetPendingSearchLabelsForMediaRow {
  int64_t ID = 0;
  int64_t Language = 0;
  int64_t LabelType = 0;
  std::string Text{};
  int64_t AutocompleteOrder = 0;
  int64_t Dirty = 0;
  SearchLabelState State = SearchLabelState::Active;
  std::optional<std::string> RemoteID{};
  bool Visible = false;
  LabelRelationState RelationState = LabelRelationState::Active;  // the membership's state
  ORVANTA_DB_FIELDS(ID, Language, LabelType, Text, AutocompleteOrder, Dirty, State, RemoteID, Visible, RelationState)
};

struct GetPendingSearchTagMediaRow {
  int64_t ID = 0;
  std::optional<Bytes> MetaData{};
  ORVANTA_DB_FIELDS(ID, MetaData)
};

struct SearchLabelMediaDumpRow {
  int64_t MediaID = 0;
  std::optional<std::string> LocalReference{};
  std::string Labels{};  // the label texts joined by ", ", empty without labels
  ORVANTA_DB_FIELDS(MediaID, LocalReference, Labels)
};

// Adds an active membership with the given dirty mark; a deleted one becomes active again and
// takes the mark; an active one stays as it is, its mark included. Fails with a foreign-key
// error for an unknown media item or label.
Error InsertMediaSearchTag(const Queries& q, const Context& ctx, const InsertMediaSearchTagParams& arg);
// A membership known from the service: new ones active and clean; an existing one, deleted or
// not, stays as it is.
Error InsertRemoteMediaSearchTag(const Queries& q, const Context& ctx, const InsertRemoteMediaSearchTagParams& arg);
Result<Stmt> PrepareInsertRemoteMediaSearchTag(DBTX& db, const Context& ctx);
Error RemoveMediaSearchTag(const Queries& q, const Context& ctx, const RemoveMediaSearchTagParams& arg);
Result<Stmt> PrepareRemoveMediaSearchTag(DBTX& db, const Context& ctx);
Error SetRemoteMediaSearchTagClean(const Queries& q, const Context& ctx, const SetRemoteMediaSearchTagCleanParams& arg);
// Marks deleted and dirty every membership of the item in labels of the type.
Error MarkDeletedMediaSearchTagsForCategory(const Queries& q, const Context& ctx,
                                            const MarkDeletedMediaSearchTagsForCategoryParams& arg);
// Deletes every membership of the item in labels of the type.
Error PurgeMediaSearchTagsForCategory(const Queries& q, const Context& ctx,
                                      const PurgeMediaSearchTagsForCategoryParams& arg);
// Deletes every membership, of any item, in labels of the type.
Error DeleteMediaRelationsForLabelType(const Queries& q, const Context& ctx, int64_t labelType);
Error ResetIndexLabelMedia(const Queries& q, const Context& ctx);
// Memberships of the label in any state; 0 for an unknown label.
Result<int64_t> GetSearchLabelMediaCount(const Queries& q, const Context& ctx, int64_t labelID);
// 1 when any membership, in any state, refers to the label, else 0.
Result<int64_t> SearchLabelHasMedia(const Queries& q, const Context& ctx, int64_t labelID);
Result<std::vector<SearchLabelMedium>> DumpSearchLabelMedia(const Queries& q, const Context& ctx);

// Visible labels with text of the language, through the item's active memberships.
Result<std::vector<SearchLabel>> GetSearchLabelForMedia(const Queries& q, const Context& ctx,
                                                        const GetSearchLabelForMediaParams& arg);
// Labels of every membership of the item, whatever their states, language or text.
Result<std::vector<SearchLabel>> GetAllSearchLabelForMedia(const Queries& q, const Context& ctx, int64_t mediaID);
// The item's dirty memberships in labels that have a service id and are not dates, with the
// membership's state.
Result<std::vector<GetPendingSearchLabelsForMediaRow>> GetPendingSearchLabelsForMedia(const Queries& q,
                                                                                      const Context& ctx,
                                                                                      int64_t mediaID);
// Items (id and metadata, each once) with a dirty membership in a label that is not a date.
Result<std::vector<GetPendingSearchTagMediaRow>> GetPendingSearchTagMedia(const Queries& q, const Context& ctx);

// The media searches return each item once, leave out hidden items and those deleted and
// waiting to be sent (state 3), keep trashed ones, and order by capture time, newest first and
// items without one last. Only active memberships count.
Result<std::vector<Medium>> GetMediaForLabelId(const Queries& q, const Context& ctx, int64_t labelID);
// Through labels of any language, type, state or visibility whose text contains `text`.
Result<std::vector<Medium>> GetMediaWhereLabelLike(const Queries& q, const Context& ctx, const std::string& text);
// Through labels of the type whose text starts with `Concat`.
Result<std::vector<Medium>> GetMediaWhereTypeAndLabelStartsWith(const Queries& q, const Context& ctx,
                                                                const GetMediaWhereTypeAndLabelStartsWithParams& arg);
// Own items with metadata in states -5 to 2 that have no active membership in a label of the
// type: the indexer's work list (no order, no limit).
Result<std::vector<Medium>> GetNotIndexedMediaItems(const Queries& q, const Context& ctx, int64_t labelType);
// Every item with its label texts, for the debug dump.
Result<std::vector<SearchLabelMediaDumpRow>> SearchLabelMediaDump(const Queries& q, const Context& ctx);

}  // namespace orvanta::db
