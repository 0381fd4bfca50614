// The service client: one method per endpoint of the service's REST API under /api/v1.
//
// An `ApiClient` is a handle on a shared RestClient (see api/rest.h for headers, timeouts,
// session loss and errors); copies share it. Every method may be called from any thread, and
// the setters may run while requests are in flight.
//
// Account and login (api/account.h records): an unexpected status gives an error of kind
// RestStatus whose text holds the status (a refused login: "unexpected status code from POST
// <base>/api/v1/account/login: 403, ..."); a 401 from "/api/v1/account/login" never marks the
// session invalid, one from any other path does.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "api/account.h"
#include "api/collection.h"
#include "api/media.h"
#include "api/rest.h"
#include "api/search_label.h"
#include "api/share.h"
#include "api/sync_listings.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::api {

class ApiClient {
 public:
  // NewApiClient.
  explicit ApiClient(std::shared_ptr<RestClient> rest) : rest_(std::move(rest)) {}

  void SetApiKey(std::optional<std::string> apiKey) const { rest_->SetApiKey(std::move(apiKey)); }
  void SetBaseUrl(std::string baseUrl) const { rest_->SetBaseUrl(std::move(baseUrl)); }
  std::string GetBaseUrl() const { return rest_->BaseUrl(); }
  // The client with API key, user agent, no redirects and the 20-second limit, for downloads.
  const HttpClient& GetHttpClient() const { return rest_->Client(); }
  void SetObserver(std::shared_ptr<ApiClientObserver> observer) const { rest_->SetObserver(std::move(observer)); }
  const RestClient& Rest() const { return *rest_; }

  // ---- account and login ----
  // POST /api/v1/account/kdf with {"email": ...}.
  Result<KdfSettings> KdfParams(const Context& ctx, std::string_view email) const;
  // POST /api/v1/account/login.
  Result<LoginResponse> Login(const Context& ctx, const LoginRequest& request) const;
  // GET /api/v1/account/login.
  Result<LoginResponse> GetLoginInfo(const Context& ctx) const;
  // GET /api/v1/account (AccountInfo and GetAccount make the same request).
  Result<Account> AccountInfo(const Context& ctx) const;
  Result<Account> GetAccount(const Context& ctx) const;
  // GET /api/v1/account/referrals.
  Result<ReferralInfo> GetReferrals(const Context& ctx) const;
  // PUT /api/v1/account/feature-settings, expects 204.
  Error UpdateSettings(const Context& ctx, const ChangeFeatureSettingsRequest& request) const;
  // POST /api/v1/account/logout, expects 204.
  Error Logout(const Context& ctx) const;
  // PUT /api/v1/account/reset, expects 204.
  Error ResetAccount(const Context& ctx) const;
  // GET /api/v1/version: the answer body as it is.
  Result<std::string> ServerInfo(const Context& ctx) const;

  // ---- media and uploads (api/media.h) ----
  // POST /api/v1/media and POST /api/v1/media/video: status 200 with the new record, or 409 with
  // the record already held; another status is its RestStatus error.
  Result<StatusAnswer<CreateMediaResponse>> CreatePhotoMediaRequest(const Context& ctx,
                                                                    const CreateMediaRequest& request) const;
  Result<StatusAnswer<CreateVideoResponse>> CreateVideoMediaRequest(const Context& ctx,
                                                                    const CreateVideoRequest& request) const;
  // PUT /api/v1/media/confirm-upload?id=ID with {"checksums": ...}, like creation; waits up to
  // 120 seconds.
  Result<StatusAnswer<Media>> ConfirmUpload(const Context& ctx, ID id, Checksums checksums) const;
  // PUT /api/v1/media/push: the service's records of the items it did not take as they were.
  Result<PushMediaConflictResponse> PushMediaChanges(const Context& ctx,
                                                     std::span<const PushMediaRequestItem> items) const;
  // POST /api/v1/media/default-key, expects 204.
  Error AddDefaultKey(const Context& ctx, std::span<const MediaAddDefaultKeyRequestItem> items) const;
  // PUT /api/v1/media/trash and DELETE /api/v1/media (for good), expect 204.
  Error TrashMedias(const Context& ctx, const TrashMediasRequest& request) const;
  Error EmptyTrash(const Context& ctx, const TrashMediasRequest& request) const;
  // GET /api/v1/hls/rep?rep=REP&id=ID: the playlist text, read up to kMaxAnswerBytes; another
  // status than 200 gives "received status N != 200".
  Result<std::string> GetHLSRep(const Context& ctx, ID id, std::string_view rep) const;

