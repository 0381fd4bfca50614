/*
 * Turns one medium into search labels from its capture time, its stored device metadata or the
 * keywords embedded in the original photo. The first two work on the medium alone, while the
 * keyword path opens the original through the provider and needs a reader that can seek. An empty
 * list without an error means there is nothing to label; an error means the medium could not be
 * judged.
 */
#include "search/indexers.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "photo/metadata.h"
#include "platform/readers.h"
#include "utils/file_name.h"
#include "utils/reader.h"

namespace orvanta::search {
namespace {

constexpr int64_t kCameraOrder = 10;

// Releases the reader when the scope ends.
struct releaseOnExit {
  // Borrowed, not owned: the reader must outlive this guard.
  media::ReadCloserWithSize& reader;
  ~releaseOnExit() { (void)reader.Release(); }
};

}  // namespace

Result<std::vector<SearchLabel>> DateIndexer::IndexMediaItem(const Context& /*ctx*/, db::Medium medium,
                                                             const i18n::Translations& translations) {
  if (!medium.Ts) return std::vector<SearchLabel>{};
  const Time& t = *medium.Ts;
  const Civil c = t.ToCivil();
  const int lang = translations.LanguageID();
  const std::string month = translations.FormatMonth(c.month);
  // For Friday 2024-03-15 the orders are 3, 2024, 5, 24291 (2024 * 12 + 3) and twice the Unix
  // time. Multiplying by 12 keeps months in sequence across years: December 2023 is 24288, January
  // 2024 is 24289.
  return std::vector<SearchLabel>{
      {kIndexerDate, month, lang, c.month, false},
      {kIndexerDate, fmt::format("{}", c.year), lang, c.year, true},
      {kIndexerDate, translations.FormatWeekday(c.weekday), lang, c.weekday, false},
      {kIndexerDate, fmt::format("{} {}", month, c.year), lang, c.year * 12 + c.month, true},
      {kIndexerDate, translations.FormatDate(t), lang, t.Unix(), false},
      {kIndexerDate, fmt::format("{:02}.{:02}.{:04}", c.day, c.month, c.year), lang, t.Unix(), false},
  };
}

Result<std::vector<SearchLabel>> CameraIndexer::IndexMediaItem(const Context& /*ctx*/, db::Medium medium,
                                                               const i18n::Translations& /*translations*/) {
  auto md = medium.GetMetaData();
  if (!md) return Fail(Wrap(md.error(), "could not get metadata"));
  std::vector<SearchLabel> labels;
  // A missing record or device is no error, unlike metadata that cannot be read.
  if (!*md || !(*md)->Device) return labels;
  const api::DeviceInfo& device = *(*md)->Device;
  if (!device.Maker.empty()) labels.push_back({kIndexerCamera, device.Maker, i18n::kLanguageAny, kCameraOrder, false});
  if (!device.Model.empty()) labels.push_back({kIndexerCamera, device.Model, i18n::kLanguageAny, kCameraOrder, false});
  return labels;
}

Result<std::vector<SearchLabel>> MetadataKeywordIndexer::IndexMediaItem(const Context& /*ctx*/, db::Medium medium,
                                                                        const i18n::Translations& /*translations*/) {
  std::vector<SearchLabel> labels;
  if (medium.Type != 0 || !medium.LocalReference) return labels;
  auto original = provider_->GetOriginalReader(*medium.LocalReference);
  if (!original) return Fail(Wrap(original.error(), "could not get original reader"));
  // Declared after the reader's owner, so it is destroyed first and releases a reader that still
  // exists.
  releaseOnExit release{**original};

  ReadSeeker* seekable = dynamic_cast<ReadSeeker*>(original->get());
  // Lives at function scope because seekable may point into it until the tags are extracted.
  std::optional<BytesReader> buffered;
  if (seekable == nullptr) {
    // A size the reader cannot tell is bounded by the buffer alone.
    int64_t size = (*original)->Size();
    // A 3 MiB member is read whole, a 25 MiB one up to 10 MiB, and an unknown size (negative) also
    // up to 10 MiB.
    int64_t limit = size < 0 ? kMaxKeywordBuffer : std::min(size, kMaxKeywordBuffer);
    auto bytes = platform::GetBufferReadSeeker(**original, limit);
    if (!bytes) return Fail(Wrap(bytes.error(), "failed to get buffer read seeker from zip reader"));
    buffered.emplace(std::move(*bytes));
    seekable = &*buffered;
  }
  auto keywords = photo::ExtractPhotoTags(*seekable, LowerExtension(*medium.LocalReference));
  // The extraction error is dropped on purpose: returning it would keep an unsupported image on
  // the work list for every run.
  if (!keywords) return labels;
  for (std::string& k : *keywords) labels.push_back({kIndexerKeyword, std::move(k), i18n::kLanguageAny, 0, true});
  return labels;
}

}  // namespace orvanta::search
