/*
 * Reads ranked sample media per search label from label_sample_media, which has to exist on the
 * same connection before a candidate statement runs. The three candidate statements share one
 * shape: a CTE groups the joined rows by label and applies the limit, then the outer select joins
 * the samples again to return the rows of the kept labels. They yield one row type, so a caller
 * can read their cursors in the same way.
 */
#include "db/queries_label_samples.h"

namespace orvanta::db {

namespace {

constexpr ExecQuery dropLabelSampleMedia = R"(-- name: DropLabelSampleMedia :exec
DROP TABLE IF EXISTS label_sample_media;
)";

// LIMIT sits in the CTE, so it counts labels, not rows: a limit of 2 with three samples per label
// gives 6 rows. The outer ORDER BY repeats the order because a join does not promise to keep that
// of the CTE.
constexpr ManyQuery getSearchLabelSampleCandidates = R"(-- name: GetSearchLabelSampleCandidates :many
WITH top_labels AS (
  SELECT
    sl.id,
    sl.text,
    MAX(sm.cnt) AS count
  FROM search_label sl
  JOIN label_sample_media sm ON sm.label_id = sl.id
  WHERE sl.visible = TRUE AND sl.state = 0 AND (sl.language = ? OR sl.language = 0) AND sl.label_type = ?
  GROUP BY sl.id, sl.text
  ORDER BY count DESC, sl.id ASC
  LIMIT ?
)
SELECT
  tl.id,
  tl.text,
  tl.count,
  sm.sample_media_id,
  sm.media_type,
  sm.rn
FROM top_labels tl
JOIN label_sample_media sm ON sm.label_id = tl.id
ORDER BY tl.count DESC, tl.id ASC, sm.rn ASC;
)";

// Without the language test the placeholders are the label type and then the limit.
constexpr ManyQuery getSearchLabelSampleCandidatesAllLanguages =
    R"(-- name: GetSearchLabelSampleCandidatesAllLanguages :many
WITH top_labels AS (
  SELECT
    sl.id,
    sl.text,
    MAX(sm.cnt) AS count
  FROM search_label sl
  JOIN label_sample_media sm ON sm.label_id = sl.id
  WHERE sl.visible = TRUE AND sl.state = 0 AND sl.label_type = ?
  GROUP BY sl.id, sl.text
  ORDER BY count DESC, sl.id ASC
  LIMIT ?
)
SELECT
  tl.id,
  tl.text,
  tl.count,
  sm.sample_media_id,
  sm.media_type,
  sm.rn
FROM top_labels tl
JOIN label_sample_media sm ON sm.label_id = tl.id
ORDER BY tl.count DESC, tl.id ASC, sm.rn ASC;
)";

// GLOB has to match the whole text, so 2024 passes and 20245 does not. Ordering by the number
// inside the CTE decides which labels survive the limit: with a limit of 1, 2024 with count 3 wins
// over 2019 with count 50.
constexpr ManyQuery getYearSearchLabelSampleCandidates = R"(-- name: GetYearSearchLabelSampleCandidates :many
WITH top_labels AS (
  SELECT
    sl.id,
    sl.text,
    MAX(sm.cnt) AS count
  FROM search_label sl
  JOIN label_sample_media sm ON sm.label_id = sl.id
  WHERE sl.visible = TRUE AND sl.state = 0 AND sl.label_type = ?
    AND sl.text GLOB '[0-9][0-9][0-9][0-9]'
  GROUP BY sl.id, sl.text
  ORDER BY CAST(sl.text AS INTEGER) DESC, sl.id ASC
  LIMIT ?
)
SELECT
  tl.id,
  tl.text,
  tl.count,
  sm.sample_media_id,
  sm.media_type,
  sm.rn
FROM top_labels tl
JOIN label_sample_media sm ON sm.label_id = tl.id
ORDER BY CAST(tl.text AS INTEGER) DESC, tl.id ASC, sm.rn ASC;
)";

}  // namespace

Error DropLabelSampleMedia(const Queries& q, const Context& ctx) { return q.Exec(ctx, dropLabelSampleMedia); }

Result<RowsOf<getSearchLabelSampleCandidateRow>> GetSearchLabelSampleCandidates(
    const Queries& q, const Context& ctx, const GetSearchLabelSampleCandidatesParams& arg) {
  return q.Cursor<getSearchLabelSampleCandidateRow>(ctx, getSearchLabelSampleCandidates, arg);
}

Result<RowsOf<getSearchLabelSampleCandidateRow>> GetSearchLabelSampleCandidatesAllLanguages(
    const Queries& q, const Context& ctx, const GetSearchLabelSampleCandidatesAllLanguagesParams& arg) {
  return q.Cursor<getSearchLabelSampleCandidateRow>(ctx, getSearchLabelSampleCandidatesAllLanguages, arg);
}

Result<RowsOf<getSearchLabelSampleCandidateRow>> GetYearSearchLabelSampleCandidates(
    const Queries& q, const Context& ctx, const GetYearSearchLabelSampleCandidatesParams& arg) {
  return q.Cursor<getSearchLabelSampleCandidateRow>(ctx, getYearSearchLabelSampleCandidates, arg);
}

}  // namespace orvanta::db
