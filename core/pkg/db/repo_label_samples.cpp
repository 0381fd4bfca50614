// Search category samples through the connection-private table label_sample_media.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "db/label_samples.h"
#include "db/queries_label_samples.h"
#include "db/repo.h"
#include "utils/slog.h"

namespace orvanta::db {

namespace {

// Caps the rows stored per label, not the count shown. A label with 30 qualifying media keeps 8
// rows, and each of them carries cnt = 30, because COUNT(*) OVER runs in the inner query before
// the outer rn filter. The picker can only avoid repeats among these rows, so a label whose 8 are
// all taken repeats one even if a ninth medium is unused.
constexpr int kCandidatesPerLabel = 8;

// Filled with one placeholder per label type and the number of candidates.
constexpr std::string_view kCreateLabelSampleMedia = R"(CREATE TEMP TABLE label_sample_media AS
SELECT label_id, media_id AS sample_media_id, cnt, media_type, rn
FROM (
  SELECT
    slm.label_id,
    slm.media_id,
    m.type AS media_type,
    ROW_NUMBER() OVER (
      PARTITION BY slm.label_id
      ORDER BY
        CASE
          WHEN m.type IN (0, 2) THEN 0
          ELSE 1
        END,
        m.sort_order DESC,
        slm.media_id DESC
    ) AS rn,
    COUNT(*) OVER (PARTITION BY slm.label_id) AS cnt
  FROM search_label_media slm
  JOIN search_label sl ON sl.id = slm.label_id
  JOIN media m ON m.id = slm.media_id
  WHERE sl.label_type IN ({})
    AND sl.visible = TRUE AND sl.state = 0
    AND m.state <= 1 AND m.hidden = 0
    AND slm.state = 0
) ranked
WHERE rn <= {};)";

using Candidates = std::vector<getSearchLabelSampleCandidateRow>;

// Args holds one value per "?" in SQL, in the same order, so the two have to be passed to the
// statement together.
struct labelSampleMediaQuery {
  std::string SQL;
  std::vector<Arg> Args;
};

// Binds the types as arguments and formats only the "?" list and the row cap into the text. Types
// {2, 1} give "IN (?, ?)" with Args 2 and 1. A type listed twice is harmless, as IN matches a row
// once.
labelSampleMediaQuery createLabelSampleMediaTempTableQuery(const std::vector<int64_t>& labelTypes) {
  labelSampleMediaQuery q;
  std::string placeholders;
  for (int64_t type : labelTypes) {
    // The separator goes before every placeholder except the first, which leaves no trailing
    // comma.
    if (!placeholders.empty()) placeholders += ", ";
    placeholders += "?";
    q.Args.push_back(Arg::Integer(type));
  }
  q.SQL = fmt::format(kCreateLabelSampleMedia, placeholders, kCandidatesPerLabel);
  return q;
}

// Replaces the connection's table with one for these label types. The callers below pass the same
// transaction to their candidate queries, since a temporary table is visible only on the
// connection that created it.
Error rebuildLabelSampleMediaTempTable(const Context& ctx, Db& tx, const std::vector<int64_t>& labelTypes) {
  // The drop has to come first: a temporary table can outlive the call that built it, and CREATE
  // TEMP TABLE without IF NOT EXISTS fails when the name is taken.
  if (Error err = DropLabelSampleMedia(tx, ctx)) return err;
  const labelSampleMediaQuery q = createLabelSampleMediaTempTableQuery(labelTypes);
  if (auto r = tx.ExecArgs(ctx, q.SQL, q.Args); !r) return r.error();
  return {};
}

// Copies the rows into a vector in query order, which the picker relies on. Any failure discards
// what was read so far, so a caller gets the whole list or an error.
Result<Candidates> scanSearchLabelSampleCandidates(RowsOf<getSearchLabelSampleCandidateRow>& rows) {
  Candidates out;
  while (rows.Next()) {
    if (Error err = rows.Scan(out.emplace_back())) return Fail(err);
  }
  // Asked after the loop so that an error which ended the iteration is not mistaken for the end of
  // the rows.
  if (Error err = rows.Err()) return Fail(err);
  return out;
}

// Reads the candidates of one top-labels query; a failing query is wrapped with `what`.
Result<Candidates> readCandidates(Result<RowsOf<getSearchLabelSampleCandidateRow>> rows, std::string_view what) {
  // Only a failure of the query itself gets this text; an error while scanning rows is returned
  // without it.
  if (!rows) return Fail(Wrap(rows.error(), what));
  return scanSearchLabelSampleCandidates(*rows);
}

// Uses the steady clock, so a change of the wall clock during a call cannot distort the logged
// duration.
std::chrono::nanoseconds since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
}

}  // namespace

