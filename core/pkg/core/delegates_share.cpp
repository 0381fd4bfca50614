#include "core/delegates_share.h"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/observer.h"
#include "db/models.h"
#include "db/repo.h"
#include "sync/remote_sync.h"
#include "viewmodels/app_view_model.h"

namespace orvanta::core {
namespace {

constexpr char kGenericError[] = "receive_share.error.generic";

Context background() { return Context::Background(); }

std::shared_ptr<viewmodels::ReceiveShareViewModel> receiveScreen(OrvantaCore& core) {
  auto vms = core.GetViewModels();
  return vms ? vms->ReceiveShareViewModel : nullptr;
}

std::shared_ptr<viewmodels::ShareBottomSheetViewModel> shareSheet(OrvantaCore& core) {
  auto vms = core.GetViewModels();
  return vms ? vms->ShareBottomSheetViewModel : nullptr;
}

std::shared_ptr<viewmodels::AppViewModel> app(OrvantaCore& core) {
  auto vms = core.GetViewModels();
  return vms ? vms->AppViewModel : nullptr;
}

// The share's album in the library, found by its service id.
std::optional<db::Collection> albumOf(db::Repo& repo, const Share& share) {
  return repo.FindCollectionByRemoteId(background(), std::to_string(share.CollectionID));
}

// The accepted share's album on the screen: success, the pending link dropped, the app on the
// album with the back stack kept.
void showAccepted(OrvantaCore& core, viewmodels::ReceiveShareViewModel& screen, int64_t albumID) {
  screen.SetAcceptSuccess(albumID);
  if (auto a = app(core)) {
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
  OrvantaCore& core = core_;
  constexpr char task[] = "receive share load";
  if (Error err = core.goAsync(task, [&core, link](const Context& ctx) {
        core.crashGuarded([&] { load(core, ctx, link); });
      })) {
    logRefused(core.logger, task, err);
    if (auto screen = receiveScreen(core)) screen->SetError(core.translate(kGenericError));
  }
}

void receiveShareDelegate::load(OrvantaCore& core, const Context& ctx, const std::string& link) {
  auto screen = receiveScreen(core);
  if (!screen) return;
  if (!core.repo->IsLoggedIn(background())) {
    screen->SetError(core.translate("receive_share.error.not_logged_in"));
    return;
  }
  CoreContext run = NewCoreContextWithParent(ctx);
  Result<Share> share = core.OpenShare(run, link);
  run.Cancel();
  if (!share) {
    screen->SetError(core.translate(receiveShareErrorKey(share.error(), "receive_share.error.invalid_link")));
    return;
  }
  if (share->CreatedBy == core.repo->GetAccountId()) {
    screen->SetError(core.translate("receive_share.error.own_share"));
    return;
  }
  if (std::optional<db::Collection> album = albumOf(*core.repo, *share); album && album->ReceivedShare) {
    showAccepted(core, *screen, album->ID);
    return;
  }
  screen->SetPreview(share->Name, share->UploadEnabled);
}

void receiveShareDelegate::AcceptRequested(const std::string& link) {
  OrvantaCore& core = core_;
  constexpr char task[] = "receive share accept";
  if (Error err = core.goAsync(task, [&core, link](const Context& ctx) {
        core.crashGuarded([&] { accept(core, ctx, link); });
      })) {
    logRefused(core.logger, task, err);
    if (auto screen = receiveScreen(core)) screen->SetError(core.translate(kGenericError));
  }
}

void receiveShareDelegate::accept(OrvantaCore& core, const Context& ctx, const std::string& link) {
  auto screen = receiveScreen(core);
  if (!screen) return;
  CoreContext run = NewCoreContextWithParent(ctx);
  // Every way out ends the context's hook on its parent.
  struct cancelOnExit {
    const CoreContext& c;
    ~cancelOnExit() { c.Cancel(); }
  } done{run};

  if (Error err = core.ReceiveShare(run, link)) {
    screen->SetError(core.translate(receiveShareErrorKey(err, kGenericError)));
    return;
  }
  if (Error err = core.remoteSyncService->SyncReceivedShares(run, *core.observer)) {
    core.logger.Warn("failed to sync received shares after accept", slog::Err(err));
  }
  Result<Share> share = core.OpenShare(run, link);
  if (!share) {
    screen->SetError(core.translate(kGenericError));
    return;
  }
  std::optional<db::Collection> album = albumOf(*core.repo, *share);
  if (!album) {
    screen->SetError(core.translate(kGenericError));
    return;
  }
  core.StartSync();
  showAccepted(core, *screen, album->ID);
}

void receiveShareDelegate::CancelRequested() {
  if (auto a = app(core_)) a->ClearReceiveShareUrl();
}

// ---- shareBottomSheetDelegate ----

namespace {

// The sheet's answer to one creation.
void report(OrvantaCore& core, const Result<ShareResult>& made) {
  auto sheet = shareSheet(core);
  if (!sheet) return;
  if (!made) {
    sheet->SetError(made.error().Text());
    return;
  }
  sheet->SetResult(made->Link, made->LinkDisplay, std::string(made->QRCode.begin(), made->QRCode.end()));
}


}  // namespace

void shareBottomSheetDelegate::CreateAdHocShare(const viewmodels::ShareBottomSheetCreateRequest& req) {
  OrvantaCore& core = core_;
  ShareParameters params{
      .Password = "",
      .Name = req.Name,
      .ValidMinutes = req.ValidMinutes,
      .IDList = idsToString(req.SelectedIDs),
      .AllowUploads = req.AllowUploads,
  };
  constexpr char task[] = "ad-hoc share";
  if (Error err = core.goAsync(task, [&core, params](const Context& ctx) mutable {
        core.crashGuarded([&] {
          CoreContext run = NewCoreContextWithParent(ctx);
          Result<ShareResult> made = core.CreateAdHocShareSync(run, params);
          run.Cancel();
          report(core, made);
        });
      })) {
    logRefused(core.logger, task, err);
    report(core, Fail(err));
  }
}

void shareBottomSheetDelegate::CreateCollectionShare(const viewmodels::ShareBottomSheetCreateRequest& req) {
  OrvantaCore& core = core_;
  ShareCollectionParameters params{
      .Password = "",
      .ValidMinutes = req.ValidMinutes,
      .CollectionId = req.CollectionID,
      .AllowUploads = req.AllowUploads,
  };
  constexpr char task[] = "album share";
  if (Error err = core.goAsync(task, [&core, params](const Context& ctx) mutable {
        core.crashGuarded([&] {
          CoreContext run = NewCoreContextWithParent(ctx);
          Result<ShareResult> made = core.CreateCollectionShareSync(run, params);
          run.Cancel();
          report(core, made);
        });
      })) {
    logRefused(core.logger, task, err);
    report(core, Fail(err));
  }
}

Result<std::vector<viewmodels::ShareBottomSheetNativeFileData>> shareBottomSheetDelegate::PrepareNativeShare(
    const std::vector<int64_t>& ids, const std::string& representation,
    const std::function<void(int64_t prepared)>& progress) {
  std::vector<viewmodels::ShareBottomSheetNativeFileData> files;
  files.reserve(ids.size());
  for (int64_t id : ids) {
    Result<ShareableFile> file = core_.GetShareableFile(id, representation);
    if (!file) return Fail(file.error());
    files.push_back({.Path = file->Path, .Size = file->Size});
    if (progress) progress(static_cast<int64_t>(files.size()));
  }
  return files;
}

// ---- Attachment ----

void OrvantaCore::attachShareDelegates() {
  if (!viewModels) return;
  if (viewModels->ReceiveShareViewModel) {
    viewModels->ReceiveShareViewModel->SetDelegate(std::make_shared<receiveShareDelegate>(*this));
  }
  if (viewModels->ShareBottomSheetViewModel) {
    viewModels->ShareBottomSheetViewModel->SetDelegate(std::make_shared<shareBottomSheetDelegate>(*this));
  }
}

}  // namespace orvanta::core
