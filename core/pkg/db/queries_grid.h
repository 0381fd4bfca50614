// Named statements of the timeline grid whose text is fixed: the main timeline's sections and
// rows, read through its indexes and per-slot counts (the "main timeline" migration), and an
// album's media in a range of sort keys. The statements assembled around a grid's source stay
// beside the grid code (repo_grid_pages.cpp).
//
// The main timeline: own media (not a received share's item) in state <= 1 that are not hidden.
// Its media with a capture time sit in idx_media_timeline by sort key; those without one in
// idx_media_timeline_untimed. media_timeline_slot counts the former per slot (the sort key's high
// bits), with the number of changes in each slot. Times come back as the stored text. Errors of
// the database come back unchanged. Thread safety is that of the Queries' DBTX.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/models.h"
#include "db/queries.h"
#include "utils/bytes.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::db {

// ---- Records ----

struct GetTimelineTopRow {
  int64_t SortOrder = 0;
  std::string Ts{};
  ORVANTA_DB_FIELDS(SortOrder, Ts)
};

struct CountTimelineMediaParams {
  int64_t SortOrder = 0;    // the lowest key
  int64_t SortOrder_2 = 0;  // the highest key
  ORVANTA_DB_FIELDS(SortOrder, SortOrder_2)
};

// A row of the main timeline: id, ts, type, state, liked, hidden, meta_data.
struct TimelineRow {
  int64_t ID = 0;
  std::optional<std::string> Ts{};
  int64_t Type = 0;
  MediaState State = MediaState::Unset;
  int64_t Liked = 0;
  int64_t Hidden = 0;
  std::optional<Bytes> MetaData{};
  ORVANTA_DB_FIELDS(ID, Ts, Type, State, Liked, Hidden, MetaData)
};
using GetTimelineRowsRow = TimelineRow;
using GetUntimedTimelineRowsRow = TimelineRow;

struct GetTimelineRowsParams {
  int64_t SortOrder = 0;  // the key of the first row
  int64_t Limit = 0;
  int64_t Offset = 0;
  ORVANTA_DB_FIELDS(SortOrder, Limit, Offset)
};

struct GetUntimedTimelineRowsParams {
  int64_t Limit = 0;
  int64_t Offset = 0;
  ORVANTA_DB_FIELDS(Limit, Offset)
};

struct GetTimelineMemberRow {
  int64_t SortOrder = 0;
  bool Untimed = false;  // no capture time
  ORVANTA_DB_FIELDS(SortOrder, Untimed)
};

// A row of a media page: id, ts, type, state, liked, hidden, meta_data, owner_id, local_size;
// also what the grid's own page statements read.
struct GridMediaPageRow {
  int64_t ID = 0;
  std::optional<std::string> Ts{};
  int64_t Type = 0;
  MediaState State = MediaState::Unset;
  int64_t Liked = 0;
  int64_t Hidden = 0;
  std::optional<Bytes> MetaData{};
  std::optional<int64_t> OwnerID{};
  std::optional<int64_t> LocalSize{};
  ORVANTA_DB_FIELDS(ID, Ts, Type, State, Liked, Hidden, MetaData, OwnerID, LocalSize)
};
using GetAlbumMediaPageInSortOrderRangeRow = GridMediaPageRow;

struct GetAlbumMediaPageInSortOrderRangeParams {
  int64_t SortOrder = 0;    // from, included
  int64_t SortOrder_2 = 0;  // to, left out
  int64_t CollectionID = 0;
  int64_t Limit = 0;
  int64_t Offset = 0;
  ORVANTA_DB_FIELDS(SortOrder, SortOrder_2, CollectionID, Limit, Offset)
};

// One slot (a run of 2^44 sort keys) of a counted grid: its media and a counter that every
// change of them moves.
struct GridSlotRow {
  int64_t Slot = 0;
  int64_t MediaCount = 0;
  int64_t Changes = 0;
  ORVANTA_DB_FIELDS(Slot, MediaCount, Changes)
};

struct KeyRangeParams {
  int64_t SortOrder = 0;    // the lowest key
  int64_t SortOrder_2 = 0;  // the highest key
  ORVANTA_DB_FIELDS(SortOrder, SortOrder_2)
};

struct AlbumKeyRangeParams {
  int64_t SortOrder = 0;    // the lowest key
  int64_t SortOrder_2 = 0;  // the highest key
  int64_t CollectionID = 0;
  ORVANTA_DB_FIELDS(SortOrder, SortOrder_2, CollectionID)
};

// The highest key of the main timeline's media without a capture time and the lowest of those
// with one; absent when there are none.
struct GetTimelineKeyBoundsRow {
  std::optional<int64_t> UntimedMax{};
  std::optional<int64_t> TimedMin{};
  ORVANTA_DB_FIELDS(UntimedMax, TimedMin)
};

