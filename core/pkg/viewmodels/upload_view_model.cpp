/*
 * Tracks the media of an upload batch in a map keyed by id and turns them into snapshot messages
 * for observers. Operations change the map and the counters under the lock of `vm_`; through
 * `ChangeScope` each of them ends in one notification, while byte progress decides for itself
 * whether to notify. A notification or a read calls `render`, which drops expired items, sorts the
 * rest, and clamps the counters. Shown sizes are formatted when byte counts change, so rendering
 * only copies them.
 */
#include "viewmodels/upload_view_model.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "db/models.h"
#include "utils/human.h"
#include "utils/text.h"

namespace orvanta::viewmodels {
namespace {

// The item states are the media states' numbers, except FAILED, which no medium is stored with.
static_assert(UPLOAD_ITEM_STATE_UNSPECIFIED == std::to_underlying(db::MediaState::Unset));
static_assert(UPLOAD_ITEM_STATE_PENDING == std::to_underlying(db::MediaState::Queued));
static_assert(UPLOAD_ITEM_STATE_PROCESSING == std::to_underlying(db::MediaState::Processing));
static_assert(UPLOAD_ITEM_STATE_UPLOADING == std::to_underlying(db::MediaState::Uploading));
static_assert(UPLOAD_ITEM_STATE_INDEXING == std::to_underlying(db::MediaState::Confirming));
static_assert(UPLOAD_ITEM_STATE_DONE == std::to_underlying(db::MediaState::Uploaded));

// Measured from `FinishedAt` and compared strictly in `render`: an item done at 10.000 s is still
// listed at 12.000 s and gone at 12.001 s.
constexpr Duration kSuccessDisplayDuration = std::chrono::seconds(2);
constexpr Duration kProgressUpdateInterval = std::chrono::milliseconds(250);

// Takes the raw 64-bit number because callers may pass any value; `render` casts to the enum only
// after this check and shows other numbers as UNSPECIFIED.
bool knownState(int64_t state) {
  switch (state) {
    case UPLOAD_ITEM_STATE_FAILED:
    case UPLOAD_ITEM_STATE_PENDING:
    case UPLOAD_ITEM_STATE_PROCESSING:
    case UPLOAD_ITEM_STATE_UPLOADING:
    case UPLOAD_ITEM_STATE_INDEXING:
    case UPLOAD_ITEM_STATE_DONE:
      return true;
    default:
      return false;
  }
}

// Display rank: items being worked on first, failed ones last.
int rank(UploadItemState state) {
  switch (state) {
    case UPLOAD_ITEM_STATE_PROCESSING:
      return 0;
    case UPLOAD_ITEM_STATE_UPLOADING:
      return 1;
    case UPLOAD_ITEM_STATE_INDEXING:
      return 2;
    case UPLOAD_ITEM_STATE_DONE:
      return 4;
    case UPLOAD_ITEM_STATE_FAILED:
      return 5;
    default:
      return 3;  // PENDING and anything else
  }
}

// part × 100 / whole in integer division, for 0 <= part and 0 < whole, at most 100.
int64_t hundredths(int64_t part, int64_t whole) {
  // The product is formed in 128 bits because a large byte count times 100 can exceed 64 bits.
  // Division rounds down: 1536 of 10240 gives 153600 / 10240 = 15.
  const auto p = static_cast<__int128>(part) * 100 / whole;
  return static_cast<int64_t>(std::min<__int128>(p, 100));
}

}  // namespace

// The render callback captures `this`, which stays valid because the class cannot be copied or
// moved. `vm_` is declared last, so the fields that `render` reads exist before it and are
// destroyed after it.
UploadViewModel::UploadViewModel(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      vm_(newViewModel([this] { return render(); })) {}

std::shared_ptr<UploadViewModel> NewUploadViewModel(std::shared_ptr<const Clock> clock) {
  return std::make_shared<UploadViewModel>(std::move(clock));
}

int32_t UploadViewModel::percent(const uploadItem& item) {
  // The state decides before the byte counts do, so a finished item whose total was never reported
  // shows 100 rather than 0.
  if (item.State == UPLOAD_ITEM_STATE_DONE) return 100;
  if (item.TotalBytes <= 0) return 0;
  return static_cast<int32_t>(hundredths(std::max<int64_t>(item.UploadedBytes, 0), item.TotalBytes));
}

// Must follow each change of the byte counts. Both texts are empty while nothing is known; once a
// total is known, zero uploaded bytes are formatted too, so 0 of 10240 shows "0 B".
void UploadViewModel::formatSizes(uploadItem& item) {
  item.uploadedHuman =
      item.UploadedBytes <= 0 && item.TotalBytes <= 0 ? std::string() : FormatBytes(item.UploadedBytes);
  item.totalHuman = item.TotalBytes <= 0 ? std::string() : FormatBytes(item.TotalBytes);
}

void UploadViewModel::SetTotalItems(int64_t n) {
  ChangeScope change(*vm_);
  totalItems_ = n;
  processedItems_ = 0;
  calledFinish_ = false;
  items_.clear();
}

void UploadViewModel::SetRunning(bool running) {
  ChangeScope change(*vm_);
  running_ = running;
}

void UploadViewModel::AddItem(int64_t id, int64_t type, int64_t state, std::string_view name,
                              std::string_view localReference, int64_t size) {
  // The item is built and its texts repaired before the lock is taken, which keeps that work out
  // of the locked section. Protobuf string fields need valid UTF-8.
  uploadItem item;
  item.Id = id;
  item.Type = type;
  item.State = state;
  item.Name = ToValidUTF8(name);
  item.LocalReference = ToValidUTF8(localReference);
  item.Size = size;
  formatSizes(item);
  ChangeScope change(*vm_);
  items_.insert_or_assign(id, std::move(item));
}

void UploadViewModel::SetItemState(int64_t id, int64_t state) {
  ChangeScope change(*vm_);
  auto it = items_.find(id);
  if (it == items_.end()) return;
  // Cleared even when the state stays the same, so a plain DONE after `SetItemAlreadyUploaded`
  // removes the mark.
  it->second.AlreadyUploaded = false;
  changeState(it, state);
}

void UploadViewModel::SetItemAlreadyUploaded(int64_t id) {
  ChangeScope change(*vm_);
  auto it = items_.find(id);
  if (it == items_.end()) return;
  // Set before `changeState`, which returns early for an item that is DONE already; the mark is
  // applied in that case as well.
  it->second.AlreadyUploaded = true;
  changeState(it, UPLOAD_ITEM_STATE_DONE);
}

void UploadViewModel::changeState(std::map<int64_t, uploadItem>::iterator it, int64_t state) {
  uploadItem& item = it->second;
  const int64_t old = item.State;
  item.State = state;
  item.ErrorMessage.clear();
  if (state == UPLOAD_ITEM_STATE_DONE) {
    // A repeated DONE must neither count again nor renew `FinishedAt`, which would keep the item
    // listed longer.
    if (old == UPLOAD_ITEM_STATE_DONE) return;
    if (item.TotalBytes > 0) {
      item.UploadedBytes = item.TotalBytes;
      formatSizes(item);
    }
    item.FinishedAt = clock_->Now();
    ++processedItems_;
  } else if (state == UPLOAD_ITEM_STATE_PENDING) {
    ++processedItems_;
    // Erasing invalidates both `it` and `item`, so this has to stay the last use of either, here
    // and in the callers.
    items_.erase(it);
  }
}

void UploadViewModel::SetItemProgress(int64_t id, int64_t uploadedBytes, int64_t totalBytes) {
  const int64_t total = std::max<int64_t>(totalBytes, 0);
  int64_t uploaded = std::max<int64_t>(uploadedBytes, 0);
  if (total > 0) uploaded = std::min(uploaded, total);

  // A plain lock instead of `ChangeScope`, because that would notify on every exit, including the
  // silent ones below.
  std::unique_lock lock(*vm_);
  auto it = items_.find(id);
  if (it == items_.end()) return;
  uploadItem& item = it->second;

  const int32_t oldPercent = percent(item);
  // The old texts are moved out for the comparison; `formatSizes` assigns both again before
  // anything reads them.
  const std::string oldUploadedHuman = std::move(item.uploadedHuman);
  const std::string oldTotalHuman = std::move(item.totalHuman);
  const int64_t oldUploaded = item.UploadedBytes;
  const int64_t oldTotal = item.TotalBytes;
  item.UploadedBytes = uploaded;
  item.TotalBytes = total;
  formatSizes(item);
  if (percent(item) == oldPercent && item.uploadedHuman == oldUploadedHuman && item.totalHuman == oldTotalHuman) {
    return;  // nothing shown changed; the counts appear in the next render
  }

  const Time now = clock_->Now();
  // Decides whether a visible change may go out now. After a report at 0 ms, ordinary ones at 100
  // and 200 ms stay silent and one at 260 ms passes. A silent report leaves `LastProgressAt`
  // alone, so a steady stream of reports cannot postpone the next notification.
  const bool allowed = total != oldTotal || uploaded < oldUploaded || (oldUploaded == 0 && uploaded > 0) ||
                       (total > 0 && uploaded >= total) || !item.LastProgressAt ||
                       now.Sub(*item.LastProgressAt) >= kProgressUpdateInterval;
  if (!allowed) return;
  item.LastProgressAt = now;
  // Gives up ownership without unlocking: `notifyChange` expects the mutex held and releases it
  // itself. Unlocking here as well would release it twice.
  lock.release();
  vm_->notifyChange();
}

void UploadViewModel::SetItemError(int64_t id, std::string_view message) {
  std::string text = ToValidUTF8(message);
  ChangeScope change(*vm_);
  auto it = items_.find(id);
  if (it == items_.end()) return;
  uploadItem& item = it->second;
  // Tests the old state, so it must run before the state is overwritten below.
  if (item.State != UPLOAD_ITEM_STATE_DONE && item.State != UPLOAD_ITEM_STATE_FAILED) ++processedItems_;
  item.State = UPLOAD_ITEM_STATE_FAILED;
  item.ErrorMessage = std::move(text);
}

void UploadViewModel::RemoveItem(int64_t id) {
  ChangeScope change(*vm_);
  items_.erase(id);
}

void UploadViewModel::SetFinished() {
  ChangeScope change(*vm_);
  calledFinish_ = true;
  std::erase_if(items_, [](const auto& entry) { return entry.second.State != UPLOAD_ITEM_STATE_FAILED; });
  // Overrides whatever was counted, so the batch ends at 100 percent even if some items never
  // reported a result; with a total of 0 progress stays 0.
  processedItems_ = totalItems_;
}

Result<std::string> UploadViewModel::GetSnapshotBytes() {
  // `Render` takes and releases the lock itself, so it must not be held here. Encoding then works
  // on a finished message without blocking other operations.
  const State state = vm_->Render();
  std::string bytes;
  if (!state->SerializeToString(&bytes)) return Fail(Error("failed to encode the upload snapshot"));
  return bytes;
}

UploadViewModel::State UploadViewModel::render() {
  const Time now = clock_->Now();
  // Expired items go first, because the pointers collected next point into the map and must stay
  // valid until the message is filled. The counters are untouched, so a dropped item remains
  // counted.
  std::erase_if(items_, [&](const auto& entry) {
    const auto& finishedAt = entry.second.FinishedAt;
    return finishedAt && now.After(finishedAt->Add(kSuccessDisplayDuration));
  });

  std::vector<const uploadItem*> order;
  order.reserve(items_.size());
  for (const auto& entry : items_) order.push_back(&entry.second);
  const auto shownState = [](const uploadItem& item) {
    return knownState(item.State) ? static_cast<UploadItemState>(item.State) : UPLOAD_ITEM_STATE_UNSPECIFIED;
  };
  // Ids are unique, so the order is total.
  std::sort(order.begin(), order.end(), [&](const uploadItem* a, const uploadItem* b) {
    const int ra = rank(shownState(*a)), rb = rank(shownState(*b));
    return ra != rb ? ra < rb : a->Id < b->Id;
  });

  auto state = std::make_shared<UploadViewModelSnapshot>();
  state->mutable_items()->Reserve(static_cast<int>(order.size()));
  for (const uploadItem* item : order) {
    UploadItem* out = state->add_items();
    out->set_id(item->Id);
    out->set_type(static_cast<int32_t>(item->Type));
    out->set_state(shownState(*item));
    out->set_name(item->Name);
    out->set_local_reference(item->LocalReference);
    out->set_size(item->Size);
    out->set_error_message(item->ErrorMessage);
    out->set_finished_at(item->FinishedAt ? item->FinishedAt->UnixMilli() : 0);
    out->set_uploaded_bytes(item->UploadedBytes);
    out->set_total_bytes(item->TotalBytes);
    out->set_progress(percent(*item));
    out->set_uploaded_bytes_human(item->uploadedHuman);
    out->set_total_bytes_human(item->totalHuman);
    out->set_already_uploaded(item->AlreadyUploaded);
  }

  // Only the local copy is clamped. With 3 processed of 2, it shows 2 finished, 0 pending and 100
  // percent; a negative total skips the upper clamp and gives 0 pending and 0 percent.
  int64_t done = std::max<int64_t>(processedItems_, 0);
  if (totalItems_ >= 0 && done > totalItems_) done = totalItems_;
  state->set_finished_items(static_cast<int32_t>(done));
  state->set_total_items(static_cast<int32_t>(totalItems_));
  state->set_pending_items(static_cast<int32_t>(totalItems_ > done ? totalItems_ - done : 0));
  int64_t progress = 0;
  if (totalItems_ > 0) progress = done == totalItems_ ? 100 : hundredths(done, totalItems_);
  state->set_progress(static_cast<int32_t>(progress));
  state->set_finished(calledFinish_);
  state->set_running(running_);
  return state;
}

}  // namespace orvanta::viewmodels
