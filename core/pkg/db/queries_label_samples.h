// Named statements of the search category samples (label_samples.h): the connection-private
// table label_sample_media is dropped here and built beside the repository's code (its label
// types are spliced in per call); the candidates are read from it here.
//
// Each candidate query picks the `Limit` labels of a type by their count (the largest per label
// in label_sample_media), ties by the lower id, and returns one row per candidate medium of each,
// in that order, then by rank. Only visible, active labels take part. Errors of the database come
// back unchanged. Thread safety is that of the Queries' DBTX.
#pragma once

#include <cstdint>

#include "db/label_samples.h"
#include "db/queries.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::db {

struct GetSearchLabelSampleCandidatesParams {
  int64_t Language = 0;
  int64_t LabelType = 0;
  int64_t Limit = 0;
  ORVANTA_DB_FIELDS(Language, LabelType, Limit)
};

struct GetSearchLabelSampleCandidatesAllLanguagesParams {
  int64_t LabelType = 0;
  int64_t Limit = 0;
  ORVANTA_DB_FIELDS(LabelType, Limit)
};
using GetYearSearchLabelSampleCandidatesParams = GetSearchLabelSampleCandidatesAllLanguagesParams;

// Drops the connection's label_sample_media, if it has one.
Error DropLabelSampleMedia(const Queries& q, const Context& ctx);
// Labels of the type in the language or language 0.
Result<RowsOf<getSearchLabelSampleCandidateRow>> GetSearchLabelSampleCandidates(
    const Queries& q, const Context& ctx, const GetSearchLabelSampleCandidatesParams& arg);
// Labels of the type in any language.
Result<RowsOf<getSearchLabelSampleCandidateRow>> GetSearchLabelSampleCandidatesAllLanguages(
    const Queries& q, const Context& ctx, const GetSearchLabelSampleCandidatesAllLanguagesParams& arg);
// Labels of the type, in any language, whose text is four digits, picked and ordered by that
// number, highest first, whatever their counts.
Result<RowsOf<getSearchLabelSampleCandidateRow>> GetYearSearchLabelSampleCandidates(
    const Queries& q, const Context& ctx, const GetYearSearchLabelSampleCandidatesParams& arg);

}  // namespace orvanta::db
