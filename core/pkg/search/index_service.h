// The index service: runs the indexers over the library's media and stores their labels, and
// answers autocomplete suggestions and label searches. The search service is the façade the core
// calls.
//
// Storing one medium's labels of one indexer: the labels in the indexer's order, or, when it
// found none and the path stores placeholders, its placeholder (type = the indexer's ID, empty
// text, the service's label language, order 99999, hidden), which marks the medium as indexed.
// They go to the library in one transaction (db::Repo::InsertSearchLabelsForMedium): a
// constraint violation skips only its own statement, any other failure stores nothing of that
// medium. The service's label language is LanguageID of the translations.
//
// Thread safety: every operation may be called from any thread. The indexer list is guarded by
// a lock; runs work on a copy of it taken when they start.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "db/models.h"
#include "db/repo.h"
#include "i18n/translations.h"
#include "platform/platform.h"
#include "search/indexer.h"
#include "utils/context.h"
#include "utils/error.h"
#include "utils/slog.h"

namespace orvanta::search {

inline constexpr int64_t kPlaceholderOrder = 99999;

class IndexService {
 public:
  IndexService(std::shared_ptr<db::Repo> repo, slog::Logger logger, std::shared_ptr<i18n::Translations> translations,
               int workerCount, std::vector<std::shared_ptr<Indexer>> indexers = {});

  // Appends the indexer (INFO "Added new indexer" with name and id), unless one with its ID is
  // registered: then WARN "Indexer already exists" and nothing changes.
  void AddIndexer(std::shared_ptr<Indexer> indexer);

  // The repository's work list of the label type.
  Result<std::vector<db::Medium>> GetNotIndexedMediaItems(const Context& ctx, int labelType);

  // One indexer over its whole work list on a pool of the worker count (half of it, at least 1,
  // for an indexer that uses AI), one task per medium with its own copy. The observer, when
  // given, first gets (progress text, N), then N minus the count each finished medium's own
  // increment produced. The progress text is the translation of "indexing_" and the name. A
  // medium whose indexer fails is logged at ERROR "error indexing media item" (not when the
  // cause is the context's end) and stays in the work list; one whose labels cannot be stored
  // ends silently. Cancellation stops the submissions and the pool; the run still succeeds.
  // Error: "failed to get not indexed media items: %w". An indexer that cannot run here
  // (Indexer::Unavailable) is skipped with one WARN "indexer cannot run here, skipped" (`indexer`,
  // `err`) and nothing else: no work list, no report, no error.
  Error IndexMediaItemsWith(const Context& ctx, Indexer& indexer, IndexObserver* observer);
  // Every registered indexer in order ("using indexer <name>" at INFO before each); the first
  // error ends the run. The observer gets ("", 0) on every way out.
  Error IndexMediaItems(const Context& ctx, IndexObserver* observer);
  // The first indexer with that ID: "indexer %d not found" when none. No final ("", 0).
  Error IndexMediaItemsForType(const Context& ctx, int id, IndexObserver* observer);
  // As IndexMediaItems over the indexers named "time", "geo" and "camera".
  Error QuickIndexItems(const Context& ctx, IndexObserver* observer);

  // Every indexer over one medium, on the caller's thread. The feature flags "no_ai" (skips
  // indexers that use AI) and "face_recognition" (off: skips the face indexer) are read once. A
  // failing indexer is logged at WARN "indexer failed for media item" and the next one runs; a
  // storing failure is returned at once. An indexer that cannot run here is skipped silently.
  Error IndexMediaItem(const Context& ctx, const db::Medium& medium);
  // Why the first registered indexer with that ID cannot run here; empty when it can, or when
  // none is registered.
  Error Unavailable(int id) const;
  // The indexer named "time" over one medium, labels stored without a placeholder; its failure
  // and a storing failure are returned.
  Error TimeIndexMediaItem(const Context& ctx, const db::Medium& medium);

  // Distinct media in state 2 or below, not hidden, actively related to a label whose text
  // contains the text after NormalizeDateQuery; newest capture time first.
  Result<std::vector<db::Medium>> SearchMedia(const Context& ctx, const std::string& text);
  // Labels, then persons, for the text after NormalizeDateQuery. Empty: up to 5 labels per
  // registered indexer type in registration order and the 5 persons in most media; otherwise
  // the labels containing it and up to 5 persons whose name starts with it. Persons named like
  // the translation of "Unnamed" are left out. Repository errors unchanged.
  Result<std::vector<AutoComplete>> GetAutoCompletes(const Context& ctx, const std::string& text);

  const std::shared_ptr<db::Repo>& Repo() const { return repo_; }
  // The pool size of a batch run, as given at construction.
  int WorkerCount() const { return workerCount_; }

 private:
  std::vector<std::shared_ptr<Indexer>> indexers() const;
  Error runIndexers(const Context& ctx, IndexObserver* observer, bool quickOnly);
  Error storeLabels(const Context& ctx, const Indexer& indexer, int64_t mediaId, const std::vector<SearchLabel>& labels,
                    bool withPlaceholder);
  std::string progressText(const Indexer& indexer) const;

  const std::shared_ptr<db::Repo> repo_;
  const slog::Logger logger_;
  const std::shared_ptr<i18n::Translations> translations_;
  const int workerCount_;
  mutable std::mutex mu_;  // guards indexers_
  std::vector<std::shared_ptr<Indexer>> indexers_;
};

// The worker count for the index service: the platform's, or 2 when it cannot tell (logged at
// WARN "failed to get worker count, using default" with err).
int IndexWorkerCount(platform::Platform& platform, const slog::Logger& logger);

}  // namespace orvanta::search
