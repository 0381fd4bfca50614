/*
 * Maps each collection operation to one call of a request helper on the ApiClient's REST client.
 * Create and update decode the answer into a record, while the others report only an Error.
 */
#include "api/collection.h"

#include "api/api.h"
#include "api/collection_json.h"
#include "api/json_span.h"
#include "api/rest_json.h"
#include "api/sync_listings_json.h"

namespace orvanta::api {

Result<Collection> ApiClient::CreateCollection(const Context& ctx, const CreateCollectionRequest& request) const {
  return RequestWithBody<Collection>(ctx, *rest_, "POST", "/api/v1/collection", request);
}

Result<UpdateResponse> ApiClient::UpdateCollection(const Context& ctx, const UpdateCollectionRequest& request) const {
  return RequestWithBody<UpdateResponse>(ctx, *rest_, "PUT", "/api/v1/collection", request);
}

// The id travels in the query, since this request has no body.
Error ApiClient::DeleteCollection(const Context& ctx, ID collectionId) const {
  return RequestNoBodyNoResponse(ctx, *rest_, "DELETE", "/api/v1/collection?id=" + collectionId.String());
}

Error ApiClient::AddToCollection(const Context& ctx, std::span<const CollectionAddMediaRequestItem> items) const {
  return RequestWithBodyNoResponse(ctx, *rest_, "POST", "/api/v1/collection/media", items);
}

// The vector converts to a span, so both calls send the same request.
Error ApiClient::AddMediaToCollection(const Context& ctx, const CollectionAddMediaRequest& request) const {
  return AddToCollection(ctx, request);
}

// Unlike DeleteCollection, this DELETE names its targets in a JSON array body.
Error ApiClient::RemoveMediaFromCollection(const Context& ctx,
                                           std::span<const CollectionRemoveMediaRequestItem> items) const {
  return RequestWithBodyNoResponse(ctx, *rest_, "DELETE", "/api/v1/collection/media", items);
}

}  // namespace orvanta::api
