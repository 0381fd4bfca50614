/*
 * Passes searches, suggestions and indexing runs to the index service, and a reset to the
 * repository. Search and Autocomplete turn a failure into an empty list, so their callers cannot
 * tell it from a search without matches; the other calls return the Error they receive unchanged.
 */
#include "search/search_service.h"

#include <utility>

#include "utils/text.h"

namespace orvanta::search {

SearchService::SearchService(std::shared_ptr<db::Repo> repo, slog::Logger logger,
                             std::shared_ptr<IndexService> indexService)
    : repo_(std::move(repo)), logger_(std::move(logger)), indexService_(std::move(indexService)) {}

std::vector<db::Medium> SearchService::Search(const Context& ctx, const std::string& text) {
  std::string q(TrimSpace(text));
  if (q.empty()) return {};
  auto media = indexService_->SearchMedia(ctx, q);
  if (!media) return {};
  // Moves the list out of the local result; returning *media alone would copy every row.
  return std::move(*media);
}

std::vector<AutoComplete> SearchService::Autocomplete(const Context& ctx, const std::string& text) {
  std::string q(TrimSpace(text));
  if (q.empty()) return {};
  auto suggestions = indexService_->GetAutoCompletes(ctx, q);
  if (!suggestions) {
    logger_.Error(suggestions.error().Text());
    return {};
  }
  return std::move(*suggestions);
}

Error SearchService::StartIndexing(const Context& ctx, IndexObserver* observer) {
  // The observer is handed on as a raw pointer; this class neither keeps nor deletes it.
  return indexService_->IndexMediaItems(ctx, observer);
}

Error SearchService::IndexLabelType(const Context& ctx, int labelType, IndexObserver* observer) {
  return indexService_->IndexMediaItemsForType(ctx, labelType, observer);
}

Error SearchService::IndexMediaItem(const Context& ctx, const db::Medium& medium) {
  return indexService_->IndexMediaItem(ctx, medium);
}

Error SearchService::QuickIndexItems(const Context& ctx, IndexObserver* observer) {
  return indexService_->QuickIndexItems(ctx, observer);
}

Error SearchService::IndexerUnavailable(int id) { return indexService_->Unavailable(id); }

// The one call that goes past the index service, and the only use of repo_ here.
Error SearchService::ResetIndex(const Context& ctx) { return repo_->ResetIndex(ctx); }

}  // namespace orvanta::search
