// Folder rescans and the allowed buckets: which device folders a mobile host may back up, kept
// in step with the library's sync-folder rows.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "db/models.h"
#include "db/repo.h"
#include "platform/platform.h"
#include "platform/protobuf/platform.pb.h"
#include "utils/text.h"
#include "viewmodels/settings_view_model.h"

namespace orvanta::core {

namespace {

// The bucket names of an Android host's answer; an empty text, and empty names, are none.
std::vector<std::string> splitBuckets(std::string_view joined) {
  // Takes names from the left: "A|||B" gives "A" at position 1, drops four characters and then
  // takes "B" as the rest. "A|||" gives just "A", since nothing remains after the separator.
  constexpr std::string_view kSeparator = "|||";
  std::vector<std::string> out;
  while (!joined.empty()) {
    size_t at = joined.find(kSeparator);
    std::string_view name = joined.substr(0, at);
    if (!name.empty()) out.emplace_back(name);
    // The last name ends the loop here, before the cut below: npos + 3 would wrap round to 2 and
    // cut at a wrong place.
    if (at == std::string_view::npos) break;
    joined.remove_prefix(at + kSeparator.size());
  }
  return out;
}

}  // namespace

bool OrvantaCore::directoryDefaultEnabled(std::string_view path) {
  const std::string lower = ToLowerAscii(path);
  // A match anywhere in the path counts, so "/storage/DCIM/100" and "MyPictures" are on by default
  // and "Downloads" is off. The words must stay lower case, as the path is lowered before the
  // search.
  for (std::string_view word : {"dcim", "camera", "pictures"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Reads the device's folders, brings the rows in line with them, then derives both the result and
// the settings view's map from that one merged list. Only a failed read of the rows fails the
// call; the other errors are logged and the merge goes on.
Result<std::optional<std::vector<std::string>>> OrvantaCore::determineAllowedBuckets(const Context& ctx,
                                                                                      const std::string& platformName) {
  std::optional<std::vector<std::string>> result;
  if (platformName == "android" || platformName == "iOS") {
    const bool android = platformName == "android";
    // The device's folders; nullopt when they could not be read, which on Android keeps every
    // row (a passing failure must not drop the user's folders).
    std::optional<std::vector<std::string>> reported;
    if (android) {
      auto host = std::dynamic_pointer_cast<platform::AndroidMediaPlatform>(systemInterface);
      auto buckets = host ? host->GetMediaBuckets() : Fail(Error("platform offers no media buckets"));
      if (!buckets) {
        logger.Error("failed to get local media buckets", slog::String("err", buckets.error().Text()));
      } else {
        logger.Debug("found local media buckets", slog::String("buckets", "'" + *buckets + "'"));
        // An empty answer still sets the list, unlike a failed read: with no names reported, each
        // stored row counts as gone and is deleted.
        reported = splitBuckets(*buckets);
      }
    } else {
      auto host = std::dynamic_pointer_cast<platform::IOSMediaPlatform>(systemInterface);
      auto bytes = host ? host->GetMediaAlbums() : Fail(Error("platform offers no media albums"));
      ::platform::LocalMediaAlbums albums;
      if (!bytes) {
        logger.Error("failed to get media albums", slog::String("err", bytes.error().Text()));
      } else if (!albums.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
        logger.Error("failed to decode media albums", slog::String("err", "cannot parse LocalMediaAlbums"));
      } else {
        reported.emplace(albums.albums().begin(), albums.albums().end());
      }
    }

    auto rows = repo->GetSyncDirectories(ctx);
    if (!rows) {
      logger.Error("failed to get sync directories", slog::String("err", rows.error().Text()));
      // Returns before the first write, so no row is added or deleted and the view model is not
      // told anything.
      return Fail(rows.error());
    }

    // directory -> enabled of the rows kept and added, in the order met.
    std::vector<std::pair<std::string, bool>> folders;
    std::set<std::string> known;
    const std::set<std::string> reportedSet =
        reported ? std::set<std::string>(reported->begin(), reported->end()) : std::set<std::string>();
    for (const db::SyncFolder& row : *rows) {
      known.insert(row.Directory);
      if (android && reported && !reportedSet.contains(row.Directory)) {
        // A failed delete leaves the row in the library, but the folder is missing from the merged
        // list either way.
        if (Error err = repo->DeleteSyncDirectory(ctx, row.ID)) {
          logger.Error("failed to delete sync directory", slog::String("err", err.Text()));
        }
        continue;
      }
      folders.emplace_back(row.Directory, row.Enabled);
    }
    for (const std::string& name : reported.value_or(std::vector<std::string>{})) {
      // Skips stored names and repeats alike: with "Camera" stored and "Camera", "Screens",
      // "Screens" reported, one row is added, for "Screens".
      if (!known.insert(name).second) continue;
      const bool enabled = android ? directoryDefaultEnabled(name) : true;
      auto added = repo->AddSyncDirectory(ctx, name, enabled);
      if (!added) {
        logger.Error("failed to add sync directory", slog::String("err", added.error().Text()));
        // Without a row the folder is shown as off and is not allowed. The known set lives for
        // this call only, so a later call tries to add the folder again.
        folders.emplace_back(name, false);
        continue;
      }
      folders.emplace_back(added->Directory, added->Enabled);
    }

    std::vector<std::string> allowed;
    std::map<std::string, bool> enabledDirectories;
    for (const auto& [directory, enabled] : folders) {
      if (enabled) allowed.push_back(directory);
      enabledDirectories.insert_or_assign(directory, enabled);
    }
    if (viewModels && viewModels->SettingsViewModel) {
      viewModels->SettingsViewModel->SetEnabledDirectories(std::move(enabledDirectories));
    }
    // A result that is set is never empty: with two folders, both off, it stays none, which the
    // cache below holds as the empty list.
    if (!allowed.empty()) result = std::move(allowed);
  }
  logger.Debug("determined allowed buckets",
               slog::String("buckets", fmt::format("{}", fmt::join(result.value_or(std::vector<std::string>{}), ","))));
  return result;
}

std::shared_ptr<cache::ValueCache<std::vector<std::string>>> OrvantaCore::newAllowedBucketsCache() {
  return std::make_shared<cache::ValueCache<std::vector<std::string>>>(
      [this]() -> std::optional<std::vector<std::string>> {
        auto name = systemInterface->Name();
        // An unreadable platform name becomes "", which matches neither mobile name, so no row is
        // touched and the list is empty.
        auto buckets = determineAllowedBuckets(Context::Background(), name ? *name : std::string());
        if (!buckets) return std::vector<std::string>{};
        // No list means no restriction: held as the empty list, so the cache is filled once.
        std::vector<std::string> list = buckets->value_or(std::vector<std::string>{});
        logger.Debug("determining allowed buckets: " + fmt::format("{}", fmt::join(list, ",")));
        return list;
      });
}

std::vector<std::string> OrvantaCore::cachedAllowedBuckets() {
  if (!allowedBuckets) return {};
  return allowedBuckets->Get().value_or(std::vector<std::string>{});
}

}  // namespace orvanta::core