// Makes one tile per run of neighbouring rows with the same ID, choosing greedily: earlier labels
// pick first and later ones work around them. With label 1 offering photos 10 and 11, and label 2
// offering 10 and 12, the picks are 10 and 12. Rows must arrive grouped by label and best
// candidate first, because the code goes by position and does not read Rank.
std::vector<GetSearchLabelSamplesRow> selectDiversifiedSearchLabelSamples(const Candidates& candidates) {
  std::vector<GetSearchLabelSamplesRow> out;
  std::unordered_set<int64_t> used;
  size_t i = 0;
  // Only the inner loop advances i. It starts on head's own row, so it takes at least one row and
  // the outer loop cannot stall.
  while (i < candidates.size()) {
    const getSearchLabelSampleCandidateRow& head = candidates[i];
    // These point into candidates, which stays unchanged for the whole call, so they remain valid
    // until the pick is made.
    const getSearchLabelSampleCandidateRow *firstPhoto = nullptr, *firstOther = nullptr;
    const getSearchLabelSampleCandidateRow *freshPhoto = nullptr, *freshOther = nullptr;
    for (; i < candidates.size() && candidates[i].ID == head.ID; i++) {
      const getSearchLabelSampleCandidateRow& c = candidates[i];
      // The same split as the CASE in the table's ORDER BY (types 0 and 2 first); the two need to
      // change together.
      const bool photo = c.MediaType == 0 || c.MediaType == 2;
      // A row without a media id is not fresh, yet it can still become first and so keep its label
      // in the result.
      const bool fresh = c.SampleMediaID && !used.contains(*c.SampleMediaID);
      // Binding references to the pointers lets one pair of assignments serve both groups. Each
      // pointer is set once, so it holds the best ranked row of its kind.
      auto& first = photo ? firstPhoto : firstOther;
      auto& firstFresh = photo ? freshPhoto : freshOther;
      if (!first) first = &c;
      if (fresh && !firstFresh) firstFresh = &c;
    }
    // A fresh medium of either kind beats a repeat, and within each of those steps a photo beats
    // the rest. If 10 and 11 are used and the label offers photos 10 and 11 and videos 20 and 21,
    // freshPhoto is null and video 20 is picked.
    const getSearchLabelSampleCandidateRow* pick = freshPhoto   ? freshPhoto
                                                   : freshOther ? freshOther
                                                   : firstPhoto ? firstPhoto
                                                                : firstOther;
    GetSearchLabelSamplesRow row{.ID = head.ID, .Text = head.Text, .Count = head.Count};
    // A pick without a media id leaves the sample unset but the tile is still added. Inserting a
    // repeated id changes nothing in the set.
    if (pick && pick->SampleMediaID) {
      row.SampleMediaID = pick->SampleMediaID;
      used.insert(*pick->SampleMediaID);
    }
    out.push_back(std::move(row));
  }
  return out;
}

// Rebuilds the table and reads the candidates inside one transaction, then picks samples after it
// has ended, as the picker needs only the copied rows.
Result<std::vector<GetSearchLabelSamplesRow>> Repo::GetSearchLabelSamples(const Context& ctx, int64_t language,
                                                                          int64_t labelType, int64_t limit) {
  logger_.Debug("getting search label samples for", slog::Int64("language", language),
                slog::Int64("label_type", labelType), slog::Int64("limit", limit));
  auto candidates = Read([&](Db& db) {
    return ReadTxR(db, [&](Db& tx) -> Result<Candidates> {
      auto start = std::chrono::steady_clock::now();
      if (Error err = rebuildLabelSampleMediaTempTable(ctx, tx, {labelType})) {
        return Fail(Wrap(err, "error creating temporary table for label samples"));
      }
      logger_.Debug("created temporary table for label samples", slog::Duration("duration", since(start)));
      // Restarted so that the second duration covers the query and scan without the rebuild.
      start = std::chrono::steady_clock::now();
      auto rows = readCandidates(
          GetSearchLabelSampleCandidates(tx, ctx, {.Language = language, .LabelType = labelType, .Limit = limit}),
          "error querying search label samples");
      if (!rows) return rows;
      logger_.Debug("queried search label samples", slog::Duration("duration", since(start)));
      return rows;
    });
  });
  if (!candidates) return Fail(candidates.error());
  return selectDiversifiedSearchLabelSamples(*candidates);
}