struct GetAlbumMediaIDsInSortOrderRangeParams {
  int64_t SortOrder = 0;    // from, included
  int64_t SortOrder_2 = 0;  // to, left out
  int64_t CollectionID = 0;
  ORVANTA_DB_FIELDS(SortOrder, SortOrder_2, CollectionID)
};

// ---- The main timeline ----
//
// The counting statements run many times per call: each has a Prepare form, whose runs bind the
// same values.

// Every slot of media_timeline_slot, lowest first (slots whose count fell to 0 included).
Result<std::vector<GridSlotRow>> GetTimelineSlots(const Queries& q, const Context& ctx);
// The medium with a capture time and the highest key in [SortOrder, SortOrder_2]: its key and
// time.
Result<GetTimelineTopRow> GetTimelineTopInRange(const Queries& q, const Context& ctx, const KeyRangeParams& arg);
Result<Stmt> PrepareGetTimelineTopInRange(DBTX& db, const Context& ctx);
// The media with a capture time and a key in [SortOrder, SortOrder_2].
Result<int64_t> CountTimelineMedia(const Queries& q, const Context& ctx, const CountTimelineMediaParams& arg);
Result<Stmt> PrepareCountTimelineMedia(DBTX& db, const Context& ctx);
// The media without a capture time.
Result<int64_t> CountUntimedTimelineMedia(const Queries& q, const Context& ctx);

// Rows with a capture time and a key at most SortOrder, highest key first; rows without one, the
// same order.
Result<std::vector<GetTimelineRowsRow>> GetTimelineRows(const Queries& q, const Context& ctx,
                                                        const GetTimelineRowsParams& arg);
Result<std::vector<GetUntimedTimelineRowsRow>> GetUntimedTimelineRows(const Queries& q, const Context& ctx,
                                                                      const GetUntimedTimelineRowsParams& arg);
// The medium's key and whether it lacks a capture time, when the main timeline holds it.
Result<GetTimelineMemberRow> GetTimelineMember(const Queries& q, const Context& ctx, int64_t id);
// The media without a capture time whose key is above `sortOrder`.
Result<int64_t> CountUntimedTimelineMediaAbove(const Queries& q, const Context& ctx, int64_t sortOrder);

// GetTimelineRows and GetUntimedTimelineRows with a media page's columns.
Result<std::vector<GridMediaPageRow>> GetTimelinePageRows(const Queries& q, const Context& ctx,
                                                          const GetTimelineRowsParams& arg);
Result<std::vector<GridMediaPageRow>> GetUntimedTimelinePageRows(const Queries& q, const Context& ctx,
                                                                 const GetUntimedTimelineRowsParams& arg);
Result<GetTimelineKeyBoundsRow> GetTimelineKeyBounds(const Queries& q, const Context& ctx);

// ---- Albums ----
//
// collection_media_slot counts an album's media (as the sort-order range statements below select
// them) per slot; its media without a capture time in the slot kAlbumUntimedSlot.

inline constexpr int64_t kAlbumUntimedSlot = 9223372036854775807;

// The album's slots, lowest first (kAlbumUntimedSlot last).
Result<std::vector<GridSlotRow>> GetAlbumSlots(const Queries& q, const Context& ctx, int64_t collectionID);
// The album's medium with a capture time and the highest key in [SortOrder, SortOrder_2]; the
// number of such media. Read by the sort-order index.
Result<GetTimelineTopRow> GetAlbumTopInRange(const Queries& q, const Context& ctx, const AlbumKeyRangeParams& arg);
Result<Stmt> PrepareGetAlbumTopInRange(DBTX& db, const Context& ctx);
Result<int64_t> CountAlbumMediaInRange(const Queries& q, const Context& ctx, const AlbumKeyRangeParams& arg);
Result<Stmt> PrepareCountAlbumMediaInRange(DBTX& db, const Context& ctx);

// The album's media with an active membership, state <= 1 (hidden ones and received shares'
// items included) and SortOrder <= key < SortOrder_2, highest key first, read by the sort-order
// index: a page, resp. every id.
Result<RowsOf<GetAlbumMediaPageInSortOrderRangeRow>> GetAlbumMediaPageInSortOrderRange(
    const Queries& q, const Context& ctx, const GetAlbumMediaPageInSortOrderRangeParams& arg);
Result<RowsOf<int64_t>> GetAlbumMediaIDsInSortOrderRange(const Queries& q, const Context& ctx,
                                                         const GetAlbumMediaIDsInSortOrderRangeParams& arg);

}  // namespace orvanta::db
