// Search category samples: the most used labels of a category, each with one sample medium,
// spread so that the tiles of one category show different media where the labels allow it
// (Repo::GetSearchLabelSamples and its siblings in repo.h).
//
// The candidates come from the temporary table label_sample_media, which lives in the temporary
// schema of one connection: for each label of the chosen types, up to eight of its media ranked
// photos and live photos first (types 0 and 2), then the higher sort order, then the higher media
// id, with `cnt` the number of all its qualifying relations (active relations of a visible,
// active label to a medium in state <= 1 that is not hidden).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/value.h"

namespace orvanta::db {

// One tile: a label, how many media carry it, and its sample.
struct GetSearchLabelSamplesRow {
  int64_t ID = 0;
  std::string Text;
  int64_t Count = 0;
  std::optional<int64_t> SampleMediaID;
};

// The language, the number of labels per category and the label type of each category.
struct SearchCategorySamplesRequest {
  int64_t Language = 0;
  int64_t Limit = 0;
  int64_t LocationType = 0;
  int64_t TextType = 0;
  int64_t ThingsType = 0;
  int64_t YearType = 0;
};

struct SearchCategorySamplesResult {
  std::vector<GetSearchLabelSamplesRow> Location;
  std::vector<GetSearchLabelSamplesRow> Text;
  std::vector<GetSearchLabelSamplesRow> Things;
  std::vector<GetSearchLabelSamplesRow> Years;
};

// One candidate row of a top-labels query: the label, its count and one ranked candidate.
struct getSearchLabelSampleCandidateRow {
  int64_t ID = 0;
  std::string Text;
  int64_t Count = 0;
  std::optional<int64_t> SampleMediaID;
  int64_t MediaType = 0;
  int64_t Rank = 0;
  ORVANTA_DB_FIELDS(ID, Text, Count, SampleMediaID, MediaType, Rank)
};

// One tile per run of rows with the same label ID, in row order. A medium picked for an earlier
// tile of this call is used again only when nothing else is left: each label takes its first
// photo or live photo not yet picked, else its first other candidate not yet picked, else its
// first photo or live photo, else its first candidate. SampleMediaID is absent only for a label
// whose candidates have none.
std::vector<GetSearchLabelSamplesRow> selectDiversifiedSearchLabelSamples(
    const std::vector<getSearchLabelSampleCandidateRow>& candidates);

}  // namespace orvanta::db
