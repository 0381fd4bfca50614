/*
 * Answers the fake's paged change listings and stamps the change times they are ordered by. A
 * listing handler picks the records that concern the calling account, turns them into JSON entries
 * with a change time and a key, and hands them to PageReply, which sorts them, skips to the cursor
 * and cuts the page. Paging works because Tick hands out strictly rising times, so a record
 * stamped again moves behind the cursors already given out. AnonymousUploads stands apart and
 * answers its whole list at once. The handlers read the state and leave it unchanged.
 */
#include "fake_sync.h"

#include <algorithm>
#include <charconv>
#include <tuple>

#include <fmt/format.h>

#include "fake_records.h"

namespace orvanta::fake {

// Strictly increasing even when the clock stands still or steps back: if the last stamp is
// 10.000005 s and the clock reads 10.000002 s, the result is 10.000006 s. Two changes therefore
// never share a stamp.
Time SyncArea::Tick() {
  Time now = Time::Now().UTC();
  last_ = now.After(last_) ? now : last_.Add(std::chrono::microseconds(1));
  return last_;
}

namespace {

// One record of a listing with its position: change time, then a key unique in the listing.
struct Entry {
  Time u;
  std::string key;
  Json record;
};

// Zero padding makes text order equal number order for ids that are not negative; unpadded, "10"
// would sort before "9". Key(7001) gives "00000000000000007001-00000000000000000000", and two ids
// make one key for records identified by a pair.
std::string Key(int64_t a, int64_t b = 0) { return fmt::format("{:020}-{:020}", a, b); }

// Base64 of "nanos|key", padded so that it always ends in "==".
std::string EncodeCursor(const Entry& e) {
  // The filler bars bring the length to one more than a multiple of three, which Base64 closes
  // with "==". With a 41-character key, 19 digits of nanoseconds make 61 characters and need no
  // filler; 18 digits make 60 and get one bar.
  std::string text = fmt::format("{}|{}", e.u.UnixNano(), e.key);
  while (text.size() % 3 != 1) text += '|';
  return Base64(text);
}

// Splits at the first bar and drops the trailing ones, which can only be filler because keys
// consist of digits and a hyphen. The part before the bar must be a number in full: "12x|..." and
// a text starting with the bar both yield nullopt.
std::optional<std::pair<int64_t, std::string>> DecodeCursor(std::string_view cursor) {
  auto text = FromBase64(cursor);
  if (!text) return std::nullopt;
  size_t bar = text->find('|');
  if (bar == std::string::npos) return std::nullopt;
  int64_t nanos = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + bar, nanos);
  if (ec != std::errc() || end != text->data() + bar) return std::nullopt;
  std::string key = text->substr(bar + 1);
  while (!key.empty() && key.back() == '|') key.pop_back();
  return std::pair{nanos, key};
}

Time Later(const Time& a, const Time& b) { return a.After(b) ? a : b; }

// One page of entries after the request's cursor.
Reply PageReply(Call& c, std::vector<Entry> entries, bool sorted) {
  const auto& req = c.request;
  // With sorted false the two sort parameters are ignored, whatever they hold; otherwise only the
  // order that the sort below produces is accepted.
  if (sorted) {
    if (req.has_param("sortField") && req.get_param_value("sortField") != "updatedAt") {
      return ErrorReply(400, "unsupported sort field");
    }
    if (req.has_param("sortDirection") && req.get_param_value("sortDirection") != "asc") {
      return ErrorReply(400, "unsupported sort direction");
    }
  }
  int64_t count = 0;
  if (req.has_param("count")) {
    const std::string& text = req.get_param_value("count");
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    // A count that is present but empty, has trailing characters or overflows is refused. Zero and
    // negative counts parse and then leave the page size as the limit.
    if (ec != std::errc() || end != text.data() + text.size()) return ErrorReply(400, "invalid count");
  }
  size_t limit = static_cast<size_t>(std::max(1, c.state.sync.pageSize));
  if (count > 0) limit = std::min(limit, static_cast<size_t>(count));

  std::string cursor = req.get_param_value("cursor");
  // Without a cursor the search starts from the lowest possible position, so the page begins at
  // the oldest entry.
  std::pair<int64_t, std::string> after{INT64_MIN, ""};
  if (!cursor.empty()) {
    auto pos = DecodeCursor(cursor);
    if (!pos) return ErrorReply(400, "invalid cursor");
    after = *pos;
  }

  auto position = [](const Entry& e) { return std::pair{e.u.UnixNano(), e.key}; };
  std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) { return position(a) < position(b); });
  // The comparison is strict, so the entry the cursor was made from is not sent twice. The key
  // breaks ties: entries with equal times are still ordered, and a page may end between them
  // without losing one.
  auto first = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return position(e) > after; });
  size_t left = static_cast<size_t>(entries.end() - first);
  size_t n = std::min(limit, left);

  Json result = Json::array();
  // Only the record is moved out; the entry's time and key stay intact and are read again for
  // nextCursor below. With a limit of 2 and five entries the pages hold 2, 2 and 1, and hasNext
  // turns false on the third, where left equals n.
  for (auto it = first; it != first + static_cast<ptrdiff_t>(n); ++it) result.push_back(std::move(it->record));
  return JsonReply(Json{{"nextCursor", n > 0 ? EncodeCursor(*(first + static_cast<ptrdiff_t>(n) - 1)) : cursor},
                        {"hasNext", left > n},
                        // An empty page carries null, as the service writes an empty list.
                        {"result", n > 0 ? result : Json(nullptr)},
                        {"queryTime", TimeJson(Time::Now().UTC())}});
}

