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

#include "core/folders/folders_area.h"
#include "core/runtime/runtime.h"
#include "core/viewmodels_registry.h"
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
  // Empty parts are dropped wherever they stand: "|||A||||||B" is cut into "", "A", "" and "B",
  // and gives "A" and "B".
  constexpr std::string_view kSeparator = "|||";
  std::vector<std::string> out;
  while (!joined.empty()) {
    size_t at = joined.find(kSeparator);
    // With no separator left, at is npos and substr takes the whole rest, so the last name needs
    // no case of its own. The break below must then come before the cut.
    std::string_view name = joined.substr(0, at);
    if (!name.empty()) out.emplace_back(name);
    if (at == std::string_view::npos) break;
    joined.remove_prefix(at + kSeparator.size());
  }
  return out;
}

}  // namespace

// The cursor goes back to the platform last, after each listed item has been registered or skipped
// by the settings. Handed over sooner, it could stand for items that a failure here had left out.
Error FoldersArea::rescanFolder(const Context& ctx, const std::string& path) {
  if (Error err = ctx.Err()) return err;
  auto bytes = rt.systemInterface->RescanFolder(path);
  if (!bytes) return Wrap(bytes.error(), "scan folder " + Quote(path));
  ::platform::LocalMediaItems listing;
  if (!listing.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
    return Wrap(Error("cannot parse LocalMediaItems"), "decode scan for folder " + Quote(path));
  }

  // The registrations run under a child that ends with the rescan, whichever way it ends.
  const CoreContext items = NewCoreContextWithParent(ctx);
  // Declared after items, so it is destroyed first and its reference is still valid when it
  // cancels.
  struct cancelOnExit {
    const CoreContext& c;
    ~cancelOnExit() { c.Cancel(); }
  } guard{items};
  for (const ::platform::LocalMediaItemData& item : listing.items()) {
    // Asks the caller's context, not the child, so a cancel seen here returns the plain context
    // error instead of one wrapped as a failed import.
    if (Error err = ctx.Err()) return err;
    if (Error err = addPlatformLocalMediaItem(items, &item)) {
      return Wrap(err, fmt::format("import item {} from folder {}", Quote(item.uri()), Quote(path)));
    }
  }
  // Catches a cancel that came during the last item, or with an empty listing, where the loop
  // makes no check. Without it the cursor would still be committed.
  if (Error err = ctx.Err()) return err;

  // On a platform without this interface there is no commit, and the rescan ends as a success.
  if (auto committer = std::dynamic_pointer_cast<platform::folderRescanCommitter>(rt.systemInterface)) {
    if (Error err = committer->CommitFolderRescan(path, listing.next_cursor())) {
      return Wrap(err, "commit scan for folder " + Quote(path));
    }
  }
  return {};
}

