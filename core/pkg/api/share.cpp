/*
 * Sends the share operations to the service and opens the sealed fields of a share on the client.
 * The request methods each make one call: they return the decoded record, or just an error where
 * no answer is read. The field methods work without the network, on bytes already held in the
 * record and a key given by the caller.
 */
#include "api/share.h"

#include "api/account_json.h"
#include "api/api.h"
#include "api/base64.h"
#include "api/rest_json.h"
#include "api/share_json.h"
#include "crypto/envelope.h"

namespace orvanta::api {

Result<CreateShareResponse> ApiClient::CreateCollectionShare(const Context& ctx,
                                                             const CreateShareRequest& request) const {
  return RequestWithBody<CreateShareResponse>(ctx, *rest_, "POST", "/api/v1/share", request);
}

Result<CreateShareResponse> ApiClient::CreateAdHocShare(const Context& ctx,
                                                        const CreateAdHocShareRequest& request) const {
  return RequestWithBody<CreateShareResponse>(ctx, *rest_, "POST", "/api/v1/share/adhoc", request);
}

Result<KdfSettings> ApiClient::ShareKdfParams(const Context& ctx, ID shareId) const {
  return GetRequest<KdfSettings>(ctx, *rest_, "/api/v1/share/kdf?shareId=" + shareId.String(), 200);
}

// The key's text form is escaped, so a character such as + or & in it cannot alter the query.
Result<ShareOpen> ApiClient::GetShare(const Context& ctx, ID shareId, std::span<const uint8_t> accessKey) const {
  // The request layer keeps the query out of log lines and error texts.
  return GetRequest<ShareOpen>(
      ctx, *rest_,
      fmt::format("/api/v1/share?shareId={}&accessKey={}", shareId.String(), QueryEscape(EncodeBinary(accessKey))),
      200);
}

Error ApiClient::UpdateShare(const Context& ctx, const UpdateShareRequest& request) const {
  return RequestWithBodyNoResponse(ctx, *rest_, "PUT", "/api/v1/share", request);
}

Error ApiClient::DeleteShare(const Context& ctx, ID shareId) const {
  return RequestNoBodyNoResponse(ctx, *rest_, "DELETE", "/api/v1/share?shareId=" + shareId.String());
}

// Same method and path as DeleteShare; the parameter name alone tells the two apart, collectionId
// here and shareId there.
Error ApiClient::LeaveShare(const Context& ctx, ID collectionId) const {
  return RequestNoBodyNoResponse(ctx, *rest_, "DELETE", "/api/v1/share?collectionId=" + collectionId.String());
}

Result<ShareList> ApiClient::GetCreatedShares(const Context& ctx) const {
  return GetRequest<ShareList>(ctx, *rest_, "/api/v1/share/created", 200);
}

Error ApiClient::ReceiveShare(const Context& ctx, const ReceiveShareRequest& request) const {
  return RequestWithBodyNoResponse(ctx, *rest_, "POST", "/api/v1/share/receive", request);
}

// ---- sealed fields -----------------------------------------------------------------------------

Result<Bytes> Share::Key(std::span<const uint8_t> key) const {
  // The empty check gives a missing field its own error, distinct from a failed decryption.
  if (CryKey.empty()) return Fail(Error("could not decrypt key because cryKey is nil"));
  return crypto::Decrypt(CryKey, key);
}

Result<std::string> Share::Name(std::span<const uint8_t> key) const {
  if (CryName.empty()) return Fail(Error("could not decrypt name because cryName is nil"));
  auto plain = crypto::Decrypt(CryName, key);
  // A decryption error is passed on unchanged here, whereas Password adds its own text in front.
  if (!plain) return plain.error();
  return std::string(plain->begin(), plain->end());
}

Result<std::string> Share::Password(std::span<const uint8_t> key) const {
  if (CryPassword.empty()) return Fail(Error("could not decrypt password because cryPassword is nil"));
  auto plain = crypto::Decrypt(CryPassword, key);
  if (!plain) return Fail(Wrap(plain.error(), "could not decrypt cryPassword"));
  return std::string(plain->begin(), plain->end());
}

// Reports the first failing check in the order id, access key, sealed key. An access key of 1 to
// 1000 bytes passes, the sealed key must have exactly 60. ReceiveShare does not call this itself.
Error ReceiveShareRequest::Validate() const {
  if (Id.Int64() == 0) return Error("invalid id");
  if (AccessKey.empty() || AccessKey.size() > 1000) return Error("invalid access key");
  if (CryKey.size() != 60) return Error("invalid cry key");
  return {};
}

}  // namespace orvanta::api
