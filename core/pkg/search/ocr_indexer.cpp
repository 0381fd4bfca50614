/*
 * Turns the text recognised in one picture into search labels. IndexMediaItem chooses the picture
 * and gets its text through runOcr; splitBlocks cuts that text into views at the separator, and
 * filterAndSplitTextBlocks copies the usable pieces into strings of their own, which end up in the
 * labels. The views point into the recognised text, so that string must stay alive and unchanged
 * until the pieces are copied.
 */
#include "search/ocr_indexer.h"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "utils/text.h"

namespace orvanta::search {
namespace {

constexpr int kTextLabelType = 2;
constexpr int kTextLabelOrder = 2;
constexpr std::string_view kBlockSeparator = "|||";

bool containsWord(std::string_view piece) {
  // Compiled once, on the first call, and shared by later ones. The three letters may stand
  // anywhere in the piece: "Tel" passes, "a1b2c3" does not.
  static const RE2 word(R"(\pL{3})");
  return RE2::PartialMatch(piece, word);
}

bool sentenceEnd(char c) { return c == '.' || c == '!' || c == '?'; }

std::vector<std::string_view> splitBlocks(std::string_view text) {
  std::vector<std::string_view> out;
  for (size_t at = 0;;) {
    size_t next = text.find(kBlockSeparator, at);
    // "a|||b" gives "a", then "b" from offset 4. Empty text or a trailing separator yields an
    // empty last view, which the sentence splitter skips.
    out.push_back(text.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + kBlockSeparator.size();
  }
}

std::string sentencesText(const std::vector<std::string>& sentences) {
  return fmt::format("[{}]", fmt::join(sentences, " "));
}

}  // namespace

std::vector<std::string> filterAndSplitTextBlocks(const std::vector<std::string_view>& blocks) {
  std::vector<std::string> out;
  for (std::string_view raw : blocks) {
    std::string_view block = TrimSpace(raw);
    if (block.empty()) continue;
    size_t start = 0;
    // Each round ends at a mark or at the end of the block. "12.50 Euro" becomes "12", dropped for
    // want of letters, and "50 Euro", kept. After a closing mark, start equals the size: the piece
    // is empty and the loop breaks.
    while (start <= block.size()) {
      size_t end = start;
      while (end < block.size() && !sentenceEnd(block[end])) ++end;
      std::string_view piece = TrimSpace(block.substr(start, end - start));
      if (!piece.empty() && containsWord(piece)) out.emplace_back(piece);
      if (end == block.size()) break;
      while (end < block.size() && sentenceEnd(block[end])) ++end;  // the whole run of marks
      start = end;
    }
  }
  return out;
}

OCRIndexer::OCRIndexer(std::shared_ptr<platform::Platform> systemInterface, slog::Logger log,
                       std::shared_ptr<media_cache::ThumbnailProvider> thumbProvider)
    : systemInterface_(std::move(systemInterface)), log_(std::move(log)), thumbProvider_(std::move(thumbProvider)) {}

std::shared_ptr<OCRIndexer> NewOCRIndexer(std::shared_ptr<platform::Platform> systemInterface, slog::Logger log,
                                          std::shared_ptr<media_cache::ThumbnailProvider> thumbProvider) {
  return std::make_shared<OCRIndexer>(std::move(systemInterface), std::move(log), std::move(thumbProvider));
}

Result<std::string> OCRIndexer::runOcr(const Context& ctx, const std::string& path) const {
  auto task = systemInterface_->RunOcr(path);
  if (!task) return Fail(task.error());
  // The result is read only after Run has returned without an error. Its error goes back
  // unwrapped, so each caller adds its own context.
  if (Error err = AsyncTaskWrapper(ctx, *task).Run(); err) return Fail(err);
  return (*task)->Result();
}

Result<std::vector<SearchLabel>> OCRIndexer::IndexMediaItem(const Context& ctx, db::Medium medium,
                                                            const i18n::Translations&) {
  // Unset means that no recognition has succeeded yet. An empty string could not stand for that,
  // since empty text from the original must not start the second attempt.
  std::optional<std::string> text;
  if (medium.Type == 0 && medium.LocalReference) {
    if (auto orig = thumbProvider_->GetThumbnailPath(ctx, medium.ID, "orig")) {
      auto got = runOcr(ctx, *orig);
      if (got) {
        text = std::move(*got);
      } else {
        log_.Warn("Failed to run OCR on original path, falling back to medium thumbnail", slog::Int64("id", medium.ID),
                  slog::Err("error", got.error()));
      }
    } else {
      log_.Warn("Could not get original path", slog::Int64("id", medium.ID));
    }
  }
  if (!text) {
    auto thumb = thumbProvider_->GetThumbnailPath(ctx, medium.ID, "1920le");
    if (!thumb) return Fail(Error("could not get 1920le"));
    auto got = runOcr(ctx, *thumb);
    if (!got) return Fail(Wrap(got.error(), "failed to run OCR on medium thumbnail"));
    text = std::move(*got);
  }
  if (text->empty()) return std::vector<SearchLabel>{};

  std::vector<std::string> sentences = filterAndSplitTextBlocks(splitBlocks(*text));
  // Has to come before the loop below, which moves the strings out of the list.
  log_.Debug("Found text", slog::String("media name", medium.FileName), slog::String("text", sentencesText(sentences)));
  std::vector<SearchLabel> labels;
  labels.reserve(sentences.size());
  for (std::string& s : sentences) labels.push_back(SearchLabel{kTextLabelType, std::move(s), 0, kTextLabelOrder, true});
  return labels;
}

}  // namespace orvanta::search
