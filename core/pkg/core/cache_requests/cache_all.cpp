// Caching one representation of every medium the service holds, ahead of its display.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cache/access_cache.h"
#include "cache/file_cache.h"
#include "cache/key.h"
#include "cache/worker.h"
#include "core/cache_requests/cache_area.h"
#include "core/runtime/runtime.h"
#include "core/task_observer.h"
#include "db/models.h"
#include "db/repo.h"
#include "platform/platform.h"
#include "utils/measure_time.h"

namespace orvanta::core {

namespace {

// Matches exactly, case included; a value outside this list is refused before the library is read.
bool cacheableRep(const std::string& rep) {
  return rep == "orig" || rep == "1920le" || rep == "250h" || rep == "150sq";
}

}  // namespace

// Works in two passes: the first collects the ids without a cache entry so that the total is
// known, the second supplies and stores them one by one. The first error ends the run, but entries
// already stored are not removed here, so a later call passes over those still cached.
Error CacheArea::CacheAllReps(const CoreContext& ctx, const std::string& rep, AsyncTaskObserver& observer) {
  return rt.guarded([&]() -> Error {
    rt.logger.Debug("called CacheAllReps", slog::String("rep", rep));
    return MeasureDurationE(rt.logger, "CacheAllReps", [&]() -> Error {
      if (rt.systemInterface->GetConnectionType() == "offline") return Error("need internet connection");
      if (!cacheableRep(rep)) return Errorf("invalid rep value: {}", rep);

      // The key of the medium's entry; none for "orig" of a medium the library no longer has.
      const auto keyOf = [&](int64_t id) -> std::optional<cache::Key> {
        // Only "orig" needs the file name for its key and so a library lookup per medium.
        if (rep != "orig") return cache::NewPhotoRepKey(rep, id);
        std::optional<db::Medium> medium = rt.repo->FindMediaById(ctx, id);
        if (!medium) return std::nullopt;
        return cache::NewOrigKey(id, medium->FileName);
      };

      auto candidates = rt.repo->GetCacheableMedia(ctx);
      if (!candidates) return candidates.error();
      observer.SetMessage("Scanning");
      std::vector<int64_t> missing;
      for (int64_t id : *candidates) {
        std::optional<cache::Key> key = keyOf(id);
        if (key && !cache_->Has(*key)) missing.push_back(id);
      }
      observer.SetTotal(static_cast<int64_t>(missing.size()));

      // Counts from 1 so that j is also the progress number to report.
      for (size_t j = 1; j <= missing.size(); ++j) {
        const int64_t id = missing[j - 1];
        // Worked out again because an "orig" medium may have gone since the scan. A skipped one
        // reports no progress: if the second of three is skipped, the observer sees 1, then 3.
        std::optional<cache::Key> key = keyOf(id);
        if (!key) continue;
        Result<Bytes> bytes = cacheSupplyFunction(ctx, cache::Request{id, rep});
        if (!bytes) return bytes.error();
        if (Error err = cache::PutByteSlice(*cache_, *bytes, *key); err) return err;
        observer.SetFinished(static_cast<int64_t>(j));
      }
      return Error();
    });
  });
}

}  // namespace orvanta::core
