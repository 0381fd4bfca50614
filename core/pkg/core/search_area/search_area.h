// The search area: the search bar's filters and suggestions and a medium's labels, the search
// page's categories with their samples, and the persons and faces of face clustering; it also
// empties the search view models' sample caches whenever labels or persons change.
//
// It owns no state of its own beyond two hooks into the core (a face's address and a face's
// cropped picture) and reads the runtime's collaborators at each use. Every operation runs on
// its caller's thread (host threads, the delegates', the index task's, the hub's fan-out).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_types.h"
#include "core/types.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::db {
struct GetSearchLabelSamplesRow;
}

namespace orvanta::core {

class CoreRuntime;

class SearchArea {
 public:
  // The address of a face's crop on the loopback media service (the core's GetFaceUrl).
  using faceUrlFunc = std::function<std::string(int64_t faceId)>;
  // The path of a face's cached JPEG crop made from the medium's representation rep.
  using faceThumbnailPathFunc =
      std::function<orvanta::Result<std::string>(const Context& ctx, int64_t faceId, std::string_view rep)>;

  SearchArea(CoreRuntime& rt, faceUrlFunc faceUrl, faceThumbnailPathFunc faceThumbnailPath);
  SearchArea(const SearchArea&) = delete;
  SearchArea& operator=(const SearchArea&) = delete;

  CoreRuntime& rt;

  // ---- The search bar (search_filter.cpp; its texts in search_filter.h) ----
  // Each is timed under its own name; none is guarded or checks the login.

  // DEBUG "called GetSearchFilter": builtinSearchFilters in the current language.
  FilterList GetSearchFilter();
  // DEBUG "called GetSearchAutocomplete" (`seed`): searchAutocomplete under a context that is
  // never cancelled.
  FilterList GetSearchAutocomplete(const std::string& seed);
  // No entry line: searchAutocomplete under ctx, which reaches the library reads.
  FilterList timedAutocomplete(const std::string& seed, const Context& ctx);
  // DEBUG "called GetSearchLabels" (`id`): the medium's visible labels with text in the
  // selected language (German for "de" and "de_AT", else English) or in any language, in the
  // repository's order, date labels left out. The repository's error unchanged, no list.
  orvanta::Result<SearchLabelList> GetSearchLabels(int64_t id);

  // ---- Search categories and samples (search_categories.cpp) ----
  //
  // The search page's categories, each with a row of samples: a person or a label with its
  // media count, a picture and the grid query that opens its media ("builtin:person:%d",
  // "builtin:labelid:%d"). Counts are of visible media (state 1 or lower, not hidden) over active
  // label links. Label languages: the translations' LanguageID (2 German, else 1), or language 0.
  // The search view models cache the answers; searchSampleCacheInvalidatingObserver
  // (search_categories.h), registered at construction, empties those caches on media events.

  // Crash-guarded; DEBUG "called GetSearchCategories"; timed as "GetSearchCategories":
  // loadSearchCategories with ctx. An escaped exception comes back as the crash guard's error.
  orvanta::Result<SearchCategoryList> GetSearchCategories(const CoreContext& ctx);
  // Crash-guarded; DEBUG "called GetSearchSamples"; timed as "GetSearchSamples":
  // loadSearchSamples with ctx.
  orvanta::Result<SearchSampleList> GetSearchSamples(const CoreContext& ctx, const std::string& categoryId);
  // The overview, each category captioned by its translated key: "person" ("People") only with
  // the feature flag `face_recognition` on, then always, even empty, with up to 25 person
  // samples ("couldn't get search samples for person category: %w"); then, from one read of the
  // four label categories (Repo::GetAllSearchCategorySamples, 25 labels each; "couldn't get
  // search category samples: %w"), those with rows: "location" ("Places"), "text" ("Text", the
  // only one title-cased here), "things" ("Things"), "years" ("Years"). Without a stored account:
  // WARN "getSearchCategories" (`err`) and requiredLoggedIn's error, nothing read. A failure
  // gives no partial list.
  orvanta::Result<SearchCategoryList> loadSearchCategories(const Context& ctx);
  // One category's detail, up to 200 samples: "person" persons; "location" (type 1) and "things"
  // (type 3) labels in the language or language 0, "text" (type 2) labels of every language,
  // all three title-cased; "years" year samples as they are. Any other id: an empty list, no
  // error. Login check as above, WARN "getSearchSamples".
  orvanta::Result<SearchSampleList> loadSearchSamples(const Context& ctx, const std::string& categoryId);

  // Empties the caches of the search-categories and category-detail view models that exist and
  // logs DEBUG "invalidated search sample viewmodel caches" (`reason`). Takes no lock of the hub:
  // it may run within the hub's fan-out.
  void invalidateSearchSampleCache(const std::string& reason);

