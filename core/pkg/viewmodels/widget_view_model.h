// A host's picture widget: a few random pictures of the library with date labels, rendered as
// `WidgetState`.
//
// A refresh ("refreshQuery" events) shows `loading`, asks the delegate whether an account is
// signed in and for 1 to 24 random media of the query, waits a bounded time for the pictures not
// yet in the file cache, and publishes the entries that have an id and a picture address, in the
// delegate's order. The wait asks GetMediaURL once for every missing picture; when some are still
// missing it waits, under one timer for the whole wait, for MediaChanged of an awaited id (then
// asks again for the ones still missing), the timer or the end of the context, whichever comes
// first. Failures empty `items` and end `loading` with `error_message`:
//   "widget delegate unavailable"   no delegate set
//   "not_logged_in"                 no account signed in
//   the error's own text            LoadRandomMedia failed
//   "no_media"                      LoadRandomMedia found nothing
//   "image_unavailable"             no entry has a picture after the wait
// The caller of the event never gets an error.
//
// Refreshes run one after the other on the callers' threads: a second one waits until the first
// has published. Delegate calls run without the model's lock, so MediaChanged, which the cache
// worker calls from its threads, never waits for one.
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "utils/context.h"
#include "utils/error.h"
#include "viewmodels/delegate.h"
#include "viewmodels/view_model.h"
#include "viewmodels/viewmodels.pb.h"

namespace orvanta::viewmodels {

// One random medium for the widget.
struct WidgetMediaData {
  int64_t ID = 0;
  std::string ImageURL;  // empty while its picture is not in the file cache
  std::string Label;     // shown under the picture
};

// Implemented by the core; called without the model's lock.
class WidgetDelegate {
 public:
  virtual ~WidgetDelegate() = default;
  // The address of the medium's picture when it is available now, else empty.
  virtual std::string GetMediaURL(int64_t mediaID) = 0;
  virtual bool IsLoggedIn() = 0;
  // Up to count random media of the query; a picture that is not cached yet is requested from the
  // cache worker, whose completion arrives as MediaChanged.
  virtual Result<std::vector<WidgetMediaData>> LoadRandomMedia(const Context& ctx, const std::string& query,
                                                               int64_t count) = 0;
};

class WidgetViewModel {
 public:
  using State = std::shared_ptr<const WidgetState>;

  // pictureWait bounds the wait of one refresh for pictures that are not cached yet.
  explicit WidgetViewModel(SteadyClock::duration pictureWait = std::chrono::seconds(10));
  WidgetViewModel(const WidgetViewModel&) = delete;
  WidgetViewModel& operator=(const WidgetViewModel&) = delete;

  int64_t SetHandler(std::function<void(const State&)> callback) { return vm_->SetHandler(std::move(callback)); }
  bool UnsetHandler(int64_t id) { return vm_->UnsetHandler(id); }
  State Render() { return vm_->Render(); }
  bool HasHandlers() { return vm_->hasHandlers(); }

  void SetDelegate(std::shared_ptr<WidgetDelegate> delegate) { delegate_.Set(std::move(delegate)); }

  // A "refreshQuery" event runs a refresh with ctx, the query and item_count on this thread;
  // anything else does nothing. Always returns no error.
  Error HandleEventWithContext(const Context& ctx, const WidgetEvent& event);

  // A picture of mediaID has arrived in the file cache: wakes a refresh that waits for it.
  // Nothing happens when no refresh waits for that id.
  void MediaChanged(int64_t mediaID);

 private:
  class signalQueue;

  State render() const;
  void refresh(const Context& ctx, const std::string& query, int32_t count);
  void finishWithError(std::string text);
  void waitForMedia(const Context& ctx, WidgetDelegate& d, std::vector<WidgetMediaData>& media);

  const SteadyClock::duration pictureWait_;
  delegateSlot<WidgetDelegate> delegate_;
  // Held for the whole of one refresh; never taken under the holder's lock.
  std::mutex refreshMu_;

  // Guarded by the holder's lock.
  std::vector<WidgetMediaItem> items_;
  bool loading_ = false;
  std::string errorMessage_;
  std::optional<std::set<int64_t>> pendingMediaIDs_;  // while a refresh waits
  std::shared_ptr<signalQueue> cacheChanged_;         // while a refresh waits

  std::unique_ptr<viewModel<State>> vm_;
};

std::shared_ptr<WidgetViewModel> NewWidgetViewModel(SteadyClock::duration pictureWait = std::chrono::seconds(10));

}  // namespace orvanta::viewmodels
