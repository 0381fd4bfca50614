/*
 * Keeps the fields of a share form and turns host events into field changes, delegate calls and
 * published states. HandleEvent sets simple fields itself and passes the rest to reset, submit and
 * prepareNativeShare. Guarded fields change only inside a ChangeScope, and the end of that scope
 * publishes one state built by render. A submit gets its answer later through SetResult or
 * SetError, while a native share gets its files as the return value of the delegate call.
 */
#include "viewmodels/share_sheet_view_model.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "i18n/placeholders.h"
#include "utils/text.h"

namespace orvanta::viewmodels {

// vm_ is declared last, so the fields that render reads exist before the holder can call it and
// outlive the holder on destruction. The lambda keeps the raw this, which is why the class must
// not be copied. A null clock is replaced by the system clock.
ShareBottomSheetViewModel::ShareBottomSheetViewModel(TranslateFunc translate, FormatDateFunc formatDate,
                                                     SelectedIDsFunc getSelectedIDs,
                                                     std::shared_ptr<const Clock> clock)
    : translate_(std::move(translate)),
      formatDate_(std::move(formatDate)),
      getSelectedIDs_(std::move(getSelectedIDs)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      vm_(newViewModel([this] { return render(); })) {}

std::shared_ptr<ShareBottomSheetViewModel> NewShareBottomSheetViewModel(TranslateFunc translate,
                                                                        FormatDateFunc formatDate,
                                                                        SelectedIDsFunc getSelectedIDs,
                                                                        std::shared_ptr<const Clock> clock) {
  return std::make_shared<ShareBottomSheetViewModel>(std::move(translate), std::move(formatDate),
                                                     std::move(getSelectedIDs), std::move(clock));
}

// Builds a new message on each call, copying the files too, so a state already handed out does not
// change with later events.
ShareBottomSheetViewModel::State ShareBottomSheetViewModel::render() const {
  auto state = std::make_shared<ShareBottomSheetState>();
  state->set_phase(phase_);
  state->set_name(name_);
  state->set_error_message(errorMessage_);
  // An unset expiry goes out as 0, the value HandleEvent also reads as unset, so the host can send
  // back what it was shown.
  state->set_valid_until_ms(validUntil_.IsZero() ? 0 : validUntil_.UnixMilli());
  state->set_upload(upload_);
  state->set_metadata(metadata_);
  state->set_link(link_);
  state->set_link_display(linkDisplay_);
  state->set_qr_code(qrCode_);
  state->set_native_share_seq(nativeShareSeq_);
  for (const ShareBottomSheetNativeFileData& f : nativeFiles_) {
    ShareBottomSheetNativeFile* out = state->add_native_share_files();
    out->set_path(f.Path);
    out->set_size(f.Size);
  }
  state->set_native_share_prepared_count(nativeSharePreparedCount_);
  return state;
}

// No scope surrounds the switch, because submit and prepareNativeShare must reach the delegate
// with the lock released and open their own scopes.
void ShareBottomSheetViewModel::HandleEvent(const ShareBottomSheetEvent& event) {
  switch (event.payload_case()) {
    case ShareBottomSheetEvent::kReset:
      reset();
      break;
    case ShareBottomSheetEvent::kNameChanged: {
      ChangeScope change(*vm_);
      name_ = event.name_changed();
      break;
    }
    case ShareBottomSheetEvent::kValidUntilChangedMs: {
      const int64_t ms = event.valid_until_changed_ms();
      ChangeScope change(*vm_);
      // 0 becomes the zero time instead of 1 January 1970, so that IsZero holds for it; negative
      // values stay real moments before 1970.
      validUntil_ = ms == 0 ? Time() : Time::UnixMilli(ms);
      break;
    }
    case ShareBottomSheetEvent::kToggleChanged: {
      const ShareBottomSheetToggleChanged& t = event.toggle_changed();
      ChangeScope change(*vm_);
      (t.toggle() == SHARE_BOTTOM_SHEET_TOGGLE_UPLOAD ? upload_ : metadata_) = t.value();
      break;
    }
    case ShareBottomSheetEvent::kSubmitCollectionId:
      submit(event.submit_collection_id());
      break;
    case ShareBottomSheetEvent::kNativeShareRepresentation:
      prepareNativeShare(event.native_share_representation());
      break;
    // No scope is opened here, so an empty event publishes no state.
    case ShareBottomSheetEvent::PAYLOAD_NOT_SET:
      break;
  }
}

void ShareBottomSheetViewModel::reset() {
  // The clock, translation and date format are used before the scope opens, so these callbacks run
  // without the lock.
  const Time now = clock_->Now().Local();
  const std::string name = i18n::FillPlaceholders(translate_("share.default_name"), formatDate_(now));
  // Calendar days in local time, so a daylight-saving change in between keeps the time of day.
  const Civil c = now.ToCivil();
  // The day may run past the end of the month and is carried over: 10 March gives day 40 of March,
  // which is 9 April.
  const Time expiry = Time::DateLocal(c.year, c.month, c.day + 30, c.hour, c.minute, 0, 0);
  ChangeScope change(*vm_);
  phase_ = SHARE_BOTTOM_SHEET_PHASE_FORM;
  name_ = name;
  validUntil_ = expiry;
  upload_ = false;
  metadata_ = false;
  link_.clear();
  linkDisplay_.clear();
  qrCode_.clear();
  errorMessage_.clear();
  nativeFiles_.clear();
  nativeSharePreparedCount_ = -1;
}

// The inner block ends before the delegate is called, so LOADING is published before an answer can
// arrive and SetResult finds the lock free. The request is a local copy, so later edits of the
// form do not reach it.
void ShareBottomSheetViewModel::submit(int64_t collectionID) {
  ShareBottomSheetCreateRequest req;
  req.CollectionID = collectionID;
  {
    ChangeScope change(*vm_);
    if (collectionID == 0 && getSelectedIDs_) req.SelectedIDs = getSelectedIDs_();
    // Trimming only decides whether the name is blank; the request carries it as typed.
    if (collectionID == 0 && TrimSpace(name_).empty()) {
      errorMessage_ = translate_("share.error.empty_name");
      return;
    }
    const Time now = clock_->Now();
    // An expiry equal to now passes and gives 0 minutes.
    if (validUntil_.IsZero() || validUntil_.Before(now)) {
      errorMessage_ = translate_("share.error.empty_date");
      return;
    }
    req.Name = name_;
    req.ValidMinutes = std::chrono::duration_cast<std::chrono::minutes>(validUntil_.Sub(now)).count();
    req.AllowUploads = upload_;
    req.IncludeMeta = metadata_;
    phase_ = SHARE_BOTTOM_SHEET_PHASE_LOADING;
    nativeSharePreparedCount_ = -1;
    link_.clear();
    linkDisplay_.clear();
    qrCode_.clear();
    errorMessage_.clear();
  }
  const auto d = delegate_.Get();
  if (!d) return;
  if (collectionID != 0) {
    d->CreateCollectionShare(req);
  } else {
    d->CreateAdHocShare(req);
  }
}

void ShareBottomSheetViewModel::prepareNativeShare(const std::string& representation) {
  std::vector<int64_t> ids;
  if (getSelectedIDs_) ids = getSelectedIDs_();
  const auto d = delegate_.Get();
  // Checked before the first scope, so a call with nothing to do leaves phase and files as they
  // were.
  if (ids.empty() || !d) return;
  {
    ChangeScope change(*vm_);
    phase_ = SHARE_BOTTOM_SHEET_PHASE_LOADING;
    nativeFiles_.clear();
    nativeSharePreparedCount_ = 0;
    errorMessage_.clear();
  }
  // Runs between two scopes, since the progress function opens one of its own for each count.
  Result<std::vector<ShareBottomSheetNativeFileData>> files =
      d->PrepareNativeShare(ids, representation, [this](int64_t prepared) {
        ChangeScope change(*vm_);
        nativeSharePreparedCount_ = prepared;
      });
  ChangeScope change(*vm_);
  if (!files) {
    phase_ = SHARE_BOTTOM_SHEET_PHASE_RESULT;
    nativeSharePreparedCount_ = -1;
    errorMessage_ = files.error().Text();
    return;
  }
  // The number rises in the same scope that stores the files, so a state with a new number already
  // holds its files.
  ++nativeShareSeq_;
  // The size must be read before the next line moves the vector away.
  nativeSharePreparedCount_ = static_cast<int64_t>(files->size());
  nativeFiles_ = std::move(*files);
  phase_ = SHARE_BOTTOM_SHEET_PHASE_FORM;
}

// The phase is not checked, so a result that comes after a reset still replaces the form.
void ShareBottomSheetViewModel::SetResult(std::string_view link, std::string_view linkDisplay, std::string_view qrCode) {
  ChangeScope change(*vm_);
  phase_ = SHARE_BOTTOM_SHEET_PHASE_RESULT;
  link_ = link;
  linkDisplay_ = linkDisplay;
  qrCode_ = qrCode;
  errorMessage_.clear();
}

void ShareBottomSheetViewModel::SetError(std::string_view message) {
  ChangeScope change(*vm_);
  phase_ = SHARE_BOTTOM_SHEET_PHASE_RESULT;
  errorMessage_ = message;
}

}  // namespace orvanta::viewmodels