  // ---- sync listings (api/sync_listings.h); GET, one page each ----
  Result<PageResult<MediaWithKey>> SyncMedia(const Context& ctx, const PageRequest& page) const;
  Result<PageResult<Collection>> SyncCollection(const Context& ctx, const PageRequest& page) const;
  Result<PageResult<CollectionMedia>> SyncCollectionMedia(const Context& ctx, const PageRequest& page) const;
  Result<PageResult<ReceivedShare>> SyncReceivedShares(const Context& ctx, const PageRequest& page) const;
  Result<PageResult<ReceivedShareMediaItem>> SyncReceivedShareMedia(const Context& ctx, const PageRequest& page) const;
  // Sends only the cursor and the count of the page request.
  Result<PageResult<SearchLabel>> SyncSearchLabels(const Context& ctx, const PageRequest& page) const;
  // One answer, no paging.
  Result<PageResult<AnonymousUpload>> GetAnonymousUploads(const Context& ctx) const;

  // ---- collections (api/collection.h) ----
  Result<Collection> CreateCollection(const Context& ctx, const CreateCollectionRequest& request) const;
  Result<UpdateResponse> UpdateCollection(const Context& ctx, const UpdateCollectionRequest& request) const;
  Error DeleteCollection(const Context& ctx, ID collectionId) const;
  // POST /api/v1/collection/media, expects 204 (both make the same request).
  Error AddToCollection(const Context& ctx, std::span<const CollectionAddMediaRequestItem> items) const;
  Error AddMediaToCollection(const Context& ctx, const CollectionAddMediaRequest& request) const;
  // DELETE /api/v1/collection/media, expects 204.
  Error RemoveMediaFromCollection(const Context& ctx, std::span<const CollectionRemoveMediaRequestItem> items) const;

  // ---- shares (api/share.h) ----
  Result<CreateShareResponse> CreateCollectionShare(const Context& ctx, const CreateShareRequest& request) const;
  Result<CreateShareResponse> CreateAdHocShare(const Context& ctx, const CreateAdHocShareRequest& request) const;
  Result<KdfSettings> ShareKdfParams(const Context& ctx, ID shareId) const;
  // GET /api/v1/share?shareId=ID&accessKey=KEY with the key as percent-encoded Base64.
  Result<ShareOpen> GetShare(const Context& ctx, ID shareId, std::span<const uint8_t> accessKey) const;
  Error UpdateShare(const Context& ctx, const UpdateShareRequest& request) const;
  Error DeleteShare(const Context& ctx, ID shareId) const;
  Error LeaveShare(const Context& ctx, ID collectionId) const;
  Result<ShareList> GetCreatedShares(const Context& ctx) const;
  Error ReceiveShare(const Context& ctx, const ReceiveShareRequest& request) const;

  // ---- search labels and persons (api/search_label.h) ----
  Result<CreateSearchLabelResponse> CreateSearchLabels(const Context& ctx,
                                                       std::span<const CreateSearchLabelRequestEntry> entries) const;
  Error UpdateSearchLabels(const Context& ctx, std::span<const UpdateSearchLabelRequestEntry> entries) const;
  // DELETE /api/v1/search-label?id=A,B,...
  Error RemoveSearchLabels(const Context& ctx, std::span<const ID> ids) const;
  Error PurgeDeletedSearchLabels(const Context& ctx) const;

 private:
  std::shared_ptr<RestClient> rest_;
};

}  // namespace orvanta::api
