// The grid's loading half: visible-range loads in aligned pages, the item cache with its
// eviction, thumbnail requests, range reloads in place, and the page queries.
#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "db/repo.h"
#include "utils/order.h"
#include "utils/text.h"
#include "viewmodels/grid_viewmodel.h"

namespace orvanta::viewmodels {

namespace {

// Entries loaded before the visible start and after the visible end.
constexpr int64_t kWindowBefore = 20;
constexpr int64_t kWindowAfter = 20;
// Loads are aligned to multiples of this many entries.
constexpr int64_t kPageAlign = 50;
// Entries further than this from the visible range are dropped.
constexpr int64_t kEvictDistance = 200;
// A thumbnail is asked for again for the same medium after this long.
constexpr std::chrono::seconds kThumbRequestInterval{30};

// Membership lets a page be read section by section through sort-order ranges. The match is exact
// after trimming, so a query with anything appended falls back to plain offset paging.
constexpr std::string_view kTimeOrderedQueries[] = {
    "builtin:videos",        "builtin:unsorted",      "builtin:uploaded",     "builtin:all_local",
    "builtin:query_liked",   "builtin:not_uploaded",  "builtin:query_hidden", "builtin:query_photos",
    "builtin:motion_photos", "builtin:query_trashed",
};

}  // namespace

// ---- Positions ----

int64_t countAnchorsBeforeVisualIndex(std::span<const gridSectionAnchor> anchors, int64_t v) {
  // The binary search needs the anchors in ascending index order. An anchor exactly at v is not
  // counted: with headers at 0 and 4, v = 4 gives 1 and v = 5 gives 2.
  return std::lower_bound(anchors.begin(), anchors.end(), v,
                          [](const gridSectionAnchor& a, int64_t x) { return a.index < x; }) -
         anchors.begin();
}

// Headers take up visual indexes but are not media, so each bound is lowered by the headers before
// it. With headers at 0 and 4, the visual range [2, 7) becomes offset 2 - 1 = 1 and end 7 - 2 = 5:
// four media, with the header at 4 left out.
gridMediaRange mediaRangeForVisualRange(std::span<const gridSectionAnchor> anchors, int64_t start, int64_t end) {
  const int64_t offset = std::max<int64_t>(0, start - countAnchorsBeforeVisualIndex(anchors, start));
  const int64_t mediaEnd = std::max<int64_t>(0, end - countAnchorsBeforeVisualIndex(anchors, end));
  return {.offset = offset, .count = std::max<int64_t>(0, mediaEnd - offset)};
}

// The inverse of mediaRangeForVisualRange: it gives each medium its visual index again and adds
// the headers of [start, end). The media must be consecutive from mediaOffset on, because an index
// is computed from the place in the vector alone.
std::vector<db::GridEntryRow> buildGridEntryRows(std::span<const gridSectionAnchor> anchors,
                                                 std::vector<db::Medium> media, int64_t mediaOffset, int64_t start,
                                                 int64_t end) {
  std::vector<db::GridEntryRow> rows;
  rows.reserve(media.size() + 2);
  auto first = std::lower_bound(anchors.begin(), anchors.end(), start,
                                [](const gridSectionAnchor& a, int64_t x) { return a.index < x; });
  for (auto it = first; it != anchors.end() && it->index < end; ++it) {
    rows.push_back({.Index = it->index, .IsHeader = true, .Timestamp = it->ts, .Medium = std::nullopt});
  }
  // Headers before the first medium: the anchors whose section starts before it, then one more
  // for each section that starts at a medium as the media are walked.
  auto next = std::lower_bound(anchors.begin(), anchors.end(), mediaOffset,
                               [](const gridSectionAnchor& a, int64_t x) { return a.mediaOffset < x; });
  // A section starting exactly at mediaOffset is not counted yet; the loop below adds it. With
  // sections at media 0 and 3 and mediaOffset 3, this begins at 1, becomes 2 at the first medium,
  // and that medium lands on index 3 + 2 = 5.
  int64_t headers = next - anchors.begin();
  for (size_t k = 0; k < media.size(); ++k) {
    const int64_t position = mediaOffset + static_cast<int64_t>(k);
    // A loop rather than a single test, since an empty section shares its media offset with the
    // one after it and both headers take up an index.
    while (next != anchors.end() && next->mediaOffset == position) {
      ++headers;
      ++next;
    }
    const int64_t index = position + headers;
    if (index < start || index >= end) continue;
    // Initialisers in braces run left to right, so the timestamp is read before the medium is
    // moved away. A medium without a time gets a default Time.
    db::GridEntryRow row{
        .Index = index, .IsHeader = false, .Timestamp = media[k].Ts.value_or(Time()), .Medium = std::move(media[k])};
    rows.push_back(std::move(row));
  }
  // The headers were pushed first and the media after them, so sorting by index puts them in
  // visual order.
  std::sort(rows.begin(), rows.end(),
            [](const db::GridEntryRow& a, const db::GridEntryRow& b) { return a.Index < b.Index; });
  return rows;
}

// Decides whether a page can be read section by section. That needs anchors, and an order in which
// a section's media are exactly those in its time range; a collection qualifies only without a
// query text.
bool supportsSectionBoundedGridQuery(std::string_view query, int64_t collectionID,
                                     std::span<const gridSectionAnchor> anchors) {
  if (anchors.empty()) return false;
  const std::string_view q = TrimSpace(query);
  if (collectionID > 0) return q.empty();
  return q.empty() || std::ranges::find(kTimeOrderedQueries, q) != std::end(kTimeOrderedQueries);
}

// Cuts the media range [from, to) at the section borders. With sections at 0, 3 and 10, 15 media
// in total and the range [2, 12), the pieces are 1 medium from 2, 7 from 3 and 2 from 10.
std::vector<gridMediaSectionPage> gridMediaSectionPagesForMediaRange(std::span<const gridSectionAnchor> anchors,
                                                                     int64_t totalMedia, int64_t from, int64_t to) {
  std::vector<gridMediaSectionPage> pages;
  if (from >= to || anchors.empty()) return pages;
  // A section ends where the next one starts; the last has no successor and runs to totalMedia,
  // which must therefore count media without headers.
  auto sectionEnd = [&](size_t k) { return k + 1 < anchors.size() ? anchors[k + 1].mediaOffset : totalMedia; };
  // The first section that ends after from: the sections before it end at or before from.
  size_t lo = 0, hi = anchors.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (sectionEnd(mid) > from) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  for (size_t k = lo; k < anchors.size(); ++k) {
    const int64_t start = anchors[k].mediaOffset;
    if (start >= to) break;
    const int64_t pieceFrom = std::max(from, start);
    const int64_t pieceTo = std::min(sectionEnd(k), to);
    // An empty section starts and ends at the same offset, so it yields no piece and costs no
    // query.
    if (pieceFrom < pieceTo)
      pages.push_back({.anchor = anchors[k], .section = k, .mediaOffset = pieceFrom, .limit = pieceTo - pieceFrom});
  }
  return pages;
}

// Returns the local bucket around t as a start and the start of the next bucket. Any grouping
// other than "day" or "week" is treated as a month. The bounds come from calendar fields rather
// than from adding 24 hours, so they stay at midnight when the clocks change.
std::pair<Time, Time> gridGroupingTimeRange(std::string_view grouping, const Time& t) {
  const Civil c = t.Local().ToCivil();
  if (grouping == "day") {
    // On the last day of a month, c.day + 1 lies past its end; this relies on DateLocal rolling
    // such values over into the next month.
    return {Time::DateLocal(c.year, c.month, c.day, 0, 0, 0, 0),
            Time::DateLocal(c.year, c.month, c.day + 1, 0, 0, 0, 0)};
  }
  if (grouping == "week") {
    // With Sunday as 0, Sunday gives (0 + 6) % 7 = 6 days back, Monday gives 0 and Wednesday 2.
    const int back = (c.weekday + 6) % 7;  // days since Monday
    // The day can fall to zero or below: a Wednesday on the 1st gives 1 - 2 = -1, which DateLocal
    // has to carry into the month before.
    return {Time::DateLocal(c.year, c.month, c.day - back, 0, 0, 0, 0),
            Time::DateLocal(c.year, c.month, c.day - back + 7, 0, 0, 0, 0)};
  }
  // December passes month 13 for the end, which again has to roll over, here into January of the
  // next year.
  return {Time::DateLocal(c.year, c.month, 1, 0, 0, 0, 0), Time::DateLocal(c.year, c.month + 1, 1, 0, 0, 0, 0)};
}

// Turns the time bucket into sort-order keys, so that a section can be selected by the key the
// media are ordered by.
std::pair<int64_t, int64_t> gridGroupingSortOrderRange(std::string_view grouping, const Time& t) {
  auto [start, end] = gridGroupingTimeRange(grouping, t);
  return {CalculateOrder(start, 0), CalculateOrder(end, 0)};
}

// Gives the sort-order keys that bound section i, which must be a valid index into anchors. The
// grouping must be the one the anchors were built with, or the bounds would not fit the sections.
std::pair<int64_t, int64_t> gridSectionSortOrderRange(std::span<const gridSectionAnchor> anchors, size_t i,
                                                      std::string_view grouping) {
  if (!anchors[i].ts.IsZero()) return gridGroupingSortOrderRange(grouping, anchors[i].ts);
  // Media without a capture time have no bucket: every timed medium keys at or above the start of
  // the oldest timed section, and the media without one below it.
  for (size_t k = i; k-- > 0;) {
    // The walk goes back from i - 1, so the first timed anchor met is the nearest one before the
    // untimed section; the start of its bucket becomes the upper bound.
    if (!anchors[k].ts.IsZero()) {
      return {std::numeric_limits<int64_t>::min(), gridGroupingSortOrderRange(grouping, anchors[k].ts).first};
    }
  }
  // No timed section comes before this one, so there is nothing to bound it by and the whole key
  // range is used.
  return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
}

// ---- Page queries ----

Result<std::vector<db::GridEntryRow>> GridViewModel::getGridEntriesPage(const Context& ctx, const std::string& query,
                                                                        int64_t collectionID,
                                                                        const std::string& groupingText, int64_t total,
                                                                        std::span<const gridSectionAnchor> anchors,
                                                                        int64_t start, int64_t count) {
  // The requested count may run past the last entry, so the end is cut at total; a start at or
  // beyond it gives an empty page rather than an error.
  const int64_t end = std::min(start + count, total);
  if (start >= end) return std::vector<db::GridEntryRow>{};
  const gridMediaRange media = mediaRangeForVisualRange(anchors, start, end);
  // A window that covers only headers needs no query, as the anchors already hold what those rows
  // show.
  if (media.count == 0) return buildGridEntryRows(anchors, {}, media.offset, start, end);
  // total counts headers and media together, so the number of anchors is taken off to get the
  // number of media.
  auto page = getGridMediaPageForMediaRange(ctx, query, collectionID, groupingText, start, anchors, end - start,
                                            media.offset, media.count, total - static_cast<int64_t>(anchors.size()));
  if (!page) return Fail(page.error());
  return buildGridEntryRows(anchors, std::move(*page), media.offset, start, end);
}

// Reads media by offset and limit in one of two ways: a single query with a plain offset, or one
// query per section touched, each with an offset inside that section. Both return the media in
// grid order, which buildGridEntryRows depends on for its indexes.
Result<std::vector<db::Medium>> GridViewModel::getGridMediaPageForMediaRange(
    const Context& ctx, const std::string& query, int64_t collectionID, const std::string& groupingText,
    int64_t visualOffset, std::span<const gridSectionAnchor> anchors, int64_t visualLimit, int64_t mediaOffset,
    int64_t mediaLimit, int64_t totalMedia) {
  using Media = std::vector<db::Medium>;
  const db::GridContext grid{.Query = query, .CollectionID = collectionID};
  if (!supportsSectionBoundedGridQuery(query, collectionID, anchors)) {
    const slog::Attr extra[] = {slog::Int64("visual_offset", visualOffset), slog::Int64("visual_limit", visualLimit),
                                slog::Int64("media_offset", mediaOffset), slog::Int64("media_limit", mediaLimit)};
    return measureGridQuery<Media>(logger_, "GetGridMediaPage", query, collectionID, groupingText, extra,
                                   [&]() -> measuredGridQuery<Media> {
                                     auto rows = repo_->GetGridQueryMediaPage(ctx, grid, mediaOffset, mediaLimit);
                                     std::vector<slog::Attr> attrs;
                                     // The row count is logged only for a successful query; a
                                     // failed result has no rows to count.
                                     if (rows) attrs.push_back(slog::Int64("rows", static_cast<int64_t>(rows->size())));
                                     return {std::move(rows), std::move(attrs)};
                                   });
  }
  const std::vector<gridMediaSectionPage> pieces =
      gridMediaSectionPagesForMediaRange(anchors, totalMedia, mediaOffset, mediaOffset + mediaLimit);
  if (pieces.empty()) return Media{};
  const slog::Attr extra[] = {slog::Int64("media_offset", mediaOffset), slog::Int64("media_limit", mediaLimit),
                              slog::Int64("sections", static_cast<int64_t>(pieces.size()))};
  return measureGridQuery<Media>(logger_, "GetGridMediaPageBySection", query, collectionID, groupingText, extra,
                                 [&]() -> measuredGridQuery<Media> {
                                   Media out;
                                   out.reserve(static_cast<size_t>(mediaLimit));
                                   for (const gridMediaSectionPage& piece : pieces) {
                                     auto [from, to] = gridSectionSortOrderRange(anchors, piece.section, groupingText);
                                     // The offset is relative to the section, since the key range
                                     // already leaves out what comes before it. A piece starting
                                     // at medium 12 in a section that starts at 10 is read from
                                     // offset 2.
                                     Result<Media> part = repo_->GetGridQueryMediaPageInSortOrderRange(
                                         ctx, grid, from, to, piece.mediaOffset - piece.anchor.mediaOffset,
                                         piece.limit);
                                     // One failed section fails the whole page. Leaving it out
                                     // would shift the media after it to wrong indexes.
                                     if (!part) return {Fail(part.error()), {}};
                                     // The pieces are in ascending order without gaps between
                                     // them, so appending them gives one consecutive run from
                                     // mediaOffset.
                                     std::move(part->begin(), part->end(), std::back_inserter(out));
                                   }
                                   // The size is read before out is moved into the result on the
                                   // next line.
                                   std::vector<slog::Attr> attrs{slog::Int64("rows", static_cast<int64_t>(out.size()))};
                                   return {std::move(out), std::move(attrs)};
                                 });
}

// ---- Items ----

std::optional<int64_t> GridViewModel::accountID(const Context& ctx) const {
  return repo_->GetSettingInt(ctx, "accountId");
}

// Initials are given only for media of another user; a medium without an owner, one of the own
// account, or an owner that is not found gives an empty string. The lookup uses the background
// context, so cancelling a load does not cut it short.
std::string GridViewModel::ownerInitialsForMedia(std::optional<int64_t> account, const db::Medium& m) {
  if (!m.OwnerID || (account && *account == *m.OwnerID)) return "";
  auto user = repo_->FindUser(Context::Background(), *m.OwnerID);
  if (!user) return "";
  return initialsFromName(user->FirstName, user->LastName);
}

// Lays the state of a running upload over the stored one. Media without an entry in uploadStates_
// keep the icon and progress set before.
void GridViewModel::applyTransientUploadStateLocked(InViewItem& item) const {
  auto it = uploadStates_.find(item.id());
  if (it == uploadStates_.end()) return;
  item.set_icon(it->second.icon);
  item.set_uploadprogress(it->second.uploadProgress);
}

// Writes the fields shared by new and reused items, but not the thumbnail URL and loading flag,
// which the two callers set. Every field is assigned even when empty, so a reused item keeps
// nothing from its former state.
void GridViewModel::fillInViewItemLocked(InViewItem& item, int64_t index, bool selected, std::optional<int64_t> account,
                                         const db::Medium& m) {
  item.set_id(m.ID);
  item.set_index(index);
  std::string label;
  if (m.Type == 1) {
    auto md = m.GetMetaData();
    if (md && *md && (*md)->VideoMetaData) label = formatDuration((*md)->VideoMetaData->DurationInSeconds);
  }
  item.set_label(std::move(label));
  item.set_icon(statusToInViewItemIcon(m.State));
  item.set_selected(selected);
  item.set_liked(m.Liked == 1);
  item.set_hidden(m.Hidden == 1);
  item.set_trashed(m.State == db::MediaState::Trashed);
  item.set_mediatype(m.Type);
  item.set_blur(blurHidden_ && m.Hidden == 1);
  item.set_ownedbyuser(!m.OwnerID || (account && *account == *m.OwnerID));
  item.set_ownerinitials(ownerInitialsForMedia(account, m));
  item.set_sizebytes(m.LocalSize.value_or(0));
  // The reset to -1 has to come before the transient state is applied, which may then put a
  // running upload's progress in its place.
  item.set_uploadprogress(-1);
  applyTransientUploadStateLocked(item);
}

// Makes a new item. It counts as loading while it has no thumbnail URL, and that flag is what
// later makes thumbRequestsForRangeLocked look at it.
std::shared_ptr<InViewItem> GridViewModel::toInViewItem(int64_t index, std::optional<int64_t> account,
                                                        const db::Medium& m) {
  auto item = std::make_shared<InViewItem>();
  fillInViewItemLocked(*item, index, selectedItems_.contains(m.ID), account, m);
  item->set_thumbnailurl(delegate_ ? delegate_->GetMediaUrl(m.ID) : std::string());
  item->set_loading(item->thumbnailurl().empty());
  return item;
}

void GridViewModel::populateInViewItem(InViewItem& item, int64_t index, bool selected, std::optional<int64_t> account,
                                       const db::Medium& m) {
  fillInViewItemLocked(item, index, selected, account, m);
  // Without a delegate the item keeps the URL it already had, unlike a new item, which starts with
  // an empty one.
  if (delegate_) item.set_thumbnailurl(delegate_->GetMediaUrl(m.ID));
  item.set_loading(item.thumbnailurl().empty());
}

// ---- The cache ----

std::unordered_map<int64_t, std::shared_ptr<InViewItem>>& GridViewModel::lookupLocked() {
  // The index by medium id is built on first use and then kept in step by the methods that change
  // cache_. Code that replaces cache_ as a whole must reset it, or it would go on pointing at the
  // old items.
  if (!cacheByMediaID_) {
    auto& lookup = cacheByMediaID_.emplace();
    for (const auto& [index, entry] : cache_) {
      if (entry.media) lookup[entry.media->id()] = entry.media;
    }
  }
  return *cacheByMediaID_;
}

// Sets or, with nullopt, removes the entry at one index and updates the index by medium id with
// it.
void GridViewModel::putCacheEntryLocked(int64_t index, std::optional<cachedGridEntry> entry) {
  auto& lookup = lookupLocked();
  auto it = cache_.find(index);
  if (it != cache_.end() && it->second.media) {
    auto old = lookup.find(it->second.media->id());
    // The id is dropped only if it still leads to this very item. If the medium was already cached
    // anew at another index, the lookup holds that newer item and must keep it.
    if (old != lookup.end() && old->second == it->second.media) lookup.erase(old);
  }
  if (!entry) {
    if (it != cache_.end()) cache_.erase(it);
    return;
  }
  if (entry->media) lookup[entry->media->id()] = entry->media;
  if (it != cache_.end()) {
    it->second = std::move(*entry);
  } else {
    cache_.emplace(index, std::move(*entry));
  }
}

// Finds the uncached runs in [start, end) and widens them to whole pages. The result is ascending,
// without overlaps, and never reaches past total.
std::vector<missingCacheRange> GridViewModel::missingCacheRangesLocked(int64_t total, int64_t start,
                                                                       int64_t end) const {
  std::vector<missingCacheRange> out;
  if (total <= 0 || start >= end) return out;
  start = std::clamp<int64_t>(start, 0, total);
  end = std::clamp<int64_t>(end, 0, total);
  if (start >= end) return out;
  auto add = [&](int64_t s, int64_t e) {
    // The start is rounded down and the end up, then cut at total. A gap [30, 71) becomes [0,
    // 100), or [0, 90) when there are only 90 entries.
    const int64_t from = s / kPageAlign * kPageAlign;
    const int64_t to = std::min((e + kPageAlign - 1) / kPageAlign * kPageAlign, total);
    // Rounding can make neighbouring gaps overlap or touch; joining them avoids loading the same
    // page twice.
    if (!out.empty() && from <= out.back().endExclusive) {
      out.back().endExclusive = std::max(out.back().endExclusive, to);
    } else {
      out.push_back({.start = from, .endExclusive = to});
    }
  };
  // Walk the indexes beside the cached entries of the range.
  auto cached = cache_.lower_bound(start);
  int64_t runStart = -1;
  for (int64_t i = start; i < end; ++i) {
    while (cached != cache_.end() && cached->first < i) ++cached;
    const bool has = cached != cache_.end() && cached->first == i;
    if (!has) {
      if (runStart < 0) runStart = i;
    } else if (runStart >= 0) {
      add(runStart, i);
      runStart = -1;
    }
  }
  // A gap that reaches the end of the range meets no cached entry to close it, so it is closed
  // here.
  if (runStart >= 0) add(runStart, end);
  return out;
}

// Stores loaded rows and reports whether the grid now differs. Aligned pages also bring back
// entries that are already cached, so unchanged ones are skipped.
bool GridViewModel::cacheGridRowsLocked(std::vector<db::GridEntryRow>& rows, std::optional<int64_t> account) {
  bool changed = false;
  for (db::GridEntryRow& row : rows) {
    auto it = cache_.find(row.Index);
    if (row.IsHeader) {
      if (it != cache_.end() && !it->second.media && it->second.headerTs && *it->second.headerTs == row.Timestamp) {
        continue;
      }
      putCacheEntryLocked(row.Index, cachedGridEntry{.media = nullptr, .headerTs = row.Timestamp});
      changed = true;
    } else if (row.Medium) {
      // The same medium at the same index keeps its item, and with it the thumbnail and loading
      // state; making it anew would also report a change where there is none.
      if (it != cache_.end() && it->second.media && it->second.media->id() == row.Medium->ID) continue;
      putCacheEntryLocked(
          row.Index, cachedGridEntry{.media = toInViewItem(row.Index, account, *row.Medium), .headerTs = std::nullopt});
      changed = true;
    }
  }
  return changed;
}

// Drops entries far from the visible range, whose end is inclusive. For 500 to 540, indexes below
// 300 and above 740 go. Selected media stay at any distance.
void GridViewModel::evict(int64_t start, int64_t end) {
  auto& lookup = lookupLocked();
  // Returns the iterator to go on from, whether the entry was kept or erased, since an erased map
  // iterator can no longer be advanced.
  auto drop = [&](std::map<int64_t, cachedGridEntry>::iterator it) {
    if (it->second.media) {
      if (selectedItems_.contains(it->second.media->id())) return std::next(it);
      auto l = lookup.find(it->second.media->id());
      if (l != lookup.end() && l->second == it->second.media) lookup.erase(l);
    }
    return cache_.erase(it);
  };
  for (auto it = cache_.begin(); it != cache_.end() && it->first < start - kEvictDistance;) it = drop(it);
  for (auto it = cache_.upper_bound(end + kEvictDistance); it != cache_.end();) it = drop(it);
}

// Both bounds are inclusive. Items whose URL has become available are completed at once; for the
// others the ids still to be asked for are returned, so that the caller can send the requests
// after its work under the lock. The flag tells whether an item changed.
std::pair<std::vector<int64_t>, bool> GridViewModel::thumbRequestsForRangeLocked(int64_t from, int64_t to,
                                                                                 GridDelegate* delegate) {
  std::vector<int64_t> requests;
  bool changed = false;
  if (to < from || !delegate) return {requests, changed};
  const Time now = clock_->Now();
  for (auto it = cache_.lower_bound(from); it != cache_.end() && it->first <= to; ++it) {
    InViewItem* item = it->second.media.get();
    if (!item || !item->loading()) continue;
    const int64_t id = item->id();
    std::string url = delegate->GetMediaUrl(id);
    if (!url.empty()) {
      item->set_thumbnailurl(std::move(url));
      item->set_loading(false);
      // Forgetting the request time means that a later request for this medium is not held back by
      // the interval.
      thumbRequests_.erase(id);
      changed = true;
      continue;
    }
    auto last = thumbRequests_.find(id);
    if (last != thumbRequests_.end() && now.Sub(last->second) < kThumbRequestInterval) continue;
    // The time is noted before the request is sent, so another pass over the same range in the
    // meantime does not ask again.
    thumbRequests_[id] = now;
    requests.push_back(id);
  }
  return {requests, changed};
}

// ---- Loads ----

void GridViewModel::SetInViewWithContext(const Context& ctx, int64_t start, int64_t end) {
  // Each round copies the state under the lock, queries without it, then locks again and applies
  // the rows only if they still fit. A further round runs only when the structure changed during
  // the queries.
  for (;;) {
    if (ctx.Done()) return;
    const std::optional<int64_t> account = accountID(ctx);

    Lock lock(*vm_);
    cancelInViewLoadLocked();
    auto [loadCtx, cancel] = WithCancel(ctx);
    inViewLoadCancel_ = cancel;
    visibleRange_ = {.start = start, .end = end};
    const std::string previewLabel = scrollbarPreviewLabel_;
    const int64_t previewIndex = scrollbarPreviewIndex_;
    syncScrollbarToVisibleStartLocked(start);
    const bool previewChanged = previewLabel != scrollbarPreviewLabel_ || previewIndex != scrollbarPreviewIndex_;
    // Taken after the previous load is cancelled, so it marks this load; if inViewLoadSeq_ differs
    // later, another load has taken over and these rows are discarded.
    const int64_t token = inViewLoadSeq_;
    const int64_t structure = structureSeq_;
    const db::GridContext grid = gridContext_;
    const int64_t total = totalCount_;
    const std::string groupingText = gridGroupingText(grouping_);
    const std::vector<gridSectionAnchor> anchors = sectionAnchors_;
    std::vector<missingCacheRange> ranges;
    if (total > 0) {
      const int64_t wantStart = std::min(std::max<int64_t>(start - kWindowBefore, 0), total);
      // The visible end is inclusive, hence the + 1. For 100 to 140 out of 1000 entries the wanted
      // range is [80, 161), which with an empty cache is loaded as [50, 200).
      const int64_t wantEnd = std::max(wantStart, std::min(std::max<int64_t>(end + kWindowAfter + 1, 0), total));
      ranges = missingCacheRangesLocked(total, wantStart, wantEnd);
    }
    // The queries work on the copies made above, so the lock is not held while the database is
    // read.
    lock.unlock();

    std::vector<std::vector<db::GridEntryRow>> pages;
    pages.reserve(ranges.size());
    for (const missingCacheRange& r : ranges) {
      auto page = getGridEntriesPage(loadCtx, grid.Query, grid.CollectionID, groupingText, total, anchors, r.start,
                                     r.endExclusive - r.start);
      if (!page) {
        // A cancelled load stops without touching the cache; other errors skip just this page, so
        // the rest can still be shown.
        if (Is(page.error(), ErrorKind::Cancelled) || Is(page.error(), ErrorKind::DeadlineExceeded) || loadCtx.Done()) {
          return;
        }
        continue;  // logged by the measured query; stays missing for the next report
      }
      pages.push_back(std::move(*page));
    }

    lock.lock();
    if (token != inViewLoadSeq_ || loadCtx.Done() || ctx.Done()) return;
    if (structure != structureSeq_) continue;  // a new structure came meanwhile: load against it
    inViewLoadCancel_.reset();
    bool changed = previewChanged;
    // The call stands on the left of the || on purpose: the other way round, once changed is true,
    // the remaining pages would not be cached.
    for (auto& page : pages) changed = cacheGridRowsLocked(page, account) || changed;
    evict(start, end);
    std::vector<int64_t> requests;
    // The local shared pointer keeps the delegate alive for the requests sent after the lock is
    // released, even if delegate_ is replaced meanwhile.
    const std::shared_ptr<GridDelegate> delegate = delegate_;
    if (delegate) {
      bool ready = false;
      std::tie(requests, ready) =
          thumbRequestsForRangeLocked(std::max<int64_t>(start, 0), std::min(total - 1, end), delegate.get());
      changed = changed || ready;
    }
    if (changed) {
      notifyLocked(lock);
    } else {
      // Nothing changed, so the lock is released without a notification.
      lock.unlock();
    }
    cancel();  // the load is over; its context is no longer needed
    for (int64_t id : requests) delegate->RequestCache(id);
    runAfterInitialGridLoad();
    return;
  }
}

// Rebuilds structure and cache around a visible range with inclusive bounds, while items the grid
// already holds stay the same objects. If loading fails or is cancelled, the present structure and
// cache are left as they are.
void GridViewModel::reloadRangePreservingItemsWithContext(const Context& ctx, int64_t start, int64_t end) {
  if (ctx.Done()) return;
  Lock lock(*vm_);
  cancelInViewLoadLocked();
  const db::GridContext grid = gridContext_;
  const std::string groupingText = repo_->GetGridGrouping(ctx);
  std::optional<int64_t> anchorMedia;
  // Remembers the medium at the top of the view so that it can be found again after the reload. A
  // header or an uncached entry there leaves no anchor, and then no scroll is requested.
  if (auto it = cache_.find(start); it != cache_.end() && it->second.media) anchorMedia = it->second.media->id();
  lock.unlock();

  const std::optional<int64_t> account = accountID(ctx);
  auto structure = loadGridStructure(ctx, grid.Query, grid.CollectionID, groupingText);
  if (!structure || ctx.Done()) return;
  const int64_t total = structure->total;
  std::vector<db::GridEntryRow> rows;
  if (total > 0) {
    end = std::min(end, total - 1);
    // The list has shrunk to before the old start, so the view falls back to the top: 100 to 140
    // with 30 entries left becomes 0 to 29.
    if (end < start) start = 0;
    const int64_t from = std::max<int64_t>(start - kWindowBefore, 0);
    // Both ends are inclusive here, hence the + 1: for 100 to 140 of 1000, from is 80, the last
    // index 160 and the count 81.
    const int64_t count = std::min(end + kWindowAfter, total - 1) - from + 1;
    auto page =
        getGridEntriesPage(ctx, grid.Query, grid.CollectionID, groupingText, total, structure->anchors, from, count);
    if (!page || ctx.Done()) return;
    rows = std::move(*page);
  }

  lock.lock();
  if (ctx.Done()) return;
  // The new cache: the items the grid holds for these media are rewritten in place (so that a host
  // keeps their identity), the others made anew. Items are made under the lock, as every item is.
  auto& lookup = lookupLocked();
  // Built beside the old cache, because the lookup still has to find the items held there while
  // the new entries are made.
  std::map<int64_t, cachedGridEntry> fresh;
  std::optional<int64_t> found;
  for (db::GridEntryRow& row : rows) {
    if (row.IsHeader) {
      fresh.emplace(row.Index, cachedGridEntry{.media = nullptr, .headerTs = row.Timestamp});
      continue;
    }
    if (!row.Medium) continue;
    const int64_t id = row.Medium->ID;
    if (anchorMedia && id == *anchorMedia) found = row.Index;
    std::shared_ptr<InViewItem> item;
    if (auto kept = lookup.find(id); kept != lookup.end()) {
      item = kept->second;
      populateInViewItem(*item, row.Index, selectedItems_.contains(id), account, *row.Medium);
    } else {
      item = toInViewItem(row.Index, account, *row.Medium);
    }
    fresh.emplace(row.Index, cachedGridEntry{.media = std::move(item), .headerTs = std::nullopt});
  }

  grouping_ = gridGroupingFromText(groupingText);
  totalCount_ = total;
  sectionAnchors_ = std::move(structure->anchors);
  // A visible-range load that copied the former structure sees the new number when it locks again,
  // and starts over instead of caching rows at outdated indexes.
  ++structureSeq_;
  resetScrollbarStateLocked();
  int64_t newStart = start, newEnd = end;
  // The top medium has moved, so the range moves by the same distance. If it went from 100 to 103,
  // a view of 100 to 140 becomes 103 to 143 and a scroll to 103 is left pending.
  if (found && *found != start) {
    newStart = *found;
    newEnd = end + (*found - start);
    pendingScrollIndex_ = newStart;
    pendingScrollAnchor_ = PENDING_SCROLL_ANCHOR_TOP;
    ++pendingScrollSeq_;
  }
  visibleRange_ = {.start = newStart, .end = newEnd};
  cache_ = std::move(fresh);
  // Must follow the replacement of cache_, since the call below rebuilds the lookup from it. The
  // reference taken earlier is invalid from here on.
  cacheByMediaID_.reset();
  lookupLocked();
  syncScrollbarToVisibleStartLocked(newStart);
  std::vector<int64_t> requests;
  const std::shared_ptr<GridDelegate> delegate = delegate_;
  // Only the ids are needed; whether an item became ready does not matter, as the notification
  // below is sent in any case.
  if (delegate) requests = thumbRequestsForRangeLocked(newStart, newEnd, delegate.get()).first;
  notifyLocked(lock);
  for (int64_t id : requests) delegate->RequestCache(id);
}

}  // namespace orvanta::viewmodels
