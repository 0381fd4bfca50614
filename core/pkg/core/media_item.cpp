/*
 * Turns a library record into the item a host displays. Only a video has its metadata decoded, and
 * that comes first because it is the one step that can fail; the other fields are then copied or
 * given defaults. The length found there goes through formatDuration.
 */
#include "core/media_item.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "db/models.h"
#include "i18n/translations.h"

namespace orvanta::core {

std::string formatDuration(double seconds) {
  int64_t total = 0;
  if (std::isfinite(seconds) && seconds > 0) {
    // 59.5 becomes 60 here and prints as 01:00; rounding after the split could print 00:60.
    double rounded = std::floor(seconds + 0.5);
    constexpr double kMax = static_cast<double>(std::numeric_limits<int64_t>::max() / 2);
    // Converting a double beyond the int64_t range is undefined, so huge lengths are capped first.
    total = rounded < kMax ? static_cast<int64_t>(rounded) : static_cast<int64_t>(kMax);
  }
  return fmt::format("{:02d}:{:02d}", total / 60, total % 60);
}

Result<MediaItem> mapMedium(const i18n::Translations& translations, std::string_view url, int64_t accountId,
                            const db::Medium& medium) {
  MediaItem item;
  if (medium.Type == 1) {
    auto md = medium.GetMetaData();
    if (!md) {
      return Fail(WrapAs(md.error(), fmt::format("failed to get video metadata id: {}: {}", medium.ID,
                                                 md.error().Text())));
    }
    // Metadata may be absent, or present without video details; both leave Duration empty.
    if (*md && (*md)->VideoMetaData) item.Duration = formatDuration((*md)->VideoMetaData->DurationInSeconds);
  }
  if (medium.Ts) {
    Civil c = medium.Ts->ToCivil();
    item.GridGroup = fmt::format("{} {}", translations.FormatMonth(c.month), c.year);
    item.Timestamp = medium.Ts->RFC3339();
  }
  item.OwnedByMe = !medium.OwnerID || *medium.OwnerID == accountId;
  item.Id = medium.ID;
  item.Type = medium.Type;
  item.Url = std::string(url);
  item.Order = medium.SortOrder;
  item.State = medium.State;
  item.ErrorMessage = medium.ErrorMessage.value_or("");
  item.ErrorCount = medium.ErrorCount;
  item.Name = medium.FileName;
  item.Liked = medium.Liked == 1;
  item.Hidden = medium.Hidden == 1;
  item.Size = medium.LocalSize.value_or(0);
  item.LocalReference = medium.LocalReference.value_or("");
  return item;
}

}  // namespace orvanta::core
