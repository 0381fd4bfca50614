// The in-memory state of the fake service, one member per area. An area keeps its records and
// the small operations its routes and the tests share; its routes live in fake_<area>.cpp.
#pragma once

#include "fake_account.h"
#include "fake_collection.h"
#include "fake_crash.h"
#include "fake_downloads.h"
#include "fake_geodata.h"
#include "fake_media.h"
#include "fake_sync.h"

namespace orvanta::fake {

struct FakeState {
  AccountArea accounts;
  CrashArea crashes;
  MediaArea media;
  StorageArea storage;
  CollectionArea collections;
  SearchLabelArea labels;
  SyncArea sync;
  GeodataArea geodata;
  DownloadsArea downloads;

  // Removes what the service keeps for one account besides the account itself (the reset
  // endpoint). Every area with per-account records clears them here.
  void ResetAccountData(int64_t accountId);
};

}  // namespace orvanta::fake
