// The core's media queries: a query id's media, one medium, its album membership and the known
// local references, each as host records.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "cache/access_cache.h"
#include "cache/key.h"
#include "core/core.h"
#include "core/media_item.h"
#include "db/models.h"
#include "db/repo.h"
#include "search/search_service.h"
#include "utils/id_list.h"
#include "utils/measure_time.h"

namespace orvanta::core {

namespace {

// For the calls that take no context from the host: their queries carry no deadline and cannot be
// cancelled by the caller.
Context background() { return Context::Background(); }

using Rows = orvanta::Result<std::vector<db::Medium>>;

// The built-in ids that name one repository query.
enum class Builtin {
  Grid,
  Videos,
  Photos,
  MotionPhotos,
  Unsorted,
  Uploaded,
  NotUploaded,
  AllLocal,
  Liked,
  Hidden,
  Trashed,
  UploadError,
  OnThisDay,
};

// The empty query stands for the grid. The size must follow the entries: too many do not compile,
// and too few would leave a value-initialised pair at the end, which reads as another empty id for
// Grid.
constexpr std::array<std::pair<std::string_view, Builtin>, 13> kBuiltins{{
    {"", Builtin::Grid},
    {"builtin:videos", Builtin::Videos},
    {"builtin:query_photos", Builtin::Photos},
    {"builtin:motion_photos", Builtin::MotionPhotos},
    {"builtin:unsorted", Builtin::Unsorted},
    {"builtin:uploaded", Builtin::Uploaded},
    {"builtin:not_uploaded", Builtin::NotUploaded},
    {"builtin:all_local", Builtin::AllLocal},
    {"builtin:query_liked", Builtin::Liked},
    {"builtin:query_hidden", Builtin::Hidden},
    {"builtin:query_trashed", Builtin::Trashed},
    {"builtin:query_upload_error", Builtin::UploadError},
    {"builtin:query_on_this_day", Builtin::OnThisDay},
}};

// Only a whole id matches. "builtin:videos2" gives nullopt, and GetMedia then tries the id
// prefixes and finally the search.
std::optional<Builtin> builtinOf(std::string_view query) {
  for (const auto& [id, which] : kBuiltins) {
    if (id.size() == query.size() && id == query) return which;
  }
  return std::nullopt;
}

// The id queries, by prefix, in the order they are tested.
enum class IdQuery { Collection, Person, Label };

// The prefixes end before the second colon, so "builtin:person" without an id is caught here too
// and fails in idOf instead of becoming a search text.
constexpr std::array<std::pair<std::string_view, IdQuery>, 3> kIdPrefixes{{
    {"builtin:collection", IdQuery::Collection},
    {"builtin:person", IdQuery::Person},
    {"builtin:labelid", IdQuery::Label},
}};

// The id of an id query: exactly three parts at ":", the third a signed decimal.
orvanta::Result<int64_t> idOf(const std::string& query) {
  // "builtin:person:42" splits into "builtin", "person" and "42" and gives 42. "builtin:person"
  // has two parts and "builtin:person:4:2" four, so both are refused. The parts are views into
  // query and copy nothing.
  std::vector<std::string_view> parts;
  std::string_view rest = query;
  for (;;) {
    const size_t colon = rest.find(':');
    // Without a further colon the length is npos, which takes all that is left, so the last part
    // is stored before the loop ends. A trailing colon yields an empty last part.
    parts.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (parts.size() != 3) return Fail(Errorf("invalid query: {}", query));
  auto id = ParseInt64(parts[2]);
  if (!id) return Fail(WrapAs(id.error(), fmt::format("invalid query: {} {}", query, id.error().Text())));
  return *id;
}

// The search label type of dates.
constexpr int64_t kDateLabelType = 0;

}  // namespace

// Picks the address shown for a medium: the cached "150sq" picture if there is one, otherwise the
// local reference, otherwise an empty string. The core may run without a cache.
std::string OrvantaCore::url(const db::Medium& medium) {
  if (cache) {
    const cache::Key key = cache::NewPhotoRepKey("150sq", medium.ID);
    if (cache->Has(key)) {
      std::string path = cache->GetAsPath(key);
      // An empty path is not returned even though Has said yes; the local reference is used then.
      if (!path.empty()) return path;
    }
  }
  return medium.LocalReference.value_or("");
}

MediaItem OrvantaCore::mapMedium(const db::Medium& medium) {
  // The qualifier is needed: inside this method the plain name would find the member and not the
  // free function.
  auto item = core::mapMedium(*translations, url(medium), repo->GetAccountId(), medium);
  if (!item) {
    logger.Warn("mapMedium", slog::String("err", item.error().Text()));
    // A medium that cannot be mapped becomes an empty item and a warning, so one bad row neither
    // fails the list nor shifts the others.
    return MediaItem{};
  }
  return *std::move(item);
}

// Resolves the query in a fixed order: exact built-in id, then id query by prefix, then free text
// for the search. An earlier match ends the call, so text that equals a built-in id is never
// searched for.
orvanta::Result<MediaList> OrvantaCore::GetMedia(const std::string& query) {
  return guarded([&]() -> orvanta::Result<MediaList> {
    logger.Debug("called GetMedia", slog::String("query", query));
    // Comes before any query, so a signed-out host gets an error and not an empty list, even for
    // media that are only local.
    if (Error err = requiredLoggedIn(); err) {
      logger.Warn("getMedia", slog::String("err", err.Text()));
      return Fail(err);
    }
    const Context ctx = background();
    auto toList = [this](const std::vector<db::Medium>& rows) {
      MediaList list;
      list.Items.reserve(rows.size());
      for (const db::Medium& m : rows) list.Items.push_back(mapMedium(m));
      return list;
    };
    // For queries that need no text of their own around an error: the repository's error passes
    // through unchanged.
    auto listOf = [&](Rows rows) -> orvanta::Result<MediaList> {
      if (!rows) return Fail(rows.error());
      return toList(*rows);
    };

    if (auto builtin = builtinOf(query)) {
      switch (*builtin) {
        // Written out instead of using listOf because the log line needs both the row count and
        // the list size.
        case Builtin::Grid: {
          auto rows = repo->GetMediaGridMedia(ctx);
          if (!rows) return Fail(rows.error());
          MediaList list = toList(*rows);
          logger.Debug("getMediaGridMedia", slog::String("query", query),
                       slog::Int64("items", static_cast<int64_t>(rows->size())), slog::Int64("sizeOfL", list.Size()));
          return list;
        }
        case Builtin::Videos:
          // The medium types are plain numbers here: 0 for photos, 1 for videos and 2 for motion
          // photos.
          return listOf(repo->GetMediaGridMediaWhereType(ctx, 1));
        case Builtin::Photos:
          return listOf(repo->GetMediaGridMediaWhereType(ctx, 0));
        case Builtin::MotionPhotos:
          return listOf(repo->GetMediaGridMediaWhereType(ctx, 2));
        case Builtin::Unsorted:
          return listOf(repo->GetMediaGridMediaWithoutCollection(ctx));
        case Builtin::Uploaded:
          return listOf(repo->GetMediaGridMediaWhereState(ctx, db::MediaState::Uploaded));
        case Builtin::NotUploaded:
          return listOf(repo->GetMediaGridMediaWhereStateNotUploaded(ctx));
        case Builtin::AllLocal:
          return listOf(repo->GetLocalOnlyItems(ctx));
        case Builtin::Liked:
          return listOf(repo->GetLikedMedia(ctx));
        case Builtin::Hidden:
          return listOf(repo->GetHiddenMedia(ctx));
        case Builtin::Trashed:
          return listOf(repo->GetTrashedMedia(ctx));
        case Builtin::UploadError:
          return listOf(repo->GetFailedUploads(ctx));
        case Builtin::OnThisDay: {
          // Uses the local calendar day, so the result changes at the user's midnight and not at
          // midnight UTC.
          const Civil today = clock->Now().Local().ToCivil();
          // The 7th of March gives "07.03.". The padding and the final dot belong to the prefix
          // that date labels are matched with; the year is left out, so it plays no part in the
          // match.
          const std::string prefix = fmt::format("{:02d}.{:02d}.", today.day, today.month);
          logger.Info("Finding on this day with: " + prefix);
          auto rows = repo->SearchMediaWhereTypeAndLabelStartsWith(ctx, kDateLabelType, prefix);
          if (!rows) return Fail(Wrap(rows.error(), "failed to fetch media for date " + prefix));
          logger.Debug("getMedia found", slog::String("query", query),
                       slog::Int64("items", static_cast<int64_t>(rows->size())));
          return toList(*rows);
        }
      }
    }

    for (const auto& [prefix, which] : kIdPrefixes) {
      if (!query.starts_with(prefix)) continue;
      auto id = idOf(query);
      // A known prefix with a bad id ends in an error here and does not fall through to the
      // search.
      if (!id) return Fail(id.error());
      switch (which) {
        case IdQuery::Collection: {
          auto rows = repo->GetMediaForCollection(ctx, *id);
          if (!rows) return Fail(Wrap(rows.error(), fmt::format("failed to fetch media for collection {}", *id)));
          return toList(*rows);
        }
        case IdQuery::Person: {
          auto rows = repo->GetMediaForCluster(ctx, *id);
          if (!rows) return Fail(Wrap(rows.error(), fmt::format("failed to fetch media for cluster {}", *id)));
          logger.Debug("GetMediaForCluster", slog::Int64("count", static_cast<int64_t>(rows->size())),
                       slog::Int64("clusterId", *id));
          return toList(*rows);
        }
        case IdQuery::Label: {
          auto rows = repo->SearchMediaWhereLabel(ctx, *id);
          if (!rows) return Fail(Wrap(rows.error(), fmt::format("failed to fetch media for label {}", *id)));
          return toList(*rows);
        }
      }
    }

    // Without a search service free text finds nothing, which is an empty list and not an error.
    if (!searchService) return MediaList{};
    return toList(searchService->Search(ctx, query));
  });
}

std::optional<MediaItem> OrvantaCore::GetItem(int64_t id) {
  return guarded([&]() -> std::optional<MediaItem> {
    logger.Debug("called GetItem", slog::Int64("id", id));
    // The pointer inside the result keeps two cases apart for the measured step: a null pointer is
    // an unknown id, an error is a failure.
    auto item = MeasureDurationR(logger, "GetItem", [&]() -> orvanta::Result<std::shared_ptr<MediaItem>> {
      std::optional<db::Medium> medium = repo->FindMediaById(background(), id);
      if (!medium) return std::shared_ptr<MediaItem>();
      return std::make_shared<MediaItem>(mapMedium(*medium));
    });
    // The host sees no difference: a failed step and an unknown id both give nullopt.
    if (!item || !*item) return std::nullopt;
    return **item;
  });
}

bool OrvantaCore::ItemHasCollections(int64_t id) {
  return guarded([&] {
    logger.Debug("called ItemHasCollections", slog::Int64("id", id));
    auto has = MeasureDurationV(logger, "ItemHasCollections", [&]() -> orvanta::Result<bool> {
      auto collections = repo->GetCollectionsForMedium(background(), id);
      if (!collections) return Fail(collections.error());
      return !collections->empty();
    });
    // A failed query answers false, the same as a medium in no collection, so false does not prove
    // that there is none.
    return has && *has;
  });
}

orvanta::Result<std::string> OrvantaCore::GetAllKnownLocalIdentifiers(const CoreContext& ctx) {
  auto refs = repo->GetAllKnownLocalIdentifiers(ctx);
  if (!refs) return Fail(refs.error());
  // The pointers lead into refs, which must stay alive and unchanged until Join is done. A missing
  // reference is passed as nullptr and keeps its position.
  std::vector<const std::string*> ptrs;
  ptrs.reserve(refs->size());
  for (const auto& r : *refs) ptrs.push_back(r ? &*r : nullptr);
  // Two references come out as "/p/a.jpg|||/p/b.jpg"; a host that splits the text relies on this
  // exact separator.
  return Join(ptrs, "|||");
}

}  // namespace orvanta::core
