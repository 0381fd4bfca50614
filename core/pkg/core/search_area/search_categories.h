// What the search page's samples need beside the search area's operations (search_area.h):
// the title-casing of label names and the grid observer that empties the search view models'
// sample caches when media change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/observer.h"
#include "core/types.h"

namespace orvanta::core {

class SearchArea;

// The first letter of every word mapped to its Unicode title case, the rest left as it is. A word
// starts at the beginning of the text and after Unicode white space or any other ASCII character
// that is not a letter, a digit or an underscore; letters, digits and every other character
// outside ASCII belong to the word ("new york" -> "New York", "o'neil" -> "O'Neil", "foo_bar" ->
// "Foo_bar"). Bytes that are not UTF-8 are kept and belong to the word.
std::string titleCase(std::string_view text);

// "search-sample-cache": MediaAdded ("media added"), MediaRemoved ("media removed"),
// MediaStateUpdated ("media state updated") and MediaHideChanged ("media hidden changed") call
// the search area's invalidateSearchSampleCache with the reason given; MediaThumbUpdated,
// MediaLikeChanged and ReloadGrid do nothing. Registered on the core's own hub, whose fan-out
// ends before the area goes; it takes no lock of the hub and may run within its fan-out, on any
// thread.
class searchSampleCacheInvalidatingObserver final : public GridObserver {
 public:
  explicit searchSampleCacheInvalidatingObserver(SearchArea& search) : search(search) {}
  std::string Identifier() const override { return "search-sample-cache"; }
  void MediaAdded(const MediaItem& item) override;
  void MediaHideChanged(int64_t id, bool hidden) override;
  void MediaLikeChanged(int64_t, bool) override {}
  void MediaRemoved(int64_t id) override;
  void MediaStateUpdated(int64_t id, db::MediaState state) override;
  void MediaThumbUpdated(int64_t, const std::string&) override {}
  void ReloadGrid() override {}

  SearchArea& search;
};

}  // namespace orvanta::core
