// Named statements that list and count media rows for the library's views and walk the library
// for export, caching and bulk passes.
//
// Own rows are those not from a received share. The visible library is own rows with
// state <= 1 and not hidden: media not yet uploaded and uploaded media, no trash, no
// tombstones. Newest first means sort_order descending, with no second key.
//
// Each view comes as a whole list, a page (Limit then Offset; a page beyond the end is empty)
// and a count. Whole lists read full rows, metadata included, of every match into memory. A full
// row is a Medium read from every column of `media`; GetAllMedia is declared in
// migration_queries.h. Errors of the database come back unchanged. Thread safety is that of the
// Queries' DBTX.
#pragma once

#include <cstdint>
#include <vector>

#include "db/migration_queries.h"
#include "db/models.h"
#include "db/queries.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::db {

// A page of a view: at most Limit rows after skipping Offset.
struct GetMediaGridMediaPageParams {
  int64_t Limit = 0;
  int64_t Offset = 0;
  ORVANTA_DB_FIELDS(Limit, Offset)
};
using GetLikedMediaPageParams = GetMediaGridMediaPageParams;
using GetHiddenMediaPageParams = GetMediaGridMediaPageParams;
using GetTrashedMediaPageParams = GetMediaGridMediaPageParams;

// The visible library, newest first.
Result<std::vector<Medium>> GetMediaGridMedia(const Queries& q, const Context& ctx);
Result<std::vector<Medium>> GetMediaGridMediaPage(const Queries& q, const Context& ctx,
                                                  const GetMediaGridMediaPageParams& arg);
Result<int64_t> CountMediaGridMedia(const Queries& q, const Context& ctx);

// Own liked rows in any state, newest first.
Result<std::vector<Medium>> GetLikedMedia(const Queries& q, const Context& ctx);
Result<std::vector<Medium>> GetLikedMediaPage(const Queries& q, const Context& ctx, const GetLikedMediaPageParams& arg);
Result<int64_t> CountLikedMedia(const Queries& q, const Context& ctx);

// Own hidden rows in any state, newest first.
Result<std::vector<Medium>> GetHiddenMedia(const Queries& q, const Context& ctx);
Result<std::vector<Medium>> GetHiddenMediaPage(const Queries& q, const Context& ctx,
                                               const GetHiddenMediaPageParams& arg);
Result<int64_t> CountHiddenMedia(const Queries& q, const Context& ctx);

// Own trashed rows (state 2), hidden or not, newest first.
Result<std::vector<Medium>> GetTrashedMedia(const Queries& q, const Context& ctx);
Result<std::vector<Medium>> GetTrashedMediaPage(const Queries& q, const Context& ctx,
                                                const GetTrashedMediaPageParams& arg);
Result<int64_t> CountTrashedMedia(const Queries& q, const Context& ctx);

// The visible library restricted to one media type, newest first.
Result<std::vector<Medium>> GetMediaGridMediaWhereType(const Queries& q, const Context& ctx, int64_t type);
// Own rows that are not hidden, in exactly `state`, newest first.
Result<std::vector<Medium>> GetMediaGridMediaWhereState(const Queries& q, const Context& ctx, MediaState state);
// Rows not on the service (state < 1) that are not hidden, received shares included, newest first.
Result<std::vector<Medium>> GetMediaGridMediaWhereStateNotUploaded(const Queries& q, const Context& ctx);
// Rows with a local file that are not on the service, hidden or not, shared or not, newest first.
Result<std::vector<Medium>> GetLocalOnlyItems(const Queries& q, const Context& ctx);
// Rows with a local file, in any state.
Result<std::vector<Medium>> GetLocalAvailableMedia(const Queries& q, const Context& ctx);

// Uploaded and trashed rows (state 1 or 2) with a service id, own or shared, hidden or not.
Result<std::vector<Medium>> GetDownloadableMedia(const Queries& q, const Context& ctx);
// The ids of rows with a service id that are not tombstones (state < 3).
Result<std::vector<int64_t>> GetCacheableMedia(const Queries& q, const Context& ctx);

}  // namespace orvanta::db
