// The text indexer (ID 2, "ocr", uses AI): one search label per sentence of the text that the
// platform's text recognition finds in a medium. Registered only where the platform offers text
// recognition (never on the desktop).
//
// The picture: for a photo with a local reference the original ("orig"); when there is none, or
// recognition fails on it (logged at WARN), the "1920le" representation, which the thumbnail
// provider may download. Errors there: "could not get 1920le", "failed to run OCR on medium
// thumbnail: %w". A text recognised on the original is used even when empty.
//
// Labels: type 2, language 0, order 2, visible; one per sentence (filterAndSplitTextBlocks).
//
// Thread safety: no state between calls.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "media_cache/thumbnail.h"
#include "platform/platform.h"
#include "search/indexer.h"
#include "utils/slog.h"

namespace orvanta::search {

// The sentences of recognised text blocks: each block trimmed and skipped when empty, split at
// every run of ".", "!" and "?"; a piece is kept, trimmed, when it holds at least three Unicode
// letters in a row.
std::vector<std::string> filterAndSplitTextBlocks(const std::vector<std::string_view>& blocks);

class OCRIndexer final : public Indexer {
 public:
  OCRIndexer(std::shared_ptr<platform::Platform> systemInterface, slog::Logger log,
             std::shared_ptr<media_cache::ThumbnailProvider> thumbProvider);

  int ID() const override { return 2; }
  std::string Name() const override { return "ocr"; }
  bool UsesAI() const override { return true; }
  Result<std::vector<SearchLabel>> IndexMediaItem(const Context& ctx, db::Medium medium,
                                                  const i18n::Translations& translations) override;

 private:
  Result<std::string> runOcr(const Context& ctx, const std::string& path) const;

  std::shared_ptr<platform::Platform> systemInterface_;
  slog::Logger log_;
  std::shared_ptr<media_cache::ThumbnailProvider> thumbProvider_;
};

std::shared_ptr<OCRIndexer> NewOCRIndexer(std::shared_ptr<platform::Platform> systemInterface, slog::Logger log,
                                          std::shared_ptr<media_cache::ThumbnailProvider> thumbProvider);

}  // namespace orvanta::search
