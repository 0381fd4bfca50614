// The share area: creates share links for albums and ad-hoc selections, opens and accepts links
// others sent, and lists, changes and deletes the shares the account made. The records and the
// reading of a link are in core/share.h.
//
// Owns no state; reads the runtime's collaborators at each use and uploads through the core's
// hook. Threads: each operation runs on its caller's thread (the asynchronous creations on a
// task of the runtime's executor). Each is guarded (an escaped exception, such as a too low
// iteration count, answers the Panic error) and timed under its name; the service calls and the
// creations' library calls run under ctx. Each key derivation takes at least a million PBKDF2
// rounds: hosts call these off their interface thread.
//
// Offline, every one but OpenShare fails with "common.offline"; the creations and ReceiveShare
// without a stored account with "requires logged in account", before any request. No password,
// link fragment or access key appears in a log line or an error text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/core_types.h"
#include "core/share.h"
#include "core/types.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::api {
struct CreateShareResponse;
struct Share;
}  // namespace orvanta::api

namespace orvanta::core {

class CoreRuntime;
class ShareCallback;

class ShareArea {
 public:
  // uploadNow uploads one queued medium on the caller's thread (the core's ProcessUploadItem).
  using UploadNow = std::function<Error(const CoreContext& ctx, int64_t id)>;
  ShareArea(CoreRuntime& rt, UploadNow uploadNow) : rt(rt), uploadNow_(std::move(uploadNow)) {}
  ShareArea(const ShareArea&) = delete;
  ShareArea& operator=(const ShareArea&) = delete;

  // DEBUG "called CreateAdHocShareSync" (`idList`, `name`, `allowUploads`). In order: offline;
  // no account; the id list (IDListFromString's error; none: "common.invalid_params"); each
  // medium read ("failed to find media by id or media is not uploaded: %d") and, without a
  // service id, uploaded first (uploadBeforeSharing) and read again ("creating local media
  // remotely did not work, remoteID is still nil: %d"); the name and password generated when
  // empty and written back into params; the account's KdfParams and the share keys; a fresh
  // album key sealed with the share index key and the account's index key, the name and the
  // password sealed with it ("failed to encrypt password with indexKey"); every medium's key
  // sealed with the album key; POST /api/v1/share/adhoc, valid until now + ValidMinutes. The
  // answer gives the result (shareResultOf; a QR code error is answered though the share then
  // exists on the service). Media uploaded before a failure stay uploaded.
  orvanta::Result<ShareResult> CreateAdHocShareSync(const CoreContext& ctx, ShareParameters& params);
  // DEBUG "called CreateCollectionShareSync" (`collectionId`, `allowUploads`). In order: offline;
  // no account; the album ("invalid collectionID: %d"); its media ("failed to get media for
  // collection %d: %w"), those without a service id uploaded first as above (not read again);
  // an album without a service id pushed by the sync engine's SyncLocalChanges ("failed to sync
  // local changes before sharing: %w") and read again ("creating local collection remotely did
  // not work, remoteID is still nil: %d"); the password generated when empty and written back;
  // KdfParams and the share keys; the album key sealed with the share index key, the password
  // with the album key; POST /api/v1/share; the answer as above.
  orvanta::Result<ShareResult> CreateCollectionShareSync(const CoreContext& ctx, ShareCollectionParameters& params);
  // DEBUG "called CreateAdHocShare" (`idList`), resp. "called CreateCollectionShare"
  // (`collection`), then the synchronous form through wrapSyncCall over a copy of params: the
  // callback gets Error with the error's text or Result, never on the caller's thread.
  void CreateAdHocShare(const CoreContext& ctx, ShareParameters params, std::shared_ptr<ShareCallback> callback);
  void CreateCollectionShare(const CoreContext& ctx, ShareCollectionParameters params,
                             std::shared_ptr<ShareCallback> callback);
  // CreateAdHocShareSync over a record of the arguments, under a context never cancelled.
  orvanta::Result<ShareResult> CreateAdHocShareIOS(const std::string& password, const std::string& name,
                                                   const std::string& idList, int64_t validMinutes, bool allowUploads);
  // A preview of a link: DEBUG "called OpenShare" (`link` without its "#" part); ExtractURLParts'
  // error; the share's own key-derivation settings (ShareKdfParams) and keys; GetShare; the album
  // key ("could not decrypt collection key: %w") and name ("could not decrypt collection name:
  // %w"). The Share has the name, the share id, the permission, the link's password, the link as
  // given, the album key, the album's service id and the creator's; no ValidUntil.
  orvanta::Result<Share> OpenShare(const CoreContext& ctx, const std::string& link);
  // Accepts a link into the account: offline; no account; the account's KdfParams (not the
  // share's); ExtractURLParts ("invalid share link: %w"); the keys and GetShare; the album key
  // ("failed to decrypt collection key: %w") sealed again with the account's index key; POST
  // /api/v1/share/receive; then the share id and the link go to the sync engine's
  // SetPendingShareLink. Nothing is written to the library: the next pull of received shares
  // stores the album with its link.
  Error ReceiveShare(const CoreContext& ctx, const std::string& link);
  // DEBUG "called GetCreatedShares": offline; GET /api/v1/share/created; each record mapped
  // (mapShare) in the service's order; one that fails is left out with WARN "failed to map
  // share" (`shareId`, `err`).
  orvanta::Result<ShareList> GetCreatedShares(const CoreContext& ctx);
  // DEBUG "called SetShareValidity" (`shareId`, `validUntil`): validUntil as RFC 3339 ("could
  // not parse validUntil: %w", before the connection is checked); offline; PUT /api/v1/share
  // with the share id as an unsigned decimal (0 when it is none) and permission 1 or 0.
  Error UpdateShare(const CoreContext& ctx, const std::string& shareId, const std::string& validUntil,
                    bool allowUploads);
  // DEBUG "called DeleteShare" (`shareId`): offline; DELETE /api/v1/share for the id as above.
  Error DeleteShare(const CoreContext& ctx, const std::string& shareId);

 private:
  // A medium without service id queued (-5; "failed to set media state to scanned: %w") and
  // uploaded on this thread through uploadNow ("failed to upload media %d before sharing: %w").
  Error uploadBeforeSharing(const CoreContext& ctx, int64_t id);
  // The share keys of password from the account's key-derivation settings.
  orvanta::Result<shareKeys> accountShareKeys(const Context& ctx, const std::string& password);
  // The created share's result from the service's answer: Link, LinkDisplay and QRCode
  // (GenerateQrCode's error answered).
  orvanta::Result<ShareResult> shareResultOf(const api::CreateShareResponse& answer, const std::string& password);
  // One created share: its album in the library by service id ("could not find collection for
  // share (ad hoc share): %d", so ad-hoc albums the library does not hold are left out), the
  // password opened with the album key, else with indexKey ("could not decrypt password with
  // collection or index key: %w"), the name with the album key ("could not decrypt collection
  // name: %w"). Link is the record's link, "#" and the password; ValidUntil RFC 3339 with the
  // shortest fraction, empty when the share has no end.
  orvanta::Result<Share> mapShare(const Context& ctx, const std::vector<uint8_t>& indexKey, const api::Share& share);

  CoreRuntime& rt;
  const UploadNow uploadNow_;
};

}  // namespace orvanta::core
