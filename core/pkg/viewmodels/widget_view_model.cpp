/*
 * Fills a widget with a random choice of media and publishes it as a state with items, a loading
 * flag and an error text. A refresh event loads the media through the delegate, waits a limited
 * time for missing pictures, then replaces the items or reports an error. While it waits,
 * MediaChanged, called from elsewhere, wakes it through a shared signal queue. One mutex runs
 * refreshes one at a time; the view model's lock guards the shared fields and is not held during
 * delegate calls.
 */
#include "viewmodels/widget_view_model.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <utility>

namespace orvanta::viewmodels {

// Wakes the waiting refresh: a signal queue of capacity one (a signal already waiting absorbs
// the next), plus the end of the refresh's context.
class WidgetViewModel::signalQueue {
 public:
  enum class wake { signal, timer, cancelled };

  // Never blocks.
  void Post() {
    {
      std::lock_guard lock(mu_);
      signal_ = true;
    }
    cv_.notify_one();
  }
  void Cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_one();
  }
  // Takes a waiting signal, or waits for one, for cancellation or for the deadline.
  wake Wait(SteadyClock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return signal_ || cancelled_; });
    // Cancellation wins over a waiting signal, and a signal wins over an expired deadline, so a
    // picture reported at the last moment is still looked up.
    if (cancelled_) return wake::cancelled;
    if (signal_) {
      signal_ = false;
      return wake::signal;
    }
    return wake::timer;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool signal_ = false;
  bool cancelled_ = false;
};

WidgetViewModel::WidgetViewModel(SteadyClock::duration pictureWait)
    : pictureWait_(pictureWait), vm_(newViewModel([this] { return render(); })) {}

std::shared_ptr<WidgetViewModel> NewWidgetViewModel(SteadyClock::duration pictureWait) {
  return std::make_shared<WidgetViewModel>(pictureWait);
}

WidgetViewModel::State WidgetViewModel::render() const {
  auto state = std::make_shared<WidgetState>();
  state->set_loading(loading_);
  state->set_error_message(errorMessage_);
  for (const WidgetMediaItem& item : items_) *state->add_items() = item;
  return state;
}

Error WidgetViewModel::HandleEventWithContext(const Context& ctx, const WidgetEvent& event) {
  if (event.payload_case() == WidgetEvent::kRefreshQuery) refresh(ctx, event.refreshquery(), event.item_count());
  return {};
}

void WidgetViewModel::MediaChanged(int64_t mediaID) {
  std::shared_ptr<signalQueue> queue;
  {
    std::lock_guard lock(*vm_);
    // Reports are ignored unless a refresh is waiting for this very medium, so ordinary cache
    // traffic does not wake it.
    if (!pendingMediaIDs_ || !pendingMediaIDs_->contains(mediaID)) return;
    queue = cacheChanged_;
  }
  if (queue) queue->Post();
}

void WidgetViewModel::finishWithError(std::string text) {
  ChangeScope change(*vm_);
  items_.clear();
  loading_ = false;
  errorMessage_ = std::move(text);
}

void WidgetViewModel::refresh(const Context& ctx, const std::string& query, int32_t count) {
  // Held for the whole refresh, because the pending ids and the queue have room for one waiting
  // refresh only.
  std::lock_guard serial(refreshMu_);
  std::shared_ptr<WidgetDelegate> d;
  {
    ChangeScope change(*vm_);
    loading_ = true;
    errorMessage_.clear();  // the previous items stay while the refresh runs
    d = delegate_.Get();
  }
  if (!d) return finishWithError("widget delegate unavailable");
  if (!d->IsLoggedIn()) return finishWithError("not_logged_in");
  // A count of 0 or less asks for one medium, and 50 asks for 24.
  const int64_t n = std::clamp<int64_t>(count, 1, 24);
  Result<std::vector<WidgetMediaData>> media = d->LoadRandomMedia(ctx, query, n);
  if (!media) return finishWithError(media.error().Text());
  if (media->empty()) return finishWithError("no_media");

  // May return with pictures still missing; those entries are skipped below, and the refresh fails
  // only when none is left.
  waitForMedia(ctx, *d, *media);

  std::vector<WidgetMediaItem> items;
  for (const WidgetMediaData& m : *media) {
    if (m.ID == 0 || m.ImageURL.empty()) continue;
    WidgetMediaItem& item = items.emplace_back();
    item.set_media_id(m.ID);
    item.set_image_url(m.ImageURL);
    item.set_label(m.Label);
  }
  if (items.empty()) return finishWithError("image_unavailable");
  ChangeScope change(*vm_);
  items_ = std::move(items);
  loading_ = false;
  errorMessage_.clear();
}

void WidgetViewModel::waitForMedia(const Context& ctx, WidgetDelegate& d, std::vector<WidgetMediaData>& media) {
  // Missing pictures by id; an id may stand for more than one entry.
  std::map<int64_t, std::vector<std::size_t>> missing;
  for (std::size_t i = 0; i < media.size(); ++i) {
    if (media[i].ID != 0 && media[i].ImageURL.empty()) missing[media[i].ID].push_back(i);
  }
  if (missing.empty()) return;

  auto queue = std::make_shared<signalQueue>();
  {
    std::set<int64_t> ids;
    for (const auto& entry : missing) ids.insert(entry.first);
    std::lock_guard lock(*vm_);
    // Registered before the first pass. A picture that arrives between that pass and the wait then
    // leaves a signal in the queue instead of being lost.
    pendingMediaIDs_ = std::move(ids);
    cacheChanged_ = queue;
  }
  // Clears the registration on every way out, so later reports find nothing to wake.
  struct unregister {
    WidgetViewModel& vm;
    ~unregister() {
      std::lock_guard lock(*vm.vm_);
      vm.pendingMediaIDs_.reset();
      vm.cacheChanged_.reset();
    }
  } onExit{*this};

  // Asks for every picture still missing; the set of awaited ids stays as it is.
  const auto pass = [&] {
    for (auto it = missing.begin(); it != missing.end();) {
      std::string url = d.GetMediaURL(it->first);
      if (url.empty()) {
        ++it;
        continue;
      }
      // One lookup fills every entry that shares the id.
      for (const std::size_t i : it->second) media[i].ImageURL = url;
      it = missing.erase(it);
    }
  };
  pass();
  if (missing.empty()) return;

  // Fixed once for the whole wait, so a stream of signals cannot extend it.
  const SteadyClock::time_point deadline = SteadyClock::now() + pictureWait_;
  // The hook holds its own reference to the queue, so a late cancellation never touches a
  // destroyed one.
  const CancelHook onCancel = ctx.OnCancel([queue] { queue->Cancel(); });
  while (!missing.empty()) {
    switch (queue->Wait(deadline)) {
      case signalQueue::wake::signal:
        pass();
        break;
      case signalQueue::wake::timer:
      case signalQueue::wake::cancelled:
        return;
    }
  }
}

}  // namespace orvanta::viewmodels
