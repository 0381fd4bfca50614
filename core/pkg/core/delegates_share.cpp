/*
 * Carries requests of the receive screen and the share sheet to the share area and brings the
 * outcome back through view model setters. Loading, accepting and creating each copy their input
 * into a task for the runtime's executor; when the executor refuses the task, the calling thread
 * logs that and sets the error itself, so the screen still gets an answer. Inside a task the view
 * models are looked up afresh, and a missing one ends the answer quietly. Accepting needs its
 * steps in order: receive, pull, find the local album, start a sync, show success. Preparing
 * native files runs on the caller's thread instead.
 */
#include "core/delegates_share.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/observer.h"
#include "core/runtime/runtime.h"
#include "core/share/share_area.h"
#include "db/models.h"
#include "db/repo.h"
#include "sync/remote_sync.h"
#include "viewmodels/app_view_model.h"

namespace orvanta::core {
namespace {

constexpr char kGenericError[] = "receive_share.error.generic";

Context background() { return Context::Background(); }

// The result is null when the runtime has no view models or no such screen, so callers test it
// before use. The shared pointer keeps the screen alive while a task works with it.
std::shared_ptr<viewmodels::ReceiveShareViewModel> receiveScreen(CoreRuntime& rt) {
  auto vms = rt.viewModels;
  return vms ? vms->ReceiveShareViewModel : nullptr;
}

std::shared_ptr<viewmodels::ShareBottomSheetViewModel> shareSheet(CoreRuntime& rt) {
  auto vms = rt.viewModels;
  return vms ? vms->ShareBottomSheetViewModel : nullptr;
}

std::shared_ptr<viewmodels::AppViewModel> app(CoreRuntime& rt) {
  auto vms = rt.viewModels;
  return vms ? vms->AppViewModel : nullptr;
}

// The share's album in the library, found by its service id.
std::optional<db::Collection> albumOf(db::Repo& repo, const Share& share) {
  // The lookup runs under the background context, because load has already cancelled its own
  // context when it gets here.
  return repo.FindCollectionByRemoteId(background(), std::to_string(share.CollectionID));
}

// The accepted share's album on the screen: success, the pending link dropped, the app on the
// album with the back stack kept.
void showAccepted(CoreRuntime& rt, viewmodels::ReceiveShareViewModel& screen, int64_t albumID) {
  // The screen gets its success even when there is no app view model; then only the link clearing
  // and the navigation are left out.
  screen.SetAcceptSuccess(albumID);
  if (auto a = app(rt)) {
    a->ClearReceiveShareUrl();
    a->NavigateTo("/album", std::to_string(albumID), false);
  }
}

// A task the core refused to start (it is closing).
void logRefused(const slog::Logger& logger, const char* task, const Error& err) {
  logger.Error(fmt::format("could not start {}", task), slog::Err(err));
}

}  // namespace

std::string idsToString(const std::vector<int64_t>& ids) {
  std::string text;
  for (int64_t id : ids) {
    // The comma goes before each id but the first, so none is left at the end: 3 gives "3", then
    // 10 gives "3,10".
    if (!text.empty()) text += ',';
    text += std::to_string(id);
  }
  return text;
}

const char* receiveShareErrorKey(const Error& err, const char* otherwise) {
  return err.Text() == "common.offline" ? "receive_share.error.offline" : otherwise;
}

// ---- receiveShareDelegate ----

void receiveShareDelegate::LoadRequested(const std::string& link) {
  // The lambda captures these locals instead of `this`, so the task refers to the runtime and the
  // share area and not to the delegate. The link is captured by value, since the caller's string
  // may be gone when the task runs.
  CoreRuntime& rt = rt_;
  ShareArea& shares = shares_;
  constexpr char task[] = "receive share load";
  if (Error err = rt.goAsync(
          task, [&rt, &shares, link](const Context& ctx) { rt.crashGuarded([&] { load(rt, shares, ctx, link); }); })) {
    logRefused(rt.logger, task, err);
    if (auto screen = receiveScreen(rt)) screen->SetError(rt.translate(kGenericError));
  }
}

void receiveShareDelegate::load(CoreRuntime& rt, ShareArea& shares, const Context& ctx, const std::string& link) {
  auto screen = receiveScreen(rt);
  if (!screen) return;
  // This check has to stay ahead of OpenShare, so that a logged-out user gets this answer without
  // a request.
  if (!rt.repo->IsLoggedIn(background())) {
    screen->SetError(rt.translate("receive_share.error.not_logged_in"));
    return;
  }
  CoreContext run = NewCoreContextWithParent(ctx);
  Result<Share> share = shares.OpenShare(run, link);
  // OpenShare is the one step that uses this context, so it is cancelled here, before the early
  // returns below.
  run.Cancel();
  if (!share) {
    screen->SetError(rt.translate(receiveShareErrorKey(share.error(), "receive_share.error.invalid_link")));
    return;
  }
  // Asked before the library lookup, so the creator's own link ends here whatever album the
  // library holds.
  if (share->CreatedBy == rt.repo->GetAccountId()) {
    screen->SetError(rt.translate("receive_share.error.own_share"));
    return;
  }
  // An album found without the received mark falls through to the preview.
  if (std::optional<db::Collection> album = albumOf(*rt.repo, *share); album && album->ReceivedShare) {
    showAccepted(rt, *screen, album->ID);
    return;
  }
  screen->SetPreview(share->Name, share->UploadEnabled);
}

void receiveShareDelegate::AcceptRequested(const std::string& link) {
  CoreRuntime& rt = rt_;
  ShareArea& shares = shares_;
  constexpr char task[] = "receive share accept";
  // The init-capture copies the hook into the task; naming startSync_ inside the lambda would
  // capture `this` instead.
  if (Error err = rt.goAsync(task, [&rt, &shares, startSync = startSync_, link](const Context& ctx) {
        rt.crashGuarded([&] { accept(rt, shares, startSync, ctx, link); });
      })) {
    logRefused(rt.logger, task, err);
    if (auto screen = receiveScreen(rt)) screen->SetError(rt.translate(kGenericError));
  }
}

void receiveShareDelegate::accept(CoreRuntime& rt, ShareArea& shares, const std::function<void()>& startSync,
                                  const Context& ctx, const std::string& link) {
  auto screen = receiveScreen(rt);
  if (!screen) return;
  CoreContext run = NewCoreContextWithParent(ctx);
  // Every way out ends the context's hook on its parent.
  struct cancelOnExit {
    // A reference is enough: run is declared before done and so is destroyed after it.
    const CoreContext& c;
    ~cancelOnExit() { c.Cancel(); }
  } done{run};

  if (Error err = shares.ReceiveShare(run, link)) {
    screen->SetError(rt.translate(receiveShareErrorKey(err, kGenericError)));
    return;
  }
  // A failed pull does not end the acceptance, because the share is already received. The album
  // lookup below decides: if the album is in the library, the user still gets success.
  if (Error err = rt.remoteSyncService->SyncReceivedShares(run, *rt.observer)) {
    rt.logger.Warn("failed to sync received shares after accept", slog::Err(err));
  }
  // ReceiveShare returns only an error or none, so the share is opened again for the collection id
  // that albumOf needs.
  Result<Share> share = shares.OpenShare(run, link);
  if (!share) {
    screen->SetError(rt.translate(kGenericError));
    return;
  }
  std::optional<db::Collection> album = albumOf(*rt.repo, *share);
  if (!album) {
    screen->SetError(rt.translate(kGenericError));
    return;
  }
  // Reached only once the album is found; the failures above start no sync.
  startSync();
  showAccepted(rt, *screen, album->ID);
}

void receiveShareDelegate::CancelRequested() {
  // A load or accept already running is not stopped by this, and its outcome still reaches the
  // screen.
  if (auto a = app(rt_)) a->ClearReceiveShareUrl();
}

// ---- shareBottomSheetDelegate ----

namespace {

// The sheet's answer to one creation.
void report(CoreRuntime& rt, const Result<ShareResult>& made) {
  // Sets either the error or the result, never both. It serves finished tasks and refused ones
  // alike.
  auto sheet = shareSheet(rt);
  if (!sheet) return;
  if (!made) {
    sheet->SetError(made.error().Text());
    return;
  }
  sheet->SetResult(made->Link, made->LinkDisplay, std::string(made->QRCode.begin(), made->QRCode.end()));
}

}  // namespace

void shareBottomSheetDelegate::CreateAdHocShare(const viewmodels::ShareBottomSheetCreateRequest& req) {
  CoreRuntime& rt = rt_;
  ShareArea& shares = shares_;
  // Built before the task starts, because req is only a reference to the caller's request. The
  // task then works on its own copy, which `mutable` lets it pass on as non-const.
  ShareParameters params{
      .Password = "",
      .Name = req.Name,
      .ValidMinutes = req.ValidMinutes,
      .IDList = idsToString(req.SelectedIDs),
      .AllowUploads = req.AllowUploads,
  };
  constexpr char task[] = "ad-hoc share";
  if (Error err = rt.goAsync(task, [&rt, &shares, params](const Context& ctx) mutable {
        rt.crashGuarded([&] {
          CoreContext run = NewCoreContextWithParent(ctx);
          Result<ShareResult> made = shares.CreateAdHocShareSync(run, params);
          run.Cancel();
          report(rt, made);
        });
      })) {
    logRefused(rt.logger, task, err);
    // Fail turns the refusal into a failed result, so the sheet shows it like a failed creation.
    report(rt, Fail(err));
  }
}

void shareBottomSheetDelegate::CreateCollectionShare(const viewmodels::ShareBottomSheetCreateRequest& req) {
  CoreRuntime& rt = rt_;
  ShareArea& shares = shares_;
  ShareCollectionParameters params{
      .Password = "",
      .ValidMinutes = req.ValidMinutes,
      .CollectionId = req.CollectionID,
      .AllowUploads = req.AllowUploads,
  };
  constexpr char task[] = "album share";
  if (Error err = rt.goAsync(task, [&rt, &shares, params](const Context& ctx) mutable {
        rt.crashGuarded([&] {
          CoreContext run = NewCoreContextWithParent(ctx);
          Result<ShareResult> made = shares.CreateCollectionShareSync(run, params);
          run.Cancel();
          report(rt, made);
        });
      })) {
    logRefused(rt.logger, task, err);
    report(rt, Fail(err));
  }
}

Result<std::vector<viewmodels::ShareBottomSheetNativeFileData>> shareBottomSheetDelegate::PrepareNativeShare(
    const std::vector<int64_t>& ids, const std::string& representation,
    const std::function<void(int64_t prepared)>& progress) {
  std::vector<viewmodels::ShareBottomSheetNativeFileData> files;
  files.reserve(ids.size());
  for (int64_t id : ids) {
    Result<ShareableFile> file = shareableFile_(id, representation);
    if (!file) return Fail(file.error());
    files.push_back({.Path = file->Path, .Size = file->Size});
    // Called after the push, so the count includes this file. With ids {5, 6, 7} and a failure at
    // 6, progress hears 1 and the caller gets the error. No ids give an empty list and no call.
    if (progress) progress(static_cast<int64_t>(files.size()));
  }
  return files;
}

// ---- Attachment ----

void OrvantaCore::attachShareDelegates() {
  ViewModels* vms = rt_->viewModels.get();
  if (!vms) return;
  if (vms->ReceiveShareViewModel) {
    // The hook holds the core as a plain pointer, so the delegate does not keep the core alive.
    vms->ReceiveShareViewModel->SetDelegate(
        std::make_shared<receiveShareDelegate>(*rt_, *shareArea_, [this] { StartSync(); }));
  }
  if (vms->ShareBottomSheetViewModel) {
    vms->ShareBottomSheetViewModel->SetDelegate(std::make_shared<shareBottomSheetDelegate>(
        *rt_, *shareArea_, [this](int64_t mediaId, const std::string& rep) { return GetShareableFile(mediaId, rep); }));
  }
}

}  // namespace orvanta::core
