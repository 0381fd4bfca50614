/*
 * Implements the media operations of ApiClient and the checks on video segments. The operations
 * with a JSON body hand method, path, body and expected status to a shared request helper along
 * with rest_, and differ in whether they return the status, a decoded answer or just an error.
 * GetHLSRep builds its own request instead, because its answer is returned as raw text. The
 * Validate methods work on local values and send nothing.
 */
#include "api/media.h"

#include "api/api.h"
#include "api/json_span.h"
#include "api/media_json.h"
#include "api/rest_json.h"

namespace orvanta::api {

namespace {
constexpr std::chrono::seconds kConfirmUploadTimeout{120};
// 1,073,741,824 bytes. The shift is done in int64_t to match the type of Segment::Size.
constexpr int64_t kMaxSegmentSize = int64_t{1} << 30;
}  // namespace

Result<StatusAnswer<CreateMediaResponse>> ApiClient::CreatePhotoMediaRequest(const Context& ctx,
                                                                             const CreateMediaRequest& request) const {
  return RequestWithBodyStatus<CreateMediaResponse>(ctx, *rest_, "POST", "/api/v1/media", request, 200);
}

Result<StatusAnswer<CreateVideoResponse>> ApiClient::CreateVideoMediaRequest(const Context& ctx,
                                                                             const CreateVideoRequest& request) const {
  return RequestWithBodyStatus<CreateVideoResponse>(ctx, *rest_, "POST", "/api/v1/media/video", request, 200);
}

// Takes the checksums by value and moves them into the body, so a caller can give up its map
// without a copy. The id travels in the query, not in the body.
Result<StatusAnswer<Media>> ApiClient::ConfirmUpload(const Context& ctx, ID id, Checksums checksums) const {
  return RequestWithBodyStatusTimeout<Media>(ctx, *rest_, "PUT", "/api/v1/media/confirm-upload?id=" + id.String(),
                                             ConfirmUploadRequest{std::move(checksums)}, 200,
                                             kConfirmUploadTimeout);
}

// The span is written directly as a JSON array by the codec in api/json_span.h. It does not own
// the items, so they must stay alive and unchanged until the call returns.
Result<PushMediaConflictResponse> ApiClient::PushMediaChanges(const Context& ctx,
                                                              std::span<const PushMediaRequestItem> items) const {
  return RequestWithBody<PushMediaConflictResponse>(ctx, *rest_, "PUT", "/api/v1/media/push", items);
}

Error ApiClient::AddDefaultKey(const Context& ctx, std::span<const MediaAddDefaultKeyRequestItem> items) const {
  return RequestWithBodyNoResponse(ctx, *rest_, "POST", "/api/v1/media/default-key", items);
}

Error ApiClient::TrashMedias(const Context& ctx, const TrashMediasRequest& request) const {
  return RequestWithBodyNoResponse(ctx, *rest_, "PUT", "/api/v1/media/trash", request);
}

// Uses the same body type as TrashMedias, so the method and path alone decide whether the listed
// items are trashed or deleted.
Error ApiClient::EmptyTrash(const Context& ctx, const TrashMediasRequest& request) const {
  return RequestWithBodyNoResponse(ctx, *rest_, "DELETE", "/api/v1/media", request);
}

Result<std::string> ApiClient::GetHLSRep(const Context& ctx, ID id, std::string_view rep) const {
  HttpRequest request;
  request.method = "GET";
  // Representation names need no escaping; escaping keeps any other text inside its parameter.
  request.url = fmt::format("{}/api/v1/hls/rep?rep={}&id={}", rest_->BaseUrl(), QueryEscape(rep), id.String());
  // A local copy, so the body limit set next applies to this request and leaves the shared
  // client's settings alone.
  HttpClient client = rest_->Client();
  client.maxBodyBytes = kMaxAnswerBytes;
  auto response = client.Do(ctx, std::move(request));
  if (!response) return response.error();
  // The error carries the status but not the body, which is dropped.
  if (response->status != 200) return Errorf("received status {} != 200", response->status);
  return std::move(response->body);
}

// Both ends of the size range are allowed: 0 and 1073741824 pass, 1073741825 fails. Size is
// checked first, so it is the one reported when both values are bad.
Error Segment::Validate() const {
  if (Size < 0 || Size > kMaxSegmentSize) return Errorf("invalid segment size {}", Size);
  if (Duration < 0) return Errorf("invalid segment duration {}", Duration);
  return {};
}

// Representations are visited in key order, so "1920le" is checked before "orig", and each name
// before its segments. An empty map passes, as does a representation without segments.
Error Chunks::Validate() const {
  for (const auto& [rep, segments] : *this) {
    if (rep != kVideoRepOrig && rep != kVideoRep1920le) return Errorf("invalid video representation '{}'", rep);
    for (const Segment& s : segments) {
      if (auto err = s.Validate()) return err;
    }
  }
  return {};
}

}  // namespace orvanta::api
