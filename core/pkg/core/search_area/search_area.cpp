/*
 * Sets up the search area with its two face hooks and drops the search view models' cached samples
 * on request.
 */
#include "core/search_area/search_area.h"

#include <utility>

#include "core/runtime/runtime.h"
#include "core/viewmodels_registry.h"
#include "viewmodels/search_categories_view_model.h"

namespace orvanta::core {

SearchArea::SearchArea(CoreRuntime& rt, faceUrlFunc faceUrl, faceThumbnailPathFunc faceThumbnailPath)
    : rt(rt), faceUrl_(std::move(faceUrl)), faceThumbnailPath_(std::move(faceThumbnailPath)) {}

void SearchArea::invalidateSearchSampleCache(const std::string& reason) {
  const auto& viewModels = rt.viewModels;
  // Without a registry nothing is logged either; each model is checked on its own, so a missing
  // one does not keep the other's cache.
  if (!viewModels) return;
  if (viewModels->SearchCategoriesViewModel) viewModels->SearchCategoriesViewModel->InvalidateCache();
  if (viewModels->SearchCategoryDetailViewModel) viewModels->SearchCategoryDetailViewModel->InvalidateCache();
  rt.logger.Debug("invalidated search sample viewmodel caches", slog::String("reason", reason));
}

}  // namespace orvanta::core