Reply SyncMedia(Call& c) {
  std::vector<Entry> entries;
  for (const auto& [id, m] : c.state.media.media) {
    // Media with status 0 is left out altogether; any other status is listed.
    if (m.owner != c.account->id || m.status == 0) continue;
    Json record = MediaJson(m);
    record["k"] = Base64(m.cryKey);
    entries.push_back({m.updatedAt, Key(id), std::move(record)});
  }
  return PageReply(c, std::move(entries), true);
}

Reply SyncCollection(Call& c) {
  std::vector<Entry> entries;
  for (const auto& [id, col] : c.state.collections.collections) {
    // The status is not consulted here, so a collection is listed whatever it is.
    if (col.owner == c.account->id) entries.push_back({col.updatedAt, Key(id), CollectionJson(col)});
  }
  return PageReply(c, std::move(entries), true);
}

Reply SyncCollectionMedia(Call& c) {
  auto& area = c.state.collections;
  std::vector<Entry> entries;
  for (const auto& m : area.memberships) {
    auto col = area.collections.find(m.collectionId);
    if (col == area.collections.end() || col->second.owner != c.account->id) continue;
    // One item can sit in several collections, so the key needs both ids to stay unique. Ownership
    // is decided by the collection, not by the media.
    entries.push_back({m.updatedAt, Key(m.collectionId, m.mediaId),
                       Json{{"i", IdJson(m.mediaId)},
                            {"c", IdJson(m.collectionId)},
                            {"u", TimeJson(m.updatedAt)},
                            {"s", m.status},
                            {"v", m.version}}});
  }
  return PageReply(c, std::move(entries), true);
}

// Calls fn(receipt, share, collection) for each share the account received.
template <class F>
void ForEachReceived(Call& c, F&& fn) {
  // Receipts whose share or collection no longer exists are skipped. Statuses are left to the
  // callers, because one listing reports ended shares and the other drops them.
  auto& area = c.state.collections;
  for (const auto& r : area.receipts) {
    if (r.account != c.account->id) continue;
    auto share = area.shares.find(r.shareId);
    if (share == area.shares.end()) continue;
    auto col = area.collections.find(share->second.collectionId);
    if (col == area.collections.end()) continue;
    fn(r, share->second, col->second);
  }
}

