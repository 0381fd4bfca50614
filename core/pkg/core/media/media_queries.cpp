// The media area's queries: a query id's media, one medium, its album membership and the known
// local references, each as host records.
#include "core/media/media_area.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/media_item.h"
#include "core/runtime/runtime.h"
#include "db/models.h"
#include "db/repo.h"
#include "i18n/translations.h"
#include "search/search_service.h"
#include "utils/id_list.h"
#include "utils/measure_time.h"

namespace orvanta::core {

namespace {

// GetMedia, GetItem and ItemHasCollections receive no context from their caller, so their
// repository calls run on this one.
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

// The empty query stands for the grid. A new built-in needs an enumerator, an entry here with the
// array size raised, and a case in the switch of GetMedia; more entries than the size allows do
// not compile.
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

// Compares the whole id. Anything longer or shorter gives no value, and GetMedia goes on to the id
// prefixes and then to the text search.
std::optional<Builtin> builtinOf(std::string_view query) {
  for (const auto& [id, which] : kBuiltins) {
    if (id.size() == query.size() && id == query) return which;
  }
  return std::nullopt;
}

// The id queries, by prefix, in the order they are tested.
enum class IdQuery { Collection, Person, Label };

// The prefixes stop before the second colon, so "builtin:person" without an id is still taken as
// an id query and fails in idOf, rather than being searched for as text. None of them begins
// another, so their order does not change the outcome.
constexpr std::array<std::pair<std::string_view, IdQuery>, 3> kIdPrefixes{{
    {"builtin:collection", IdQuery::Collection},
    {"builtin:person", IdQuery::Person},
    {"builtin:labelid", IdQuery::Label},
}};

// The id of an id query: exactly three parts at ":", the third a signed decimal.
orvanta::Result<int64_t> idOf(const std::string& query) {
  // "builtin:person:42" splits into "builtin", "person" and "42" and gives 42. The parts are views
  // into query and hold no copies.
  std::vector<std::string_view> parts;
  std::string_view rest = query;
  for (;;) {
    const size_t colon = rest.find(':');
    // Without a further colon, substr takes the whole rest, so the last part is stored before the
    // loop ends. A query ending in a colon gets an empty last part.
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

// url and BulkEditMetadata call cachedSquarePicture_ and startIndex_ without testing them first,
// so both must be callable: an empty std::function throws when called.
MediaArea::MediaArea(CoreRuntime& rt, std::function<void()> startSync,
                     std::function<void(const CoreContext&)> startIndex,
                     std::function<std::string(int64_t id)> cachedSquarePicture)
    : rt(rt),
      startSync_(std::move(startSync)),
      startIndex_(std::move(startIndex)),
      cachedSquarePicture_(std::move(cachedSquarePicture)) {}

// The cached picture wins over the local reference. With neither, the text is empty.
std::string MediaArea::url(const db::Medium& medium) {
  std::string path = cachedSquarePicture_(medium.ID);
  if (!path.empty()) return path;
  return medium.LocalReference.value_or("");
}

MediaItem MediaArea::mapMedium(const db::Medium& medium) {
  // The qualification is needed: inside the class, the plain name would find this method instead
  // of the free function.
  auto item = core::mapMedium(*rt.translations, url(medium), rt.repo->GetAccountId(), medium);
  if (!item) {
    rt.logger.Warn("mapMedium", slog::String("err", item.error().Text()));
    // A medium that cannot be mapped becomes a default item with a warning in the log, so one bad
    // row does not cost the caller the whole list.
    return MediaItem{};
  }
  return *std::move(item);
}

// The query is tried in a fixed order: exact built-in id, id prefix, then free text for the search
// service. A logged-out user gets an error before any of it, not an empty list.
orvanta::Result<MediaList> MediaArea::GetMedia(const std::string& query) {
  return rt.guarded([&]() -> orvanta::Result<MediaList> {
    rt.logger.Debug("called GetMedia", slog::String("query", query));
    if (Error err = rt.requiredLoggedIn(); err) {
      rt.logger.Warn("getMedia", slog::String("err", err.Text()));
      return Fail(err);
    }
    const Context ctx = background();
    // Gives one item per row in the repository's order, so the list is as long as the rows even
    // where a mapping failed.
    auto toList = [this](const std::vector<db::Medium>& rows) {
      MediaList list;
      list.Items.reserve(rows.size());
      for (const db::Medium& m : rows) list.Items.push_back(mapMedium(m));
      return list;
    };
    // Hands a repository error on unchanged. Branches that add their own words to the error, or
    // log the count, do not use it.
    auto listOf = [&](Rows rows) -> orvanta::Result<MediaList> {
      if (!rows) return Fail(rows.error());
      return toList(*rows);
    };

    if (auto builtin = builtinOf(query)) {
      switch (*builtin) {
        case Builtin::Grid: {
          auto rows = rt.repo->GetMediaGridMedia(ctx);
          if (!rows) return Fail(rows.error());
          MediaList list = toList(*rows);
          rt.logger.Debug("getMediaGridMedia", slog::String("query", query),
                          slog::Int64("items", static_cast<int64_t>(rows->size())),
                          slog::Int64("sizeOfL", list.Size()));
          return list;
        }
        case Builtin::Videos:
          // The media types, as these three cases use them, are 0 for photos, 1 for videos and 2
          // for motion photos.
          return listOf(rt.repo->GetMediaGridMediaWhereType(ctx, 1));
        case Builtin::Photos:
          return listOf(rt.repo->GetMediaGridMediaWhereType(ctx, 0));
        case Builtin::MotionPhotos:
          return listOf(rt.repo->GetMediaGridMediaWhereType(ctx, 2));
        case Builtin::Unsorted:
          return listOf(rt.repo->GetMediaGridMediaWithoutCollection(ctx));
        case Builtin::Uploaded:
          return listOf(rt.repo->GetMediaGridMediaWhereState(ctx, db::MediaState::Uploaded));
        case Builtin::NotUploaded:
          return listOf(rt.repo->GetMediaGridMediaWhereStateNotUploaded(ctx));
        case Builtin::AllLocal:
          return listOf(rt.repo->GetLocalOnlyItems(ctx));
        case Builtin::Liked:
          return listOf(rt.repo->GetLikedMedia(ctx));
        case Builtin::Hidden:
          return listOf(rt.repo->GetHiddenMedia(ctx));
        case Builtin::Trashed:
          return listOf(rt.repo->GetTrashedMedia(ctx));
        case Builtin::UploadError:
          return listOf(rt.repo->GetFailedUploads(ctx));
        case Builtin::OnThisDay: {
          // The local calendar date decides, so the day changes at local midnight rather than at
          // midnight UTC.
          const Civil today = rt.clock->Now().Local().ToCivil();
          // Two digits each, day first: 5 March gives "05.03.", which matches date labels that
          // begin so, whatever year follows. Without the padding, "5.3." would miss them.
          const std::string prefix = fmt::format("{:02d}.{:02d}.", today.day, today.month);
          rt.logger.Info("Finding on this day with: " + prefix);
          auto rows = rt.repo->SearchMediaWhereTypeAndLabelStartsWith(ctx, kDateLabelType, prefix);
          if (!rows) return Fail(Wrap(rows.error(), "failed to fetch media for date " + prefix));
          rt.logger.Debug("getMedia found", slog::String("query", query),
                          slog::Int64("items", static_cast<int64_t>(rows->size())));
          return toList(*rows);
        }
      }
    }

    for (const auto& [prefix, which] : kIdPrefixes) {
      if (!query.starts_with(prefix)) continue;
      auto id = idOf(query);
      // A malformed id ends the query with an error; it does not fall through to the text search.
      if (!id) return Fail(id.error());
      switch (which) {
        case IdQuery::Collection: {
          auto rows = rt.repo->GetMediaForCollection(ctx, *id);
          if (!rows) return Fail(Wrap(rows.error(), fmt::format("failed to fetch media for collection {}", *id)));
          return toList(*rows);
        }
        case IdQuery::Person: {
          // The id of a person query is a cluster id in the repository, hence the wording of the
          // error and the log.
          auto rows = rt.repo->GetMediaForCluster(ctx, *id);
          if (!rows) return Fail(Wrap(rows.error(), fmt::format("failed to fetch media for cluster {}", *id)));
          rt.logger.Debug("GetMediaForCluster", slog::Int64("count", static_cast<int64_t>(rows->size())),
                          slog::Int64("clusterId", *id));
          return toList(*rows);
        }
        case IdQuery::Label: {
          auto rows = rt.repo->SearchMediaWhereLabel(ctx, *id);
          if (!rows) return Fail(Wrap(rows.error(), fmt::format("failed to fetch media for label {}", *id)));
          return toList(*rows);
        }
      }
    }

    // Without a search service, free text finds nothing, which is an empty list and not an error.
    // Unknown "builtin:" ids also end up here and are searched for as plain text.
    if (!rt.searchService) return MediaList{};
    return toList(rt.searchService->Search(ctx, query));
  });
}

std::optional<MediaItem> MediaArea::GetItem(int64_t id) {
  return rt.guarded([&]() -> std::optional<MediaItem> {
    rt.logger.Debug("called GetItem", slog::Int64("id", id));
    auto item = MeasureDurationR(rt.logger, "GetItem", [&]() -> orvanta::Result<std::shared_ptr<MediaItem>> {
      std::optional<db::Medium> medium = rt.repo->FindMediaById(background(), id);
      // An unknown id is a null pointer and not a failure, which keeps it apart from an error in
      // the timing log. The caller gets an empty optional either way.
      if (!medium) return std::shared_ptr<MediaItem>();
      return std::make_shared<MediaItem>(mapMedium(*medium));
    });
    if (!item || !*item) return std::nullopt;
    return **item;
  });
}

bool MediaArea::ItemHasCollections(int64_t id) {
  return rt.guarded([&] {
    rt.logger.Debug("called ItemHasCollections", slog::Int64("id", id));
    auto has = MeasureDurationV(rt.logger, "ItemHasCollections", [&]() -> orvanta::Result<bool> {
      auto collections = rt.repo->GetCollectionsForMedium(background(), id);
      if (!collections) return Fail(collections.error());
      return !collections->empty();
    });
    // A failed query reads as false, so the caller cannot tell it from a medium without albums.
    return has && *has;
  });
}

orvanta::Result<std::string> MediaArea::GetAllKnownLocalIdentifiers(const CoreContext& ctx) {
  auto refs = rt.repo->GetAllKnownLocalIdentifiers(ctx);
  if (!refs) return Fail(refs.error());
  std::vector<const std::string*> ptrs;
  ptrs.reserve(refs->size());
  // The pointers lead into the strings held by refs, so the loop must bind by reference and refs
  // must stay unchanged until Join is done. A row without a reference is passed as a null pointer.
  for (const auto& r : *refs) ptrs.push_back(r ? &*r : nullptr);
  return Join(ptrs, "|||");
}

}  // namespace orvanta::core
