// The indexers that need neither network nor neural networks: dates, cameras and embedded
// keywords. Each holds no mutable state and may run on several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/models.h"
#include "i18n/translations.h"
#include "media_cache/provider.h"
#include "search/indexer.h"
#include "utils/context.h"
#include "utils/error.h"

namespace orvanta::search {

// "time" (ID 0): six labels of the capture time, all in the offset the time carries and in the
// translations' label language: the month's name (order: month number, hidden), the year
// (order: year, visible), the weekday's name (order: 0 Sunday to 6 Saturday, hidden), "<month>
// <year>" (order: year * 12 + month, visible), and the date as day.month.year twice, once by
// FormatDate and once formatted here (order: Unix seconds, hidden). A medium without capture
// time has none. Never fails.
class DateIndexer final : public Indexer {
 public:
  int ID() const override { return kIndexerDate; }
  Result<std::vector<SearchLabel>> IndexMediaItem(const Context& ctx, db::Medium medium,
                                                  const i18n::Translations& translations) override;
  std::string Name() const override { return "time"; }
  bool UsesAI() const override { return false; }
};

// "camera" (ID 7): the maker, then the model of the stored metadata record's device, each when
// not empty, as stored (language 0, order 10, hidden). Error: "could not get metadata: %w".
class CameraIndexer final : public Indexer {
 public:
  int ID() const override { return kIndexerCamera; }
  Result<std::vector<SearchLabel>> IndexMediaItem(const Context& ctx, db::Medium medium,
                                                  const i18n::Translations& translations) override;
  std::string Name() const override { return "camera"; }
  bool UsesAI() const override { return false; }
};

// Bytes of an original that cannot seek (a zip member) read for its keywords.
inline constexpr int64_t kMaxKeywordBuffer = 10 * 1024 * 1024;

// "keyword" (ID 6): one visible label (language 0, order 0) per keyword or subject embedded in a
// local photo (type 0 with a local reference), in the order found, repeats included. The
// original comes from the provider; one that cannot seek is read into memory up to
// kMaxKeywordBuffer bytes. Unreadable or unsupported image data gives no labels. The reader is
// released on every way out. Errors: "could not get original reader: %w", "failed to get buffer
// read seeker from zip reader: %w".
class MetadataKeywordIndexer final : public Indexer {
 public:
  explicit MetadataKeywordIndexer(std::shared_ptr<media_cache::Provider> provider) : provider_(std::move(provider)) {}

  int ID() const override { return kIndexerKeyword; }
  Result<std::vector<SearchLabel>> IndexMediaItem(const Context& ctx, db::Medium medium,
                                                  const i18n::Translations& translations) override;
  std::string Name() const override { return "keyword"; }
  bool UsesAI() const override { return false; }

 private:
  const std::shared_ptr<media_cache::Provider> provider_;
};

}  // namespace orvanta::search