Reply SyncReceivedShares(Call& c) {
  std::vector<Entry> entries;
  ForEachReceived(c, [&](const FakeReceipt& r, const FakeShare& s, const FakeCollection& col) {
    bool gone = r.status != 0 || s.status != 0 || col.status != 0;
    // The record is built from three sources, so it takes the latest of their times: receipt at 5,
    // share at 9 and collection at 7 give 9. A change to any one of them then carries the record
    // past a client's cursor.
    Time u = Later(Later(r.updatedAt, s.updatedAt), col.updatedAt);
    entries.push_back({u, Key(s.id),
                       Json{{"i", IdJson(s.id)},
                            {"u", TimeJson(u)},
                            {"s", gone ? 1 : 0},
                            {"v", col.version},
                            {"ci", IdJson(col.id)},
                            {"n", Base64(col.cryName)},
                            {"k", Base64(r.cryKey)},
                            {"cover", col.cover ? Json(IdJson(*col.cover)) : Json(nullptr)},
                            {"p", s.permission},
                            {"adhoc", col.adhoc},
                            {"by", UserJson(c.state, s.owner)},
                            {"vu", OptionalTimeJson(s.validUntil)},
                            {"cv", col.version}}});
  });
  return PageReply(c, std::move(entries), true);
}

Reply SyncReceivedShareMedia(Call& c) {
  std::vector<Entry> entries;
  ForEachReceived(c, [&](const FakeReceipt& r, const FakeShare& s, const FakeCollection& col) {
    // An ended receipt or share contributes no media here, whereas SyncReceivedShares still lists
    // it with "s" set to 1.
    if (r.status != 0 || s.status != 0) return;
    for (const auto& m : c.state.collections.memberships) {
      if (m.collectionId != col.id) continue;
      auto media = c.state.media.media.find(m.mediaId);
      if (media == c.state.media.media.end() || media->second.status == 0) continue;
      Json record = MediaJson(media->second);
      // The key comes from the membership, not from the media record, whose own key is sealed for
      // the owner.
      record["k"] = Base64(m.cryKey);
      record["ci"] = IdJson(col.id);
      record["cms"] = m.status;
      record["by"] = UserJson(c.state, m.addedBy);
      entries.push_back({Later(m.updatedAt, media->second.updatedAt), Key(col.id, m.mediaId), std::move(record)});
    }
  });
  return PageReply(c, std::move(entries), true);
}

Reply SyncSearchLabels(Call& c) {
  std::vector<Entry> entries;
  for (const auto& [id, l] : c.state.labels.labels) {
    if (l.owner == c.account->id) entries.push_back({l.updatedAt, Key(id), SearchLabelJson(l)});
  }
  // This listing passes false, so sort parameters are not checked.
  return PageReply(c, std::move(entries), false);
}

Reply AnonymousUploads(Call& c) {
  auto& area = c.state.collections;
  Json result = Json::array();
  for (const auto& m : area.memberships) {
    auto media = c.state.media.media.find(m.mediaId);
    auto col = area.collections.find(m.collectionId);
    if (m.status != 0 || media == c.state.media.media.end() || col == area.collections.end()) continue;
    const FakeMedia& fm = media->second;
    // An empty media key is what marks an anonymous upload; once the media holds a key of its own
    // it leaves this list. The reply carries the membership's key and the collection's key, from
    // which the owner can reach the media key. Media in two collections appears once for each
    // membership.
    if (fm.owner != c.account->id || fm.status != 1 || !fm.cryKey.empty()) continue;
    result.push_back(Json{{"i", IdJson(fm.id)},
                          {"k", Base64(m.cryKey)},
                          {"ci", IdJson(col->first)},
                          {"ck", Base64(col->second.cryKey)}});
  }
  return JsonReply(Json{{"nextCursor", ""}, {"hasNext", false}, {"result", result},
                        {"queryTime", TimeJson(Time::Now().UTC())}});
}

}  // namespace

// Every handler dereferences the call's account without a check, so each route has to be
// registered through Authed.
void AddSyncRoutes(Router& r) {
  r.Authed("GET", "/api/v1/sync/media", SyncMedia);
  r.Authed("GET", "/api/v1/sync/media/anonymous-uploads", AnonymousUploads);
  r.Authed("GET", "/api/v1/sync/collection", SyncCollection);
  r.Authed("GET", "/api/v1/sync/collection/media", SyncCollectionMedia);
  r.Authed("GET", "/api/v1/sync/share/received", SyncReceivedShares);
  r.Authed("GET", "/api/v1/sync/share/media", SyncReceivedShareMedia);
  r.Authed("GET", "/api/v1/sync/search-label", SyncSearchLabels);
}

}  // namespace orvanta::fake