// Takes the same path as GetSearchLabelSamples but queries without a language, so labels of all
// languages share one list and one set of used media.
Result<std::vector<GetSearchLabelSamplesRow>> Repo::GetSearchLabelSamplesAllLanguages(const Context& ctx,
                                                                                      int64_t labelType,
                                                                                      int64_t limit) {
  logger_.Debug("getting search label samples (language insensitive) for", slog::Int64("label_type", labelType),
                slog::Int64("limit", limit));
  auto candidates = Read([&](Db& db) {
    return ReadTxR(db, [&](Db& tx) -> Result<Candidates> {
      auto start = std::chrono::steady_clock::now();
      if (Error err = rebuildLabelSampleMediaTempTable(ctx, tx, {labelType})) {
        return Fail(Wrap(err, "error creating temporary table for label samples"));
      }
      logger_.Debug("created temporary table for label samples", slog::Duration("duration", since(start)));
      start = std::chrono::steady_clock::now();
      auto rows =
          readCandidates(GetSearchLabelSampleCandidatesAllLanguages(tx, ctx, {.LabelType = labelType, .Limit = limit}),
                         "error querying search label samples");
      if (!rows) return rows;
      logger_.Debug("queried search label samples", slog::Duration("duration", since(start)));
      return rows;
    });
  });
  if (!candidates) return Fail(candidates.error());
  return selectDiversifiedSearchLabelSamples(*candidates);
}

// The rebuild filters by label type alone, so the table also holds labels of that type that are
// not years; leaving those out is up to the year query.
Result<std::vector<GetSearchLabelSamplesRow>> Repo::GetYearSearchLabelSamples(const Context& ctx, int64_t labelType,
                                                                              int64_t limit) {
  logger_.Debug("getting year search label samples for", slog::Int64("label_type", labelType),
                slog::Int64("limit", limit));
  auto candidates = Read([&](Db& db) {
    return ReadTxR(db, [&](Db& tx) -> Result<Candidates> {
      auto start = std::chrono::steady_clock::now();
      if (Error err = rebuildLabelSampleMediaTempTable(ctx, tx, {labelType})) {
        return Fail(Wrap(err, "error creating temporary table for label samples"));
      }
      logger_.Debug("created temporary table for year label samples", slog::Duration("duration", since(start)));
      start = std::chrono::steady_clock::now();
      auto rows = readCandidates(GetYearSearchLabelSampleCandidates(tx, ctx, {.LabelType = labelType, .Limit = limit}),
                                 "error querying year search label samples");
      if (!rows) return rows;
      logger_.Debug("queried year search label samples", slog::Duration("duration", since(start)));
      return rows;
    });
  });
  if (!candidates) return Fail(candidates.error());
  return selectDiversifiedSearchLabelSamples(*candidates);
}

// Serves four categories from one rebuild, with each query narrowing the shared table by its own
// label type. Location and things follow the requested language; text and years are queried
// without one. The first failing step ends the call with its error, and lists already filled are
// dropped.
Result<SearchCategorySamplesResult> Repo::GetAllSearchCategorySamples(const Context& ctx,
                                                                      const SearchCategorySamplesRequest& req) {
  logger_.Debug("getting all search category samples", slog::Int64("language", req.Language),
                slog::Int64("limit", req.Limit));
  return Read([&](Db& db) {
    return ReadTxR(db, [&](Db& tx) -> Result<SearchCategorySamplesResult> {
      // Not restarted after the rebuild, so the final "queried" duration covers the whole
      // sequence, rebuild included.
      const auto start = std::chrono::steady_clock::now();
      if (Error err = rebuildLabelSampleMediaTempTable(
              ctx, tx, {req.LocationType, req.TextType, req.ThingsType, req.YearType})) {
        return Fail(Wrap(err, "error creating temporary table for label samples"));
      }
      logger_.Debug("created temporary table for all category samples", slog::Duration("duration", since(start)));
      SearchCategorySamplesResult out;
      auto location =
          readCandidates(GetSearchLabelSampleCandidates(
                             tx, ctx, {.Language = req.Language, .LabelType = req.LocationType, .Limit = req.Limit}),
                         "error querying location samples");
      if (!location) return Fail(location.error());
      // Each call to the picker starts with an empty set of used media, so a medium shown here may
      // appear again in the other categories.
      out.Location = selectDiversifiedSearchLabelSamples(*location);
      auto text = readCandidates(
          GetSearchLabelSampleCandidatesAllLanguages(tx, ctx, {.LabelType = req.TextType, .Limit = req.Limit}),
          "error querying text samples");
      if (!text) return Fail(text.error());
      out.Text = selectDiversifiedSearchLabelSamples(*text);
      auto things =
          readCandidates(GetSearchLabelSampleCandidates(
                             tx, ctx, {.Language = req.Language, .LabelType = req.ThingsType, .Limit = req.Limit}),
                         "error querying things samples");
      if (!things) return Fail(things.error());
      out.Things = selectDiversifiedSearchLabelSamples(*things);
      auto years =
          readCandidates(GetYearSearchLabelSampleCandidates(tx, ctx, {.LabelType = req.YearType, .Limit = req.Limit}),
                         "error querying year samples");
      if (!years) return Fail(years.error());
      out.Years = selectDiversifiedSearchLabelSamples(*years);
      logger_.Debug("queried all category samples", slog::Duration("duration", since(start)));
      return out;
    });
  });
}

}  // namespace orvanta::db
