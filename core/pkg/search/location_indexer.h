// The location indexer (ID 1, "geo"): the names of a medium's city, city district, region and
// country as search labels of type 1.
//
// A medium whose metadata has a position with a non-zero latitude and longitude is tagged
// (geocoding/resolver.h); then, for each level the tag has, in the order city (base order 0),
// city district (2), region (1) and country (0, looked up by the country's GeoNames id), the
// level's names are asked for the user's language (NameRetriever::GetNames with the tag's cell
// and country) and become labels:
//   - order: the level's base plus the name's position in its list;
//   - label language: IsoToLanguageID of the name's language, but 0 for the primary native name
//     when its language is not the user's;
//   - visible: when the name is in the user's language or is the primary native name, and no
//     earlier name of the list had its language;
//   - each (name, label language) once per medium, the first level winning.
// A medium without a usable position yields no labels.
//
// Errors: undecodable metadata and a failed tag are returned unchanged. A failed name lookup is
// returned as "error retrieving city names: %w" (city district, region, country alike), so the
// index service stores nothing and the medium is tried again by the next run; only a cell
// without any name table (ErrLanguageDoesNotExist) is logged at WARN ("Error retrieving city
// names", ...) and the level skipped, so such cells do not come back on every run.
//
// Thread safety: no state between calls; the services it holds are safe from many threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "geocoding/names.h"
#include "geocoding/resolver.h"
#include "search/indexer.h"
#include "utils/slog.h"

namespace orvanta::search {

class LocationIndexer final : public Indexer {
 public:
  LocationIndexer(std::shared_ptr<const geocoding::GeoTagger> geoService,
                  std::shared_ptr<const geocoding::NameRetriever> nameService, slog::Logger log);

  int ID() const override { return 1; }
  std::string Name() const override { return "geo"; }
  bool UsesAI() const override { return false; }
  Result<std::vector<SearchLabel>> IndexMediaItem(const Context& ctx, db::Medium medium,
                                                  const i18n::Translations& translations) override;

 private:
  std::shared_ptr<const geocoding::GeoTagger> geoService_;
  std::shared_ptr<const geocoding::NameRetriever> nameService_;
  slog::Logger log_;
};

std::shared_ptr<LocationIndexer> NewLocationIndexer(std::shared_ptr<const geocoding::GeoTagger> geoService,
                                                    std::shared_ptr<const geocoding::NameRetriever> nameService,
                                                    slog::Logger log);

}  // namespace orvanta::search
