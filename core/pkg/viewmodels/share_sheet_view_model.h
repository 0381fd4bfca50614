// The share sheet: a form with the share's name, expiry and two switches, the submit of an
// ad-hoc share of the selected media or of an album share, the resulting link with its QR code,
// and the preparation of local files for the host's own share dialog; rendered as
// `ShareBottomSheetState`.
//
// Reset: phase FORM, the name "share.default_name" filled with today's date, the expiry 30
// calendar days ahead in local time (a daylight-saving change in between keeps the time of day)
// cut to the whole minute, switches off, link, QR code, message and files cleared, prepared count
// -1; native_share_seq is kept.
//
// Submit (album id 0: ad-hoc share of getSelectedIDs, read under the lock; else that album):
// refused with the message "share.error.empty_name" when an ad-hoc share's name is blank after
// trimming, and with "share.error.empty_date" when the expiry is past or none is set (a share
// without expiry cannot be expressed: the minutes from the unset time would make it expire at
// once); a refusal keeps the phase and sends nothing. Otherwise LOADING and the request with the
// whole minutes from now to the expiry (truncated); the core answers with SetResult or SetError.
//
// Native share: with selected ids (getSelectedIDs, read without the lock) and a delegate, LOADING
// with prepared count 0, then PrepareNativeShare on the caller's thread; its progress function
// (on the preparing thread) publishes each count under the lock. Success: FORM, the files, their
// number as the count and native_share_seq + 1; failure: RESULT with the error's text and -1.
//
// The link, its display form and the QR code are shown to the host but never logged. The
// delegate is called without the lock. Thread safety: every operation from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/clock.h"
#include "utils/error.h"
#include "utils/time.h"
#include "viewmodels/delegate.h"
#include "viewmodels/translate.h"
#include "viewmodels/view_model.h"
#include "viewmodels/viewmodels.pb.h"

namespace orvanta::viewmodels {

struct ShareBottomSheetCreateRequest {
  std::vector<int64_t> SelectedIDs;  // empty for an album share
  int64_t CollectionID = 0;          // 0 for an ad-hoc share
  std::string Name;
  int64_t ValidMinutes = 0;
  bool AllowUploads = false;
  bool IncludeMeta = false;
};

struct ShareBottomSheetNativeFileData {
  std::string Path;
  int64_t Size = 0;
};

// Implemented by the core.
class ShareBottomSheetDelegate {
 public:
  virtual ~ShareBottomSheetDelegate() = default;
  // Both return at once; the share is made on another thread, which then calls SetResult or
  // SetError.
  virtual void CreateAdHocShare(const ShareBottomSheetCreateRequest& req) = 0;
  virtual void CreateCollectionShare(const ShareBottomSheetCreateRequest& req) = 0;
  // One local file per id in the representation, in the order of the ids, calling progress with
  // the number prepared so far after each; stops at the first failure.
  virtual Result<std::vector<ShareBottomSheetNativeFileData>> PrepareNativeShare(
      const std::vector<int64_t>& ids, const std::string& representation,
      const std::function<void(int64_t prepared)>& progress) = 0;
};

// The media to share; called with the sheet's lock held during a submit, so it must take no
// lock of this model.
using SelectedIDsFunc = std::function<std::vector<int64_t>()>;

class ShareBottomSheetViewModel {
 public:
  using State = std::shared_ptr<const ShareBottomSheetState>;

  ShareBottomSheetViewModel(TranslateFunc translate, FormatDateFunc formatDate, SelectedIDsFunc getSelectedIDs,
                            std::shared_ptr<const Clock> clock = nullptr);
  ShareBottomSheetViewModel(const ShareBottomSheetViewModel&) = delete;
  ShareBottomSheetViewModel& operator=(const ShareBottomSheetViewModel&) = delete;

  int64_t SetHandler(std::function<void(const State&)> callback) { return vm_->SetHandler(std::move(callback)); }
  bool UnsetHandler(int64_t id) { return vm_->UnsetHandler(id); }
  State Render() { return vm_->Render(); }
  bool HasHandlers() { return vm_->hasHandlers(); }

  // Stores the delegate; nothing is published.
  void SetDelegate(std::shared_ptr<ShareBottomSheetDelegate> delegate) { delegate_.Set(std::move(delegate)); }

  // reset, name_changed, valid_until_changed_ms (0 unsets), toggle_changed, submit_collection_id,
  // native_share_representation; no payload: nothing.
  void HandleEvent(const ShareBottomSheetEvent& event);
  // RESULT with the link; the message is cleared.
  void SetResult(std::string_view link, std::string_view linkDisplay, std::string_view qrCode);
  // RESULT with the message.
  void SetError(std::string_view message);

 private:
  State render() const;
  void reset();
  void submit(int64_t collectionID);
  void prepareNativeShare(const std::string& representation);

  const TranslateFunc translate_;
  const FormatDateFunc formatDate_;
  const SelectedIDsFunc getSelectedIDs_;
  const std::shared_ptr<const Clock> clock_;
  delegateSlot<ShareBottomSheetDelegate> delegate_;

  // Guarded by the holder's lock.
  ShareBottomSheetPhase phase_ = SHARE_BOTTOM_SHEET_PHASE_FORM;
  std::string name_;
  Time validUntil_;  // the zero time: none chosen
  bool upload_ = false;
  bool metadata_ = false;
  std::string link_, linkDisplay_, qrCode_;
  std::string errorMessage_;
  int64_t nativeShareSeq_ = 0;
  std::vector<ShareBottomSheetNativeFileData> nativeFiles_;
  int64_t nativeSharePreparedCount_ = -1;

  std::unique_ptr<viewModel<State>> vm_;
};

std::shared_ptr<ShareBottomSheetViewModel> NewShareBottomSheetViewModel(TranslateFunc translate,
                                                                        FormatDateFunc formatDate,
                                                                        SelectedIDsFunc getSelectedIDs,
                                                                        std::shared_ptr<const Clock> clock = nullptr);

}  // namespace orvanta::viewmodels