  // ---- Persons and faces (persons.cpp) ----
  //
  // Persons are the face clustering's clusters. Each public operation is crash-guarded (an
  // escaped exception comes back as the crash guard's error), logs DEBUG "called <name>" with
  // its arguments (the attributes named below), runs timed under its name with ctx, and first
  // checks the account: without one, "not logged in: %w" around requiredLoggedIn's error, and
  // nothing changes. The cluster service's errors come back unchanged unless a text is named;
  // a failed change invalidates nothing. Without a face cluster service the operations that use
  // it fail with "face clustering is not available".

  // `personId`, `newName`: applyPersonRename.
  Error RenamePerson(const CoreContext& ctx, int64_t personId, const std::string& newName);
  // `ids`: the "|||"-joined decimal ids, parsed in order; the first part that is not a signed
  // 64-bit decimal (an empty text is one empty part) fails with "invalid source id %s: %w" and
  // nothing is merged. Then applyPersonMerge.
  Error MergePersons(const CoreContext& ctx, const std::string& ids);
  // `faceId`, `personId`: the face joins the person (not as a core point). Invalidates nothing.
  Error MoveFaceToPerson(const CoreContext& ctx, int64_t faceId, int64_t personId);
  // `faceId`: the face leaves every person and is recorded as never to join personId again.
  // Invalidates nothing.
  Error RemoveFaceFromPerson(const CoreContext& ctx, int64_t faceId, int64_t personId);
  // `mediumId`: the medium's faces in the service's order, each with its person's id and name
  // (both absent without a person). "could not get faces for medium %d: %w" around the
  // service's error, whose own text begins the same way.
  orvanta::Result<FaceList> GetFacesForMedium(const CoreContext& ctx, int64_t mediumId);
  // `faceId`, `small`: the path of the face's cached JPEG crop, made from the medium's "250h"
  // representation when small, else from "1920le". "could not get thumbnail for face %d: %w".
  orvanta::Result<std::string> GetFaceThumbnail(const CoreContext& ctx, int64_t faceId, bool small);
  // `personId`, `faceId`: the face pictures the person from now on; face 0 is refused ("faceId
  // cannot be 0"). "could not set face thumbnail for person %d: %w". Invalidates with "person
  // thumbnail changed".
  Error SetFaceThumbnail(const CoreContext& ctx, int64_t personId, int64_t faceId);
  // `personId`, `hidden`: a hidden person leaves the person samples and suggestions. "could not
  // set person %d hidden state to %t: %w". Invalidates with "person hidden changed".
  Error SetPersonHidden(const CoreContext& ctx, int64_t personId, bool hidden);
  // The search detail's forms, without login check, entry line, timing or guard. The name is
  // taken as given; success invalidates with "person renamed".
  Error applyPersonRename(const Context& ctx, int64_t personId, const std::string& newName);
  // The first listed person not named with the translation of "Unnamed" (else the first) takes
  // the faces of the others, in one transaction. The ids up to that person are looked up: one
  // without a person fails with "cluster with ID %d not found" and nothing is merged; later ids
  // are merged without a lookup. Success invalidates with "persons merged".
  Error applyPersonMerge(const Context& ctx, const std::vector<int64_t>& ids);

 private:
  // The search service's suggestions for seed in its order (labels, then persons; none for a
  // seed of blanks), one Filter each: mapCompletionType of its type, formatDescription of seed
  // and its text, its query id unchanged. Empty without suggestions; never fails (the service
  // logs its own failures).
  FilterList searchAutocomplete(const Context& ctx, const std::string& seed);
  // Up to limit persons (Repo::GetClustersWithCount, timed as "GetClusters"), most media first;
  // persons on no visible medium are left out. A person's ThumbFile is faceUrl of its thumbnail
  // face (empty without one), its MediaId 0. "couldn't get clusters %w".
  orvanta::Result<SearchSampleList> getPersonSearchSamplesCtx(const Context& ctx, int64_t limit);
  // Up to 200 labels of the type, most media first (ties by label id), title-cased; allLanguages
  // takes every language. "couldn't get label samples for type %d: %w".
  orvanta::Result<SearchSampleList> getLabelBasedSearchSamplesCtx(const Context& ctx, int64_t labelType,
                                                                  bool allLanguages);
  // Up to 200 date labels of four digits, newest year first, texts unchanged. "couldn't get year
  // search labels: %w".
  orvanta::Result<SearchSampleList> getYearSamplesCtx(const Context& ctx);
  // Label rows as samples in row order (MediaId the row's sample medium, 0 without one), names
  // title-cased (titleCase, search_categories.h) when asked.
  static SearchSampleList convertLabelSamplesToSearchSamples(const std::vector<db::GetSearchLabelSamplesRow>& rows,
                                                             bool titleCased);

  const faceUrlFunc faceUrl_;
  const faceThumbnailPathFunc faceThumbnailPath_;
};

}  // namespace orvanta::core