bool FoldersArea::directoryDefaultEnabled(std::string_view path) {
  // Folding ASCII letters is enough, as the three words are ASCII: "/sdcard/Camera Roll" is on,
  // "/sdcard/Music" is off.
  const std::string lower = ToLowerAscii(path);
  for (std::string_view word : {"dcim", "camera", "pictures"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// The merged folder list feeds two outputs: the enabled names in the result and the map of names
// to flags for the settings. A flag already stored in a row wins over the default, which is used
// for new folders only.
Result<std::optional<std::vector<std::string>>> FoldersArea::determineAllowedBuckets(const Context& ctx,
                                                                                     const std::string& platformName) {
  std::optional<std::vector<std::string>> result;
  if (platformName == "android" || platformName == "iOS") {
    const bool android = platformName == "android";
    // The device's folders; nullopt when they could not be read, which on Android keeps every
    // row (a passing failure must not drop the user's folders).
    std::optional<std::vector<std::string>> reported;
    if (android) {
      auto host = std::dynamic_pointer_cast<platform::AndroidMediaPlatform>(rt.systemInterface);
      // A host without the interface gives a null cast, which becomes an error here and so takes
      // the path of a failed read.
      auto buckets = host ? host->GetMediaBuckets() : Fail(Error("platform offers no media buckets"));
      if (!buckets) {
        rt.logger.Error("failed to get local media buckets", slog::String("err", buckets.error().Text()));
      } else {
        rt.logger.Debug("found local media buckets", slog::String("buckets", "'" + *buckets + "'"));
        reported = splitBuckets(*buckets);
      }
    } else {
      auto host = std::dynamic_pointer_cast<platform::IOSMediaPlatform>(rt.systemInterface);
      auto bytes = host ? host->GetMediaAlbums() : Fail(Error("platform offers no media albums"));
      ::platform::LocalMediaAlbums albums;
      if (!bytes) {
        rt.logger.Error("failed to get media albums", slog::String("err", bytes.error().Text()));
      } else if (!albums.ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
        rt.logger.Error("failed to decode media albums", slog::String("err", "cannot parse LocalMediaAlbums"));
      } else {
        // Set only after a successful parse; an answer that cannot be decoded leaves it unset, and
        // the stored rows alone decide.
        reported.emplace(albums.albums().begin(), albums.albums().end());
      }
    }

    auto rows = rt.repo->GetSyncDirectories(ctx);
    if (!rows) {
      rt.logger.Error("failed to get sync directories", slog::String("err", rows.error().Text()));
      return Fail(rows.error());
    }

    // directory -> enabled of the rows kept and added, in the order met.
    std::vector<std::pair<std::string, bool>> folders;
    std::set<std::string> known;
    const std::set<std::string> reportedSet =
        reported ? std::set<std::string>(reported->begin(), reported->end()) : std::set<std::string>();
    for (const db::SyncFolder& row : *rows) {
      known.insert(row.Directory);
      // On iOS a row whose album is no longer reported is kept, and stays in the result while it
      // is enabled.
      if (android && reported && !reportedSet.contains(row.Directory)) {
        if (Error err = rt.repo->DeleteSyncDirectory(ctx, row.ID)) {
          rt.logger.Error("failed to delete sync directory", slog::String("err", err.Text()));
        }
        continue;
      }
      folders.emplace_back(row.Directory, row.Enabled);
    }
    for (const std::string& name : reported.value_or(std::vector<std::string>{})) {
      // The insert also records the name, so a name reported twice is added once.
      if (!known.insert(name).second) continue;
      const bool enabled = android ? directoryDefaultEnabled(name) : true;
      auto added = rt.repo->AddSyncDirectory(ctx, name, enabled);
      if (!added) {
        rt.logger.Error("failed to add sync directory", slog::String("err", added.error().Text()));
        folders.emplace_back(name, false);
        continue;
      }
      // The values of the returned row are used, not the ones asked for.
      folders.emplace_back(added->Directory, added->Enabled);
    }

    std::vector<std::string> allowed;
    std::map<std::string, bool> enabledDirectories;
    for (const auto& [directory, enabled] : folders) {
      if (enabled) allowed.push_back(directory);
      enabledDirectories.insert_or_assign(directory, enabled);
    }
    if (rt.viewModels && rt.viewModels->SettingsViewModel) {
      rt.viewModels->SettingsViewModel->SetEnabledDirectories(std::move(enabledDirectories));
    }
    // With "Camera" on and "Screens" off the result is "Camera" alone; with both off it stays
    // none.
    if (!allowed.empty()) result = std::move(allowed);
  }
  rt.logger.Debug(
      "determined allowed buckets",
      slog::String("buckets", fmt::format("{}", fmt::join(result.value_or(std::vector<std::string>{}), ","))));
  return result;
}

// The lambda holds this, so the cache must not be filled after the area is gone. It runs under the
// background context, so no caller's cancel can cut a determination short.
std::shared_ptr<cache::ValueCache<std::vector<std::string>>> FoldersArea::newAllowedBucketsCache() {
  return std::make_shared<cache::ValueCache<std::vector<std::string>>>(
      [this]() -> std::optional<std::vector<std::string>> {
        auto name = rt.systemInterface->Name();
        auto buckets = determineAllowedBuckets(Context::Background(), name ? *name : std::string());
        if (!buckets) return std::vector<std::string>{};
        // No list means no restriction: held as the empty list, so the cache is filled once.
        std::vector<std::string> list = buckets->value_or(std::vector<std::string>{});
        rt.logger.Debug("determining allowed buckets: " + fmt::format("{}", fmt::join(list, ",")));
        return list;
      });
}

// More than a lookup: a call that has to fill the cache reads the device's folders and may add or
// delete folder rows.
std::vector<std::string> FoldersArea::cachedAllowedBuckets() {
  if (!allowedBuckets_) return {};
  return allowedBuckets_->Get().value_or(std::vector<std::string>{});
}

void FoldersArea::invalidateAllowedBuckets() {
  if (allowedBuckets_) allowedBuckets_->Invalidate();
}

}  // namespace orvanta::core
