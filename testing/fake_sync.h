// The sync listings of the fake service and the clock that stamps every change.
//
// Routes (fake_sync.cpp), all with a session: GET /api/v1/sync/media, /sync/collection,
// /sync/collection/media, /sync/share/received, /sync/share/media and /sync/search-label with
// the query cursor, count (and sortField=updatedAt, sortDirection=asc where sent; other values
// answer 400), and GET /api/v1/sync/media/anonymous-uploads without paging.
//
// A page holds the records changed after the cursor's position, oldest change first, at most
// min(count, pageSize) of them. The cursor is opaque Base64 text ending in "=" padding, so it
// only survives a query when it is percent-encoded; an unreadable one answers 400. A page after
// the last record is empty, hasNext false and nextCursor the cursor it was asked with.
#pragma once

#include "utils/time.h"

namespace orvanta::fake {

struct SyncArea {
  // The largest page the listings answer, whatever count asks for; tests set it low to page
  // through a few records.
  int pageSize = 2000;

  // A change time later than every one handed out before (at least the current time).
  Time Tick();

 private:
  Time last_;
};

}  // namespace orvanta::fake
