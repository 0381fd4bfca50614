// The core's delegates of the sharing screens: the receive screen, on which a user opens a share
// link someone sent (preview, accept, cancel), and the share sheet, from which a user shares
// selected media or an album and prepares local files for the host's own share dialog. The share
// operations are the share area's (core/share/share_area.h); the files the core's
// GetShareableFile.
//
// Each holds references to the core's runtime and share area and the core's hooks it needs; the
// core attaches them to its view models when it is built and outlives them; they keep no state.
// Outcomes reach the screens only through the setters of the core's view models (the receive
// screen, the share sheet, the app's navigation), so two requests in quick succession run side
// by side and the later outcome to arrive stays.
//
// Threads: loading, accepting and both creations each start one task on the core's executor and
// return at once; every task runs under its own core context, a child of the executor's, which
// nothing but the core's Close cancels. After Close no task starts: ERROR "could not start
// <task>" (`err`), and the receive screen shows "receive_share.error.generic", the sheet the
// refusal's text.
// CancelRequested and PrepareNativeShare run on the caller's thread.
//
// Secrets: a share link carries the share's password after "#". No log line of these delegates
// holds a link or any part of it (the core's operations log at most the part before "#").
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/types.h"
#include "utils/context.h"
#include "utils/error.h"
#include "viewmodels/receive_share_view_model.h"
#include "viewmodels/share_sheet_view_model.h"

namespace orvanta::core {

class CoreRuntime;
class ShareArea;

// The system's name. Each id in decimal, joined with "," and nothing else: {3, 10, 42} gives
// "3,10,42"; no ids give "".
std::string idsToString(const std::vector<int64_t>& ids);

// The translation key of a failure on the receive screen: "receive_share.error.offline" when the
// error's text is exactly "common.offline" (a missing connection, also when wrapped it is not),
// otherwise `otherwise`.
const char* receiveShareErrorKey(const Error& err, const char* otherwise);

// The receive screen's delegate. Failures become the translation of one key on the screen
// (SetError); their causes are not shown.
//
// LoadRequested (task "receive share load"): with no account logged in,
// "receive_share.error.not_logged_in", before any request. Then OpenShare (a failure:
// receiveShareErrorKey with "receive_share.error.invalid_link"); a share the logged-in account
// created gives "receive_share.error.own_share"; a share whose album the library holds (by its
// service id in decimal) marked as received was accepted before, so success at once (below);
// any other share gets SetPreview with its name and whether it allows uploads.
//
// AcceptRequested (task "receive share accept"): ReceiveShare (a failure: receiveShareErrorKey
// with "receive_share.error.generic"); then the received shares and their media are pulled now
// (the sync engine's SyncReceivedShares, reporting to the core's observer hub; it waits at most
// for the share phase of a running pass), a failure being WARN "failed to sync received shares
// after accept" (`err`) while the acceptance goes on; then OpenShare again and the share's album
// in the library (a failure of either, or no album: "receive_share.error.generic"); last
// StartSync (nothing when a pass runs), then success.
//
// Success: SetAcceptSuccess with the album's local id, the app's pending share link cleared and
// the app sent to "/album" with the local id in decimal, keeping the back stack.
//
// CancelRequested clears the app's pending share link.
class receiveShareDelegate final : public viewmodels::ReceiveShareDelegate {
 public:
  // startSync is the core's StartSync.
  receiveShareDelegate(CoreRuntime& rt, ShareArea& shares, std::function<void()> startSync)
      : rt_(rt), shares_(shares), startSync_(std::move(startSync)) {}

  void AcceptRequested(const std::string& link) override;
  void CancelRequested() override;
  void LoadRequested(const std::string& link) override;

 private:
  // The tasks' bodies; they reach only what the core owns, which outlives its tasks.
  static void load(CoreRuntime& rt, ShareArea& shares, const Context& ctx, const std::string& link);
  static void accept(CoreRuntime& rt, ShareArea& shares, const std::function<void()>& startSync, const Context& ctx,
                     const std::string& link);

  CoreRuntime& rt_;
  ShareArea& shares_;
  const std::function<void()> startSync_;
};

// The share sheet's delegate.
//
// CreateAdHocShare (task "ad-hoc share"): CreateAdHocShareSync with the request's name, minutes
// and upload permission, idsToString of its selected ids and an empty password (the operation
// makes one). CreateCollectionShare (task "album share"): CreateCollectionShareSync with the
// request's album, minutes and upload permission and an empty password; its name and ids are
// not used. `IncludeMeta` goes to neither: the share operations take no such setting. Either
// ends in the sheet's SetResult (link, display link, QR code JPEG) or SetError with the error's
// own text (for a missing connection the host's key "common.offline").
//
// PrepareNativeShare: per id in order, the core's GetShareableFile in the representation; the
// first failure is returned at once with no list (files prepared before it stay); after each file
// progress, when given, hears how many are ready (1, 2, ...). The list is in the order of the ids.
class shareBottomSheetDelegate final : public viewmodels::ShareBottomSheetDelegate {
 public:
  // shareableFile is the core's GetShareableFile.
  using ShareableFileOf = std::function<Result<ShareableFile>(int64_t mediaId, const std::string& rep)>;
  shareBottomSheetDelegate(CoreRuntime& rt, ShareArea& shares, ShareableFileOf shareableFile)
      : rt_(rt), shares_(shares), shareableFile_(std::move(shareableFile)) {}

  void CreateAdHocShare(const viewmodels::ShareBottomSheetCreateRequest& req) override;
  void CreateCollectionShare(const viewmodels::ShareBottomSheetCreateRequest& req) override;
  Result<std::vector<viewmodels::ShareBottomSheetNativeFileData>> PrepareNativeShare(
      const std::vector<int64_t>& ids, const std::string& representation,
      const std::function<void(int64_t prepared)>& progress) override;

 private:
  CoreRuntime& rt_;
  ShareArea& shares_;
  const ShareableFileOf shareableFile_;
};

}  // namespace orvanta::core
