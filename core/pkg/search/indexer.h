// The search index's building blocks: an indexer turns one medium into labels, the index service
// (search/index_service.h) stores them, and autocomplete suggestions point back at media.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/models.h"
#include "i18n/translations.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::search {

// Indexer IDs; an indexer's ID is also the label type of its labels.
inline constexpr int kIndexerDate = 0;
inline constexpr int kIndexerLocation = 1;
inline constexpr int kIndexerText = 2;
inline constexpr int kIndexerFace = 4;
inline constexpr int kIndexerKeyword = 6;
inline constexpr int kIndexerCamera = 7;

// The suggestion type of a person.
inline constexpr int kAutoCompletePerson = 10;

// One label an indexer found (not the library row of that name).
struct SearchLabel {
  int Type = 0;              // label type
  std::string Value;         // label text
  int LanguageId = 0;        // 0 any language, 1 English, 2 German
  int64_t AutoCompleteOrder = 0;
  bool Visible = false;

  // "{0 March 1 3 false}".
  std::string String() const;
  friend bool operator==(const SearchLabel&, const SearchLabel&) = default;
};

// "[{...} {...}]".
std::string LabelsText(const std::vector<SearchLabel>& labels);

struct AutoComplete {
  int Type = 0;             // the label type, or kAutoCompletePerson
  std::string Description;  // the label text or the person's name
  std::string Query;        // "builtin:labelid:<id>" or "builtin:person:<cluster id>"

  friend bool operator==(const AutoComplete&, const AutoComplete&) = default;
};

// Progress of an indexing run: the progress text and the number of media still to do. Called
// from the pool's threads; implementations are thread-safe.
class IndexObserver {
 public:
  virtual ~IndexObserver() = default;
  virtual void SetPending(std::string_view label, int pending) = 0;
};

// One indexer. Implementations hold no mutable state: IndexMediaItem is called from several
// threads at once, each with its own copy of a medium. Zero labels and no error mean that the
// medium has nothing to label.
class Indexer {
 public:
  virtual ~Indexer() = default;
  virtual int ID() const = 0;
  virtual Result<std::vector<SearchLabel>> IndexMediaItem(const Context& ctx, db::Medium medium,
                                                          const i18n::Translations& translations) = 0;
  virtual std::string Name() const = 0;
  // Neural networks or text recognition: half the workers, and off under the "no_ai" flag on
  // the single-medium path.
  virtual bool UsesAI() const = 0;
  // Why the indexer cannot run on this machine at all (a model it needs is not installed), or
  // empty when it can. Checked before each run; an indexer that cannot run is skipped.
  virtual Error Unavailable() const { return {}; }
};

}  // namespace orvanta::search
