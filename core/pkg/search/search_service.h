// The search service: what the core calls for searches, suggestions and indexing runs, over the
// index service. Thread-safe as the index service is.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/models.h"
#include "db/repo.h"
#include "search/index_service.h"
#include "search/indexer.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::search {

class SearchService {
 public:
  SearchService(std::shared_ptr<db::Repo> repo, slog::Logger logger, std::shared_ptr<IndexService> indexService);

  // The text trimmed of white space; empty gives an empty list without asking the library.
  // Otherwise SearchMedia; a failure gives an empty list (not logged).
  std::vector<db::Medium> Search(const Context& ctx, const std::string& text);
  // The same trimming; GetAutoCompletes, whose failure is logged at ERROR (its text as the
  // message) and gives an empty list.
  std::vector<AutoComplete> Autocomplete(const Context& ctx, const std::string& text);

  Error StartIndexing(const Context& ctx, IndexObserver* observer);  // IndexMediaItems
  Error IndexLabelType(const Context& ctx, int labelType, IndexObserver* observer);  // IndexMediaItemsForType
  Error IndexMediaItem(const Context& ctx, const db::Medium& medium);
  Error QuickIndexItems(const Context& ctx, IndexObserver* observer);
  Error IndexerUnavailable(int id);  // IndexService::Unavailable
  // The repository's ResetIndex: the label cursor, every relation and every label go.
  Error ResetIndex(const Context& ctx);

 private:
  const std::shared_ptr<db::Repo> repo_;
  const slog::Logger logger_;
  const std::shared_ptr<IndexService> indexService_;
};

}  // namespace orvanta::search
