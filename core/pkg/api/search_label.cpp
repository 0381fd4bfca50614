/*
 * Turns the search-label operations into single requests: creation returns the decoded labels,
 * while update, removal and purge return just an error or none.
 */
#include "api/search_label.h"

#include "api/api.h"
#include "api/json_span.h"
#include "api/rest_json.h"
#include "api/search_label_json.h"

namespace orvanta::api {

Result<CreateSearchLabelResponse> ApiClient::CreateSearchLabels(
    const Context& ctx, std::span<const CreateSearchLabelRequestEntry> entries) const {
  return RequestWithBody<CreateSearchLabelResponse>(ctx, *rest_, "POST", "/api/v1/search-label", entries);
}

// Any status but 204 is an error.
Error ApiClient::UpdateSearchLabels(const Context& ctx, std::span<const UpdateSearchLabelRequestEntry> entries) const {
  return RequestWithBodyNoResponse(ctx, *rest_, "PATCH", "/api/v1/search-label", entries);
}

Error ApiClient::RemoveSearchLabels(const Context& ctx, std::span<const ID> ids) const {
  // Ids A and B give "?id=A,B". An empty span still sends the request, with nothing after "id=".
  std::string path = "/api/v1/search-label?id=";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) path += ',';
    path += ids[i].String();
  }
  return RequestNoBodyNoResponse(ctx, *rest_, "DELETE", path);
}

Error ApiClient::PurgeDeletedSearchLabels(const Context& ctx) const {
  return RequestNoBodyNoResponse(ctx, *rest_, "DELETE", "/api/v1/search-label/purge");
}

}  // namespace orvanta::api
