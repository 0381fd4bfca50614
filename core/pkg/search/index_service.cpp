/*
 * Fills the search labels of media by running indexers over them, and answers searches and
 * suggestions from those labels. A batch run takes a snapshot of the indexer list, asks the
 * repository which media an indexer has not handled, spreads them over a worker pool and stores
 * each result as it arrives. Single-medium calls run the same indexers one after another on the
 * caller's thread. The indexer list is the state guarded by mu_, and the methods that run indexers
 * work on a copy of it.
 */
#include "search/index_service.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "utils/date_text.h"
#include "utils/measure_time.h"
#include "worker/worker.h"

namespace orvanta::search {
namespace {

// Applies to each indexer separately, so an empty query with four indexers returns at most 20
// labels. It is not used for a typed query.
constexpr int kAutocompletesPerType = 5;
constexpr int kPersonSuggestions = 5;

// Tells a stopped run from a real failure, so that cancelling a batch does not log an error for
// every item in flight.
bool endedByContext(const Error& err) {
  return Is(err, ErrorKind::Cancelled) || Is(err, ErrorKind::DeadlineExceeded);
}

std::string runName(const db::Medium& medium, const Indexer& indexer) {
  return fmt::format("index {} with {}", medium.FileName, indexer.Name());
}

}  // namespace

// The doubled braces are fmt escapes for literal ones, giving for example "{3 beach 1 0 true}".
std::string SearchLabel::String() const {
  return fmt::format("{{{} {} {} {} {}}}", Type, Value, LanguageId, AutoCompleteOrder, Visible);
}

std::string LabelsText(const std::vector<SearchLabel>& labels) {
  std::string out = "[";
  for (size_t i = 0; i < labels.size(); i++) {
    if (i > 0) out += " ";
    out += labels[i].String();
  }
  return out + "]";
}

IndexService::IndexService(std::shared_ptr<db::Repo> repo, slog::Logger logger,
                           std::shared_ptr<i18n::Translations> translations, int workerCount,
                           std::vector<std::shared_ptr<Indexer>> indexers)
    : repo_(std::move(repo)),
      logger_(std::move(logger)),
      translations_(std::move(translations)),
      workerCount_(workerCount),
      indexers_(std::move(indexers)) {}

void IndexService::AddIndexer(std::shared_ptr<Indexer> indexer) {
  // Read before the move below, which empties the pointer while both log lines still need the
  // values.
  std::string name = indexer->Name();
  int id = indexer->ID();
  {
    std::lock_guard lock(mu_);
    // Identity is the ID, not the name: a second indexer with a known ID is dropped with a warning
    // and the first one stays. Check and insertion share one lock, so two concurrent adds cannot
    // both succeed.
    bool known = std::any_of(indexers_.begin(), indexers_.end(), [&](const auto& i) { return i->ID() == id; });
    if (!known) indexers_.push_back(std::move(indexer));
    if (known) {
      logger_.Warn("Indexer already exists", slog::String("name", name), slog::Int("id", id));
      return;
    }
  }
  logger_.Info("Added new indexer", slog::String("name", name), slog::Int("id", id));
}

// Returns a copy so that long indexing loops do not hold the lock. The shared pointers keep the
// indexers alive meanwhile, and one added during a run is picked up by the next call.
std::vector<std::shared_ptr<Indexer>> IndexService::indexers() const {
  std::lock_guard lock(mu_);
  return indexers_;
}

std::string IndexService::progressText(const Indexer& indexer) const {
  return translations_->GetTranslation("indexing_" + indexer.Name());
}

Result<std::vector<db::Medium>> IndexService::GetNotIndexedMediaItems(const Context& ctx, int labelType) {
  return repo_->GetNotIndexedMediaItems(ctx, labelType);
}

// Turns labels into database rows. With withPlaceholder an empty result still writes one
// invisible, textless row under the indexer's ID, the same ID GetNotIndexedMediaItems is asked
// about, so a medium that yielded nothing leaves a trace of having been processed.
Error IndexService::storeLabels(const Context& ctx, const Indexer& indexer, int64_t mediaId,
                                const std::vector<SearchLabel>& labels, bool withPlaceholder) {
  std::vector<db::MediumLabel> rows;
  rows.reserve(labels.size());
  for (const SearchLabel& l : labels) {
    rows.push_back({.Language = l.LanguageId,
                    .LabelType = l.Type,
                    .Text = l.Value,
                    .AutocompleteOrder = l.AutoCompleteOrder,
                    .Visible = l.Visible});
  }
  if (rows.empty() && withPlaceholder) {
    rows.push_back({.Language = translations_->LanguageID(),
                    .LabelType = indexer.ID(),
                    .Text = "",
                    .AutocompleteOrder = kPlaceholderOrder,
                    .Visible = false});
  }
  return repo_->InsertSearchLabelsForMedium(ctx, mediaId, rows);
}

// Runs one indexer over all its outstanding media and blocks until the pool is done. Only a failed
// lookup of the media is returned as an error; an indexer that cannot run counts as success, so
// runIndexers moves on to the next, and failures of single items do not stop the others.
Error IndexService::IndexMediaItemsWith(const Context& ctx, Indexer& indexer, IndexObserver* observer) {
  if (Error why = indexer.Unavailable()) {
    logger_.Warn("indexer cannot run here, skipped", slog::String("indexer", indexer.Name()),
                 slog::String("err", why.Text()));
    return {};
  }
  auto media = GetNotIndexedMediaItems(ctx, indexer.ID());
  if (!media) return Wrap(media.error(), "failed to get not indexed media items");
  const int n = static_cast<int>(media->size());
  const std::string name = indexer.Name();
  if (n > 0) logger_.Debug("found not indexed media items", slog::Int("count", n), slog::String("indexer", name));
  const std::string text = progressText(indexer);
  if (observer) observer->SetPending(text, n);

  // AI indexers get half the workers, but at least one: 5 becomes 2, and 1 stays 1 although 1 / 2
  // is 0.
  const int workers = indexer.UsesAI() ? std::max(1, workerCount_ / 2) : workerCount_;
  auto pool = worker::NewWorkerPool(ctx, workers);
  pool->Start();
  if (n > 0) {
    logger_.Debug("starting indexing with worker pool", slog::String("indexer", name), slog::Int("items", n),
                  slog::Int("workers", workers));
  }
  auto finished = std::make_shared<std::atomic<int>>(0);
  for (const db::Medium& m : *media) {
    if (ctx.Done()) break;
    // The medium is copied because the task may run after the loop has moved on. The indexer, text
    // and name are captured by reference and stay valid only because Wait below comes before this
    // function returns.
    pool->Submit([this, &indexer, observer, finished, n, &text, &name, medium = m](const Context& poolCtx) {
      auto labels = MeasureDurationV(logger_, runName(medium, indexer),
                                     [&] { return indexer.IndexMediaItem(poolCtx, medium, *translations_); });
      if (!labels) {
        if (endedByContext(labels.error())) return;
        logger_.Error("error indexing media item", slog::String("indexer", name), slog::Int64("id", medium.ID),
                      slog::String("name", medium.FileName), slog::String("err", labels.error().Text()));
        return;
      }
      // Checked first so the label text is not built for every item when debug output is off.
      if (logger_.Enabled(slog::LevelDebug)) {
        logger_.Debug("indexing", slog::Int64("id", medium.ID), slog::String("name", medium.FileName),
                      slog::String("labels", LabelsText(*labels)));
      }
      if (storeLabels(poolCtx, indexer, medium.ID, *labels, true)) return;
      if (observer) {
        // Counts stored items only: with 10 items, the third one stored reports 7 left. The
        // counter is atomic because several workers get here at once, so an observer must also
        // accept calls from several threads.
        int done = finished->fetch_add(1) + 1;
        observer->SetPending(text, n - done);
      }
    });
  }
  pool->Wait();
  return {};
}

// Runs the indexers in list order and stops at the first error. The quick variant selects by name,
// so renaming one of those three indexers would silently drop it from quick runs.
Error IndexService::runIndexers(const Context& ctx, IndexObserver* observer, bool quickOnly) {
  Error err;
  for (const std::shared_ptr<Indexer>& indexer : indexers()) {
    std::string name = indexer->Name();
    if (quickOnly && name != "time" && name != "geo" && name != "camera") continue;
    logger_.Info("using indexer " + name);
    err = IndexMediaItemsWith(ctx, *indexer, observer);
    if (err) break;
  }
  // Sent after a failure too, so the observer does not keep showing the last progress text.
  if (observer) observer->SetPending("", 0);
  return err;
}

Error IndexService::IndexMediaItems(const Context& ctx, IndexObserver* observer) {
  return runIndexers(ctx, observer, false);
}

Error IndexService::QuickIndexItems(const Context& ctx, IndexObserver* observer) {
  return runIndexers(ctx, observer, true);
}

Error IndexService::IndexMediaItemsForType(const Context& ctx, int id, IndexObserver* observer) {
  for (const std::shared_ptr<Indexer>& indexer : indexers()) {
    if (indexer->ID() == id) return IndexMediaItemsWith(ctx, *indexer, observer);
  }
  return Errorf("indexer {} not found", id);
}

// The feature switches are read once, before the loop. A failing indexer is logged and the rest
// still run, whereas a failing store ends the call, leaving labels already stored by earlier
// indexers in place.
Error IndexService::IndexMediaItem(const Context& ctx, const db::Medium& medium) {
  const bool noAI = repo_->IsFeatureEnabled(ctx, "no_ai");
  const bool faceRecognition = repo_->IsFeatureEnabled(ctx, "face_recognition");
  for (const std::shared_ptr<Indexer>& indexer : indexers()) {
    if ((indexer->UsesAI() && noAI) || (indexer->ID() == kIndexerFace && !faceRecognition)) continue;
    if (indexer->Unavailable()) continue;
    auto labels = MeasureDurationV(logger_, runName(medium, *indexer),
                                   [&] { return indexer->IndexMediaItem(ctx, medium, *translations_); });
    if (!labels) {
      logger_.Warn("indexer failed for media item", slog::String("indexer", indexer->Name()),
                   slog::Int64("media_id", medium.ID), slog::String("file", medium.FileName), slog::Err(labels.error()));
      continue;
    }
    if (Error err = storeLabels(ctx, *indexer, medium.ID, *labels, true)) return err;
  }
  return {};
}

// An unknown ID gives the same empty error as an indexer that can run, unlike
// IndexMediaItemsForType, which reports it.
Error IndexService::Unavailable(int id) const {
  for (const std::shared_ptr<Indexer>& indexer : indexers()) {
    if (indexer->ID() == id) return indexer->Unavailable();
  }
  return {};
}

// Unlike IndexMediaItem, it returns the indexer's error to the caller and writes no placeholder
// when there are no labels. Without a "time" indexer it succeeds and does nothing.
Error IndexService::TimeIndexMediaItem(const Context& ctx, const db::Medium& medium) {
  for (const std::shared_ptr<Indexer>& indexer : indexers()) {
    if (indexer->Name() != "time") continue;
    auto labels = MeasureDurationV(logger_, runName(medium, *indexer),
                                   [&] { return indexer->IndexMediaItem(ctx, medium, *translations_); });
    if (!labels) return labels.error();
    if (Error err = storeLabels(ctx, *indexer, medium.ID, *labels, false)) return err;
  }
  return {};
}

Result<std::vector<db::Medium>> IndexService::SearchMedia(const Context& ctx, const std::string& text) {
  // The same normalisation as for suggestions, so both look up a typed date in the same form.
  return repo_->SearchMediaWhereLabelLike(ctx, NormalizeDateQuery(text));
}

Result<std::vector<AutoComplete>> IndexService::GetAutoCompletes(const Context& ctx, const std::string& text) {
  const std::string q = NormalizeDateQuery(text);
  const int language = translations_->LanguageID();
  std::vector<db::SearchLabel> labels;
  std::vector<db::ClusterWithCount> persons;
  // Tested after normalisation. A query searches labels and persons by text; without one, each
  // indexer contributes its own suggestions, in list order.
  if (!q.empty()) {
    auto found = repo_->GetSearchLabelWhereLike(ctx, language, q);
    if (!found) return Fail(found.error());
    labels = std::move(*found);
    auto people = repo_->GetClustersWithCountWhereLike(ctx, q, kPersonSuggestions);
    if (!people) return Fail(people.error());
    persons = std::move(*people);
  } else {
    for (const std::shared_ptr<Indexer>& indexer : indexers()) {
      auto found = repo_->GetAutocompletesForCategory(ctx, language, indexer->ID(), kAutocompletesPerType);
      if (!found) return Fail(found.error());
      labels.insert(labels.end(), found->begin(), found->end());
    }
    auto people = repo_->GetClustersWithCount(ctx, kPersonSuggestions);
    if (!people) return Fail(people.error());
    persons = std::move(*people);
  }
  std::vector<AutoComplete> out;
  out.reserve(labels.size() + persons.size());
  for (const db::SearchLabel& l : labels) {
    out.push_back({static_cast<int>(l.LabelType), l.Text, fmt::format("builtin:labelid:{}", l.ID)});
  }
  const std::string unnamed = translations_->GetTranslation("Unnamed");
  for (const db::ClusterWithCount& p : persons) {
    // Skipped after the limit was applied, so five clusters of which two are unnamed leave three
    // suggestions.
    if (p.Name == unnamed) continue;
    out.push_back({kAutoCompletePerson, p.Name, fmt::format("builtin:person:{}", p.ID)});
  }
  return out;
}

// Falls back to 2 when the platform gives no count; an IndexService built with that runs AI
// indexers on a single worker.
int IndexWorkerCount(platform::Platform& platform, const slog::Logger& logger) {
  auto n = platform.GetWorkerCount();
  if (!n) {
    logger.Warn("failed to get worker count, using default", slog::Err(n.error()));
    return 2;
  }
  return *n;
}

}  // namespace orvanta::search
