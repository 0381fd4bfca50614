// The grid's fast-scroll bar and the section lookups it shares with section selection.
#include <algorithm>
#include <cmath>

#include "viewmodels/grid_viewmodel.h"

namespace orvanta::viewmodels {

namespace {

// Counts grid entries, headers included: 19 media under one header make 20 and are enough.
constexpr int64_t kScrollbarMinEntries = 20;

}  // namespace

// Anchors must be in ascending index order, because the lookup is a binary search. An index
// outside the grid is clamped, so it resolves to an end of the grid instead of failing.
std::optional<size_t> sectionAnchorPosition(std::span<const gridSectionAnchor> anchors, int64_t total, int64_t i) {
  if (anchors.empty() || total <= 0) return std::nullopt;
  i = std::clamp<int64_t>(i, 0, total - 1);
  // The number of anchors whose header is at or before i.
  const auto n =
      static_cast<size_t>(std::upper_bound(anchors.begin(), anchors.end(), i,
                                           [](int64_t v, const gridSectionAnchor& a) { return v < a.index; }) -
                          anchors.begin());
  // With anchors at 0, 31 and 90, index 31 gives n = 2 and position 1. When n is 0 the index lies
  // before the first header, and position 0 avoids wrapping below zero.
  return n == 0 ? 0 : n - 1;
}

// The range is half-open and starts at the header itself. The last section has no following
// anchor, so total closes it: anchors 0, 31, 90 with total 120 give 90 to 120 for index 100.
std::optional<gridSectionRange> sectionRange(std::span<const gridSectionAnchor> anchors, int64_t total, int64_t i) {
  auto pos = sectionAnchorPosition(anchors, total, i);
  if (!pos) return std::nullopt;
  const int64_t first = anchors[*pos].index;
  const int64_t end = *pos + 1 < anchors.size() ? anchors[*pos + 1].index : total;
  if (first >= end) return std::nullopt;
  return gridSectionRange{.first = first, .end = end};
}

bool GridViewModel::shouldShowScrollbarLocked() const {
  return totalCount_ >= kScrollbarMinEntries && !sectionAnchors_.empty();
}

// The pointer leads into sectionAnchors_, so use it only under the lock and before that vector
// changes.
const gridSectionAnchor* GridViewModel::sectionAnchorForIndexLocked(int64_t i) const {
  auto pos = sectionAnchorPosition(sectionAnchors_, totalCount_, i);
  return pos ? &sectionAnchors_[*pos] : nullptr;
}

std::pair<int64_t, std::string> GridViewModel::resolveScrollbarTargetLocked(double fraction) const {
  if (sectionAnchors_.empty() || totalCount_ <= 0) return {0, ""};
  // NaN reads as the top.
  const double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
  // Scaling by the last index makes 1.0 land on the last entry. With 120 entries, 0.5 gives 59.5,
  // which rounds to 60.
  const auto index = static_cast<int64_t>(std::round(f * static_cast<double>(totalCount_ - 1)));
  const gridSectionAnchor* anchor = sectionAnchorForIndexLocked(index);
  return {index, anchor ? anchor->label : std::string()};
}

// Moves the label and index only. The pending scroll fields stay as they are, so dragging asks for
// no scrolling.
void GridViewModel::setScrollbarPreview(double fraction) {
  Lock lock(*vm_);
  std::tie(scrollbarPreviewIndex_, scrollbarPreviewLabel_) = resolveScrollbarTargetLocked(fraction);
  notifyLocked(lock);
}

void GridViewModel::commitScrollbarFraction(double fraction) {
  Lock lock(*vm_);
  std::tie(scrollbarPreviewIndex_, scrollbarPreviewLabel_) = resolveScrollbarTargetLocked(fraction);
  pendingScrollIndex_ = scrollbarPreviewIndex_;
  pendingScrollAnchor_ = PENDING_SCROLL_ANCHOR_TOP;
  // The new number tells a repeated commit at the same index apart from the one before it.
  ++pendingScrollSeq_;
  notifyLocked(lock);
}

// Sets fields without notifying, so publishing the change is up to the caller.
void GridViewModel::syncScrollbarToVisibleStartLocked(int64_t start) {
  if (const gridSectionAnchor* anchor = sectionAnchorForIndexLocked(start)) {
    // An anchor is found only when totalCount_ is positive, so the upper bound cannot fall below
    // 0.
    scrollbarPreviewIndex_ = std::clamp<int64_t>(start, 0, totalCount_ - 1);
    scrollbarPreviewLabel_ = anchor->label;
  } else {
    scrollbarPreviewIndex_ = 0;
    scrollbarPreviewLabel_.clear();
  }
}

// Leaves pendingScrollSeq_ alone, so the next commit still gets a number above the earlier ones.
// Nothing is notified here.
void GridViewModel::resetScrollbarStateLocked() {
  scrollbarPreviewLabel_.clear();
  scrollbarPreviewIndex_ = 0;
  pendingScrollIndex_ = 0;
  pendingScrollAnchor_ = PENDING_SCROLL_ANCHOR_TOP;
}

}  // namespace orvanta::viewmodels
