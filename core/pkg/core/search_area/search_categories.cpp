// The search page's categories and samples, and the observer that empties their caches.
#include "core/search_area/search_categories.h"

#include <glib.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/runtime/runtime.h"
#include "core/search_area/search_area.h"
#include "db/label_samples.h"
#include "db/models.h"
#include "db/repo.h"
#include "i18n/translations.h"
#include "utils/measure_time.h"
#include "utils/text.h"

namespace orvanta::core {

namespace {

// The label types of the categories.
constexpr int64_t kDateLabel = 0;
constexpr int64_t kLocationLabel = 1;
constexpr int64_t kTextLabel = 2;
constexpr int64_t kThingsLabel = 3;

// Samples per category in the overview, and in one category's detail.
constexpr int64_t kOverviewLimit = 25;
constexpr int64_t kDetailLimit = 200;

// ASCII goes by a fixed list and everything above it by white space alone: in "münchen-süd" the
// "-" separates, so "s" starts a word, while "ü" does not.
bool separatesWords(char32_t r) {
  if (r < 0x80) {
    const bool wordChar = (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '_';
    return !wordChar;
  }
  return IsSpaceRune(r);
}

}  // namespace

std::string titleCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Starts true so that the first character counts as a word start without a separator before it.
  bool wordStart = true;
  for (size_t pos = 0; pos < text.size();) {
    const DecodedRune d = DecodeRune(text, pos);
    // The size tells a broken byte from a replacement character that really stands in the text,
    // which takes three bytes in UTF-8 and goes the normal way.
    if (d.rune == kRuneError && d.size == 1) {
      out.push_back(text[pos]);  // not UTF-8: kept, inside a word
      wordStart = false;
    } else {
      // Mapping a digit changes nothing but still uses up the word start: in "1st" the "1" stays,
      // wordStart turns false and "s" stays small. After several blanks it is still true, so "
      // two" gives "  Two".
      AppendRune(out, wordStart ? static_cast<char32_t>(g_unichar_totitle(d.rune)) : d.rune);
      wordStart = separatesWords(d.rune);
    }
    // Steps by the size read, not the size written, because a title-case letter can take a
    // different number of bytes from its source.
    pos += static_cast<size_t>(d.size);
  }
  return out;
}

// ---- The invalidating observer ----

void searchSampleCacheInvalidatingObserver::MediaAdded(const MediaItem&) {
  search.invalidateSearchSampleCache("media added");
}

// Samples count visible media only, so hiding or showing a medium can change counts and the order
// built on them.
void searchSampleCacheInvalidatingObserver::MediaHideChanged(int64_t, bool) {
  search.invalidateSearchSampleCache("media hidden changed");
}

void searchSampleCacheInvalidatingObserver::MediaRemoved(int64_t) {
  search.invalidateSearchSampleCache("media removed");
}

// Counts stop at state 1, so a state change can bring a medium in or take it out. The new state is
// not looked at: a change that leaves the counts alone empties the caches too.
void searchSampleCacheInvalidatingObserver::MediaStateUpdated(int64_t, db::MediaState) {
  search.invalidateSearchSampleCache("media state updated");
}

// ---- Host operations ----

orvanta::Result<SearchCategoryList> SearchArea::GetSearchCategories(const CoreContext& ctx) {
  // The guard is the outermost layer, so it also covers the log line and the timing.
  return rt.crashGuarded([&] {
    rt.logger.Debug("called GetSearchCategories");
    return MeasureDurationV(rt.logger, "GetSearchCategories", [&] { return loadSearchCategories(ctx); });
  });
}

orvanta::Result<SearchSampleList> SearchArea::GetSearchSamples(const CoreContext& ctx, const std::string& categoryId) {
  return rt.crashGuarded([&] {
    rt.logger.Debug("called GetSearchSamples");
    return MeasureDurationV(rt.logger, "GetSearchSamples", [&] { return loadSearchSamples(ctx, categoryId); });
  });
}

// ---- The overview and one category ----

orvanta::Result<SearchCategoryList> SearchArea::loadSearchCategories(const Context& ctx) {
  // An Error is true when it holds a failure. This check comes before the first read, so a
  // logged-out call never reaches the repository.
  if (Error err = rt.requiredLoggedIn()) {
    rt.logger.Warn("getSearchCategories", slog::String("err", err.Text()));
    return Fail(err);
  }
  SearchCategoryList categories;
  // The flag is read on each call, so switching it takes effect at the next load.
  if (rt.repo->IsFeatureEnabled(ctx, "face_recognition")) {
    auto persons = getPersonSearchSamplesCtx(ctx, kOverviewLimit);
    if (!persons) return Fail(Wrap(persons.error(), "couldn't get search samples for person category"));
    // Added without a check for rows, unlike the label categories below, so the view gets its
    // person category even before the first person exists.
    categories.Items.push_back({.Id = "person", .Name = rt.translate("People"), .SearchSamples = std::move(*persons)});
  }

  // Years are the date labels, hence kDateLabel for YearType. The limit applies to each category,
  // not to the four together.
  auto labels = rt.repo->GetAllSearchCategorySamples(ctx, {.Language = rt.translations->LanguageID(),
                                                           .Limit = kOverviewLimit,
                                                           .LocationType = kLocationLabel,
                                                           .TextType = kTextLabel,
                                                           .ThingsType = kThingsLabel,
                                                           .YearType = kDateLabel});
  if (!labels) return Fail(Wrap(labels.error(), "couldn't get search category samples"));
  // The order of this table is the order shown. Each rows member refers into labels, which must
  // therefore stay alive and unmoved until the loop is done.
  const struct {
    const char* id;
    const char* caption;
    const std::vector<db::GetSearchLabelSamplesRow>& rows;
    bool titleCased;
  } labelCategories[] = {
      {"location", "Places", labels->Location, false},
      {"text", "Text", labels->Text, true},
      {"things", "Things", labels->Things, false},
      {"years", "Years", labels->Years, false},
  };
  for (const auto& c : labelCategories) {
    if (c.rows.empty()) continue;
    categories.Items.push_back({.Id = c.id,
                                .Name = rt.translate(c.caption),
                                .SearchSamples = convertLabelSamplesToSearchSamples(c.rows, c.titleCased)});
  }
  return categories;
}

orvanta::Result<SearchSampleList> SearchArea::loadSearchSamples(const Context& ctx, const std::string& categoryId) {
  if (Error err = rt.requiredLoggedIn()) {
    rt.logger.Warn("getSearchSamples", slog::String("err", err.Text()));
    return Fail(err);
  }
  // These ids must match those that loadSearchCategories gives out, or a category shown in the
  // overview opens an empty detail. The feature flag is not asked here: "person" answers even with
  // face recognition off.
  if (categoryId == "person") return getPersonSearchSamplesCtx(ctx, kDetailLimit);
  if (categoryId == "location") return getLabelBasedSearchSamplesCtx(ctx, kLocationLabel, false);
  if (categoryId == "text") return getLabelBasedSearchSamplesCtx(ctx, kTextLabel, true);
  if (categoryId == "things") return getLabelBasedSearchSamplesCtx(ctx, kThingsLabel, false);
  if (categoryId == "years") return getYearSamplesCtx(ctx);
  return SearchSampleList{};
}

// ---- Samples ----

orvanta::Result<SearchSampleList> SearchArea::getPersonSearchSamplesCtx(const Context& ctx, int64_t limit) {
  auto persons = MeasureDurationV(rt.logger, "GetClusters", [&] { return rt.repo->GetClustersWithCount(ctx, limit); });
  // The whole text is put together by hand because this message has no colon before the inner
  // error, which Wrap would add.
  if (!persons) return Fail(WrapAs(persons.error(), "couldn't get clusters " + persons.error().Text()));
  SearchSampleList samples;
  for (const db::ClusterWithCount& p : *persons) {
    // The read has already applied the limit, so skipping persons here can leave fewer than limit
    // samples.
    if (p.Count == 0) continue;
    std::string thumb;
    // A missing thumbnail id and the id 0 both mean no face; the hook is not called for either and
    // the address stays empty.
    if (p.ThumbnailID && *p.ThumbnailID != 0) thumb = faceUrl_(*p.ThumbnailID);
    // The query carries the person's id, not the name, so it still fits after a rename: person 7
    // gives "builtin:person:7".
    samples.Items.push_back({.Id = p.ID,
                             .Name = p.Name,
                             .ItemCount = p.Count,
                             .ThumbFile = std::move(thumb),
                             .MediaId = 0,
                             .Query = fmt::format("builtin:person:{}", p.ID)});
  }
  return samples;
}

orvanta::Result<SearchSampleList> SearchArea::getLabelBasedSearchSamplesCtx(const Context& ctx, int64_t labelType,
                                                                            bool allLanguages) {
  // Only the "text" category asks for all languages; the others pass the current language, read
  // anew on each call.
  auto rows = allLanguages
                  ? rt.repo->GetSearchLabelSamplesAllLanguages(ctx, labelType, kDetailLimit)
                  : rt.repo->GetSearchLabelSamples(ctx, rt.translations->LanguageID(), labelType, kDetailLimit);
  if (!rows) return Fail(Wrap(rows.error(), fmt::format("couldn't get label samples for type {}", labelType)));
  return convertLabelSamplesToSearchSamples(*rows, true);
}

orvanta::Result<SearchSampleList> SearchArea::getYearSamplesCtx(const Context& ctx) {
  // No language is passed, as a year reads the same in each of them.
  auto rows = rt.repo->GetYearSearchLabelSamples(ctx, kDateLabel, kDetailLimit);
  if (!rows) return Fail(Wrap(rows.error(), "couldn't get year search labels"));
  return convertLabelSamplesToSearchSamples(*rows, false);
}

SearchSampleList SearchArea::convertLabelSamplesToSearchSamples(const std::vector<db::GetSearchLabelSamplesRow>& rows,
                                                                bool titleCased) {
  SearchSampleList samples;
  samples.Items.reserve(rows.size());
  for (const db::GetSearchLabelSamplesRow& r : rows) {
    // A label has no picture address of its own: ThumbFile stays empty and MediaId names the
    // medium to show, the reverse of a person sample. Label 12 gives the query
    // "builtin:labelid:12".
    samples.Items.push_back({.Id = r.ID,
                             .Name = titleCased ? titleCase(r.Text) : r.Text,
                             .ItemCount = r.Count,
                             .ThumbFile = "",
                             .MediaId = r.SampleMediaID.value_or(0),
                             .Query = fmt::format("builtin:labelid:{}", r.ID)});
  }
  return samples;
}

}  // namespace orvanta::core
