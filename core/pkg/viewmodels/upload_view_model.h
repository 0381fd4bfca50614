// The media of the current upload batch with their states, byte progress and errors, and the
// batch's counters; rendered as `UploadViewModelSnapshot`. It handles no events.
//
// Item states are the values of `UploadItemState`, which have the numbers of the media states
// (db::MediaState): PENDING Queued, PROCESSING Processing, UPLOADING Uploading, INDEXING
// Confirming, DONE Uploaded; FAILED (-10) is the upload's own.
//
// - A batch starts with SetTotalItems (list and counters emptied) and ends with SetFinished,
//   after which only FAILED items stay listed.
// - An item that becomes DONE counts as processed once, shows 100 percent, and leaves the list
//   at the first render strictly later than two seconds after it became DONE: expired items are
//   dropped by the render itself, under the lock, and only when a render happens.
// - An item set back to PENDING leaves the list at once and counts as processed; an item that
//   fails counts once unless it was DONE or FAILED already.
// - An item whose content the library already held (SetItemAlreadyUploaded) becomes DONE marked
//   `already_uploaded`: it counts and leaves as an uploaded one does.
// - Byte progress notifies only when the item's percent or a shown size changed, and then at most
//   once per 250 ms per item, except for a new total, a restart, the first bytes and completion,
//   which notify at once.
// - The rendered list is ordered PROCESSING, UPLOADING, INDEXING, PENDING (and any unknown
//   state), DONE, FAILED, then by id. Counters are carried as 32-bit values.
// Names, references and error texts that are not valid UTF-8 are repaired when they enter.
//
// Calls for an id that is not listed change nothing; all but SetItemProgress still notify.
// Thread safety: any operation from any thread (the upload workers call at once); observers run
// after the lock is released, on the thread of the change.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/clock.h"
#include "utils/error.h"
#include "utils/time.h"
#include "viewmodels/view_model.h"
#include "viewmodels/viewmodels.pb.h"

namespace orvanta::viewmodels {

class UploadViewModel {
 public:
  using State = std::shared_ptr<const UploadViewModelSnapshot>;

  // clock is the source of the current time (the system clock when null).
  explicit UploadViewModel(std::shared_ptr<const Clock> clock = nullptr);
  UploadViewModel(const UploadViewModel&) = delete;
  UploadViewModel& operator=(const UploadViewModel&) = delete;

  int64_t SetHandler(std::function<void(const State&)> callback) { return vm_->SetHandler(std::move(callback)); }
  bool UnsetHandler(int64_t id) { return vm_->UnsetHandler(id); }
  State Render() { return vm_->Render(); }
  bool HasHandlers() { return vm_->hasHandlers(); }

  // Starts a batch of n media: no items, nothing processed, not finished; running is kept.
  void SetTotalItems(int64_t n);
  void SetRunning(bool running);
  // A new item with no bytes, error or times, replacing one with the same id; counters unchanged.
  void AddItem(int64_t id, int64_t type, int64_t state, std::string_view name, std::string_view localReference,
               int64_t size);
  void SetItemState(int64_t id, int64_t state);
  // Negative counts are taken as 0, an uploaded count above a positive total as the total.
  void SetItemProgress(int64_t id, int64_t uploadedBytes, int64_t totalBytes);
  void SetItemError(int64_t id, std::string_view message);
  // DONE as SetItemState(id, DONE) makes it, marked as already uploaded.
  void SetItemAlreadyUploaded(int64_t id);
  void RemoveItem(int64_t id);
  // Marks the batch finished: every item but the FAILED ones leaves, all media count as processed.
  void SetFinished();

  // The protobuf encoding of a fresh render.
  Result<std::string> GetSnapshotBytes();

 private:
  struct uploadItem {
    int64_t Id = 0;
    int64_t Type = 0;
    int64_t State = 0;
    std::string Name;
    std::string LocalReference;
    int64_t Size = 0;
    int64_t UploadedBytes = 0;
    int64_t TotalBytes = 0;
    std::string ErrorMessage;
    bool AlreadyUploaded = false;
    std::optional<Time> FinishedAt;
    std::optional<Time> LastProgressAt;
    // The shown sizes, made whenever the byte counts change.
    std::string uploadedHuman;
    std::string totalHuman;
  };

  State render();
  static int32_t percent(const uploadItem& item);
  static void formatSizes(uploadItem& item);
  // With the lock held: the state change of SetItemState for a known item.
  void changeState(std::map<int64_t, uploadItem>::iterator it, int64_t state);

  std::shared_ptr<const Clock> clock_;
  std::map<int64_t, uploadItem> items_;
  int64_t totalItems_ = 0;
  int64_t processedItems_ = 0;
  bool calledFinish_ = false;
  bool running_ = false;

  std::unique_ptr<viewModel<State>> vm_;
};

std::shared_ptr<UploadViewModel> NewUploadViewModel(std::shared_ptr<const Clock> clock = nullptr);

}  // namespace orvanta::viewmodels
