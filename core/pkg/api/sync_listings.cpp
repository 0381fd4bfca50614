/*
 * Turns each listing call into one GET request whose answer is decoded into a PageResult. Five
 * listings share the Page helper, which appends the full page query to the path; the search-label
 * listing writes a shorter query itself and the anonymous-upload listing sends none. No cursor is
 * kept between calls, so the caller carries it from one page to the next.
 */
#include "api/sync_listings.h"

#include "api/api.h"
#include "api/rest_json.h"
#include "api/sync_listings_json.h"

namespace orvanta::api {

namespace {
template <class T>
Result<PageResult<T>> Page(const Context& ctx, const RestClient& rest, std::string_view path, const PageRequest& page) {
  // ToQuery brings its own question mark, so path must not contain a query: "/api/v1/sync/media"
  // becomes "/api/v1/sync/media?cursor=&sortField=updatedAt&sortDirection=asc&count=2000".
  return GetRequest<PageResult<T>>(ctx, rest, std::string(path) + page.ToQuery(), 200);
}
}  // namespace

Result<PageResult<MediaWithKey>> ApiClient::SyncMedia(const Context& ctx, const PageRequest& page) const {
  return Page<MediaWithKey>(ctx, *rest_, "/api/v1/sync/media", page);
}

Result<PageResult<Collection>> ApiClient::SyncCollection(const Context& ctx, const PageRequest& page) const {
  return Page<Collection>(ctx, *rest_, "/api/v1/sync/collection", page);
}

Result<PageResult<CollectionMedia>> ApiClient::SyncCollectionMedia(const Context& ctx, const PageRequest& page) const {
  return Page<CollectionMedia>(ctx, *rest_, "/api/v1/sync/collection/media", page);
}

Result<PageResult<ReceivedShare>> ApiClient::SyncReceivedShares(const Context& ctx, const PageRequest& page) const {
  return Page<ReceivedShare>(ctx, *rest_, "/api/v1/sync/share/received", page);
}

Result<PageResult<ReceivedShareMediaItem>> ApiClient::SyncReceivedShareMedia(const Context& ctx,
                                                                             const PageRequest& page) const {
  return Page<ReceivedShareMediaItem>(ctx, *rest_, "/api/v1/sync/share/media", page);
}

// The sort fields of the page are ignored here.
Result<PageResult<SearchLabel>> ApiClient::SyncSearchLabels(const Context& ctx, const PageRequest& page) const {
  // The cursor is escaped like ToQuery escapes it, so it cannot add parameters of its own.
  return GetRequest<PageResult<SearchLabel>>(
      ctx, *rest_, fmt::format("/api/v1/sync/search-label?cursor={}&count={}", QueryEscape(page.Cursor), page.Count),
      200);
}

// Takes no page, so neither a cursor nor a count is sent.
Result<PageResult<AnonymousUpload>> ApiClient::GetAnonymousUploads(const Context& ctx) const {
  return GetRequest<PageResult<AnonymousUpload>>(ctx, *rest_, "/api/v1/sync/media/anonymous-uploads", 200);
}

}  // namespace orvanta::api
