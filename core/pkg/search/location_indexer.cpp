/*
 * Turns the GPS position of a medium into search labels with the names of the places it lies in.
 * IndexMediaItem decodes the metadata, has the geo service tag the position and then asks the name
 * service for one list of names per level, from city to country. Each list goes through
 * setVisibilityAndAppendLocationLabels, which appends to a common result. The set of labelled
 * names is shared by all levels, so their sequence decides which level keeps a repeated name.
 */
#include "search/location_indexer.h"

#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace orvanta::search {
namespace {

constexpr int kLocationLabelType = 1;

// The set of (name, label language) pairs already labelled for one medium.
struct nameLangCombination {
  std::string name;
  int lang = 0;
  // The set orders its pairs by this comparison, name first and then language; the same name under
  // two label languages counts as two entries.
  friend auto operator<=>(const nameLangCombination&, const nameLangCombination&) = default;
};

// Text for the debug log, such as "[{Wien de true} {Wean de false}]"; an empty list gives "[]".
std::string namesText(const std::vector<geocoding::NameEntry>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{{{} {} {}}}", names[i].Name, names[i].Language, names[i].IsPrimaryNative);
  }
  return out + "]";
}

void setVisibilityAndAppendLocationLabels(const std::vector<geocoding::NameEntry>& names, int base,
                                          const std::string& currentLang, const i18n::Translations& tr,
                                          std::set<nameLangCombination>& seen, std::vector<SearchLabel>& labels) {
  // Starts empty for each level, unlike seen, so a language met among the city names does not hide
  // a region name.
  std::set<std::string> langsMet;
  for (size_t i = 0; i < names.size(); ++i) {
    const geocoding::NameEntry& e = names[i];
    bool sameLang = e.Language == currentLang;
    bool visible = sameLang || e.IsPrimaryNative;
    int labelLang = tr.IsoToLanguageID(e.Language).first;
    // Must precede the insertion below, since duplicates are judged by the final label language.
    if (e.IsPrimaryNative && !sameLang) labelLang = i18n::kLanguageAny;
    if (seen.insert({e.Name, labelLang}).second) {
      // The position counts skipped names too. With "Wien" already labelled for the city, the
      // district list "Wien", "Innere Stadt" at base 2 yields just "Innere Stadt", with order 3.
      labels.push_back(SearchLabel{kLocationLabelType, e.Name, labelLang, base + int64_t(i),
                                   visible && !langsMet.contains(e.Language)});
    }
    // Runs after the visibility check, or every name would hide itself, and also for skipped
    // duplicates, which still hide later names of their language.
    langsMet.insert(e.Language);
  }
}

}  // namespace

LocationIndexer::LocationIndexer(std::shared_ptr<const geocoding::GeoTagger> geoService,
                                 std::shared_ptr<const geocoding::NameRetriever> nameService, slog::Logger log)
    : geoService_(std::move(geoService)), nameService_(std::move(nameService)), log_(std::move(log)) {}

std::shared_ptr<LocationIndexer> NewLocationIndexer(std::shared_ptr<const geocoding::GeoTagger> geoService,
                                                    std::shared_ptr<const geocoding::NameRetriever> nameService,
                                                    slog::Logger log) {
  return std::make_shared<LocationIndexer>(std::move(geoService), std::move(nameService), std::move(log));
}

Result<std::vector<SearchLabel>> LocationIndexer::IndexMediaItem(const Context& ctx, db::Medium medium,
                                                                 const i18n::Translations& translations) {
  auto md = medium.GetMetaData();
  if (!md) return Fail(md.error());
  if (!*md) {
    log_.Warn("MediaItem has no metadata", slog::Int64("medium ID", medium.ID));
    return std::vector<SearchLabel>{};
  }

  std::vector<SearchLabel> labels;
  const auto& gps = (*md)->GpsCoords;
  if (gps && gps->Latitude != 0 && gps->Longitude != 0) {
    auto tag = geoService_->Tag(ctx, **md);
    if (!tag) return Fail(tag.error());

    const std::string lang = translations.GetLanguage();
    std::optional<std::string_view> country;
    if (tag->CountryID) country = *tag->CountryID;
    std::set<nameLangCombination> seen;

    struct Level {
      bool present;
      int64_t id;
      int base;
      std::string_view what;  // "city", "city district", "region", "country"
    };
    // The sequence settles duplicates, the base settles sorting: a region is handled after the
    // district but sorts before it, 1 against 2.
    const Level levels[] = {
        {tag->CityID != 0, tag->CityID, 0, "city"},
        {tag->CityDistrictID != 0, tag->CityDistrictID, 2, "city district"},
        {tag->RegionID != 0, tag->RegionID, 1, "region"},
        {tag->CountryID.has_value(), country ? nameService_->CountryIsoCodeToGeoNameId(*country) : 0, 0, "country"},
    };
    for (const Level& level : levels) {
      if (!level.present) continue;
      auto names = nameService_->GetNames(ctx, tag->GeoHash, lang, level.id, country);
      const std::string namesMessage = fmt::format("{} names", level.what);
      if (!names && !Is(names.error(), geocoding::ErrLanguageDoesNotExist())) {
        // Gives up the whole medium, including labels already gathered from earlier levels.
        return Fail(Wrap(names.error(), fmt::format("error retrieving {} names", level.what)));
      }
      // Moving the list out leaves names holding a value, so the checks of it below still tell
      // success from failure.
      std::vector<geocoding::NameEntry> found = names ? std::move(*names) : std::vector<geocoding::NameEntry>{};
      auto logNames = [&] {
        log_.Debug(namesMessage, slog::String("names", namesText(found)), slog::String("language", lang));
      };
      if (level.what == "country") logNames();
      // A missing table does not leave the loop: found is empty, nothing is appended, and the next
      // level is tried.
      if (!names) {
        log_.Warn(fmt::format("Error retrieving {} names", level.what), slog::Err("error", names.error()));
      }
      if (level.what != "country") logNames();
      setVisibilityAndAppendLocationLabels(found, level.base, lang, translations, seen, labels);
    }
  }
  log_.Debug("labels", slog::String("labels", LabelsText(labels)));
  return labels;
}

}  // namespace orvanta::search
