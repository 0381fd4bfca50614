// Persons and faces: naming, merging and hiding persons, correcting single faces, and the
// pictures of faces.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/core.h"
#include "db/models.h"
#include "media_cache/thumbnail.h"
#include "search/face/cluster.h"
#include "utils/id_list.h"
#include "utils/measure_time.h"

namespace orvanta::core {

namespace {

// Joins the ids in the one text MergePersons takes: "12|||34|||56" names three persons.
constexpr std::string_view kIdSeparator = "|||";

// The one answer of the methods here that find faceClusterService unset. They test it after the
// login check, so a caller without an account gets "not logged in" instead.
Error notAvailable() { return Error("face clustering is not available"); }

// The parts of text between separators, in order; an empty text is one empty part.
std::vector<std::string_view> splitIds(std::string_view text) {
  // The parts are views into the caller's text, which must outlive them.
  std::vector<std::string_view> parts;
  // For "7|||9" the first pass finds the separator at 1, keeps "7" and drops 1 + 3 characters; the
  // second finds none, so substr takes the rest, "9", and the loop ends. A separator at the end
  // leaves an empty last part, and two in a row leave an empty part between them.
  for (;;) {
    const size_t at = text.find(kIdSeparator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + kIdSeparator.size());
  }
}

}  // namespace

// The order of the layers matters: crashGuarded is outermost, so an exception from the logging,
// the timing or the work comes back as an Error, and the login check sits inside the timed part,
// so a refused call is timed too. The other public methods here are nested the same way.
Error OrvantaCore::RenamePerson(const CoreContext& ctx, int64_t personId, const std::string& newName) {
  return crashGuarded([&] {
    logger.Debug("called RenamePerson", slog::Int64("personId", personId), slog::String("newName", newName));
    return MeasureDurationE(logger, "RenamePerson", [&] {
      if (Error err = requiredLoggedIn()) return Wrap(err, "not logged in");
      return applyPersonRename(ctx, personId, newName);
    });
  });
}

Error OrvantaCore::MergePersons(const CoreContext& ctx, const std::string& ids) {
  return crashGuarded([&] {
    logger.Debug("called MergePersons", slog::String("ids", ids));
    return MeasureDurationE(logger, "MergePersons", [&] {
      if (Error err = requiredLoggedIn()) return Wrap(err, "not logged in");
      std::vector<int64_t> persons;
      // Every part is parsed before the merge starts, so one bad id fails the call with nothing
      // merged: "12|||x" ends with "invalid source id x" although 12 was read.
      for (std::string_view part : splitIds(ids)) {
        auto id = ParseInt64(part);
        if (!id) return Wrap(id.error(), fmt::format("invalid source id {}", part));
        persons.push_back(*id);
      }
      // The ids go on in the order of the text, duplicates included.
      return applyPersonMerge(ctx, persons);
    });
  });
}

Error OrvantaCore::MoveFaceToPerson(const CoreContext& ctx, int64_t faceId, int64_t personId) {
  return crashGuarded([&] {
    logger.Debug("called MoveFaceToPerson", slog::Int64("faceId", faceId), slog::Int64("personId", personId));
    return MeasureDurationE(logger, "MoveFaceToPerson", [&] {
      if (Error err = requiredLoggedIn()) return Wrap(err, "not logged in");
      if (!faceClusterService) return notAvailable();
      // A person is a cluster of the face service, so personId is passed on unchanged as the
      // cluster's id. The service's error comes back without added text.
      return faceClusterService->MoveFaceToCluster(ctx, faceId, personId);
    });
  });
}

Error OrvantaCore::RemoveFaceFromPerson(const CoreContext& ctx, int64_t faceId, int64_t personId) {
  return crashGuarded([&] {
    logger.Debug("called RemoveFaceFromPerson", slog::Int64("faceId", faceId));
    return MeasureDurationE(logger, "RemoveFaceFromPerson", [&] {
      if (Error err = requiredLoggedIn()) return Wrap(err, "not logged in");
      if (!faceClusterService) return notAvailable();
      return faceClusterService->RemoveFaceFromCluster(ctx, faceId, personId);
    });
  });
}

orvanta::Result<FaceList> OrvantaCore::GetFacesForMedium(const CoreContext& ctx, int64_t mediumId) {
  return crashGuarded([&] {
    logger.Debug("called GetFacesForMedium", slog::Int64("mediumId", mediumId));
    // The return type is spelled out because the branches return different types, Fail(...) and
    // FaceList, from which a lambda cannot deduce one.
    return MeasureDurationV(logger, "GetFacesForMedium", [&]() -> orvanta::Result<FaceList> {
      if (Error err = requiredLoggedIn()) return Fail(Wrap(err, "not logged in"));
      if (!faceClusterService) return Fail(notAvailable());
      auto faces = faceClusterService->GetFacesForMedium(ctx, mediumId);
      if (!faces) return Fail(Wrap(faces.error(), fmt::format("could not get faces for medium {}", mediumId)));
      FaceList list;
      list.Items.reserve(faces->size());
      for (const db::FaceForMedium& f : *faces) {
        // Here cluster ids and names turn into person ids and names. The service's order is kept,
        // and a medium without faces gives an empty list, not an error.
        list.Items.push_back({.Id = f.ID, .PersonId = f.ClusterID, .PersonName = f.ClusterName});
      }
      return list;
    });
  });
}

orvanta::Result<std::string> OrvantaCore::GetFaceThumbnail(const CoreContext& ctx, int64_t faceId, bool small) {
  return crashGuarded([&] {
    logger.Debug("called GetFaceThumbnail", slog::Int64("faceId", faceId), slog::Bool("small", small));
    return MeasureDurationV(logger, "GetFaceThumbnail", [&]() -> orvanta::Result<std::string> {
      if (Error err = requiredLoggedIn()) return Fail(Wrap(err, "not logged in"));
      // The picture comes from the thumbnail cache, not from faceClusterService, so this method
      // has no "not available" case. The result is a path, not the image's bytes.
      auto path = thumbnailCacheProvider->GetFaceThumbnailPath(ctx, faceId, small ? "250h" : "1920le");
      if (!path) return Fail(Wrap(path.error(), fmt::format("could not get thumbnail for face {}", faceId)));
      return path;
    });
  });
}

Error OrvantaCore::SetFaceThumbnail(const CoreContext& ctx, int64_t personId, int64_t faceId) {
  return crashGuarded([&] {
    logger.Debug("called SetFaceThumbnail", slog::Int64("personId", personId), slog::Int64("faceId", faceId));
    return MeasureDurationE(logger, "SetFaceThumbnail", [&] {
      if (Error err = requiredLoggedIn()) return Wrap(err, "not logged in");
      if (!faceClusterService) return notAvailable();
      if (Error err = faceClusterService->SetThumbnail(ctx, personId, faceId)) {
        return Wrap(err, fmt::format("could not set face thumbnail for person {}", personId));
      }
      // Reached only once the service has stored the change; a failure returns above and leaves
      // the cached samples alone.
      invalidateSearchSampleCache("person thumbnail changed");
      return Error();
    });
  });
}

Error OrvantaCore::SetPersonHidden(const CoreContext& ctx, int64_t personId, bool hidden) {
  return crashGuarded([&] {
    logger.Debug("called SetPersonHidden", slog::Int64("personId", personId), slog::Bool("hidden", hidden));
    return MeasureDurationE(logger, "SetPersonHidden", [&] {
      if (Error err = requiredLoggedIn()) return Wrap(err, "not logged in");
      if (!faceClusterService) return notAvailable();
      if (Error err = faceClusterService->SetClusterHidden(ctx, personId, hidden)) {
        // The message names the state that was asked for, as in "could not set person 7 hidden
        // state to true".
        return Wrap(err, fmt::format("could not set person {} hidden state to {}", personId, hidden));
      }
      invalidateSearchSampleCache("person hidden changed");
      return Error();
    });
  });
}

// Checks no login and catches no exception itself: a caller has to do both first, as RenamePerson
// does. RenameClusters takes the name before the id.
Error OrvantaCore::applyPersonRename(const Context& ctx, int64_t personId, const std::string& newName) {
  if (!faceClusterService) return notAvailable();
  if (Error err = faceClusterService->RenameClusters(ctx, newName, personId)) return err;
  invalidateSearchSampleCache("person renamed");
  return {};
}

// Needs the same preparation by its caller as applyPersonRename. MergePersons never passes an
// empty list, since splitIds returns at least one part; another caller's empty list would go to
// the service as it is.
Error OrvantaCore::applyPersonMerge(const Context& ctx, const std::vector<int64_t>& ids) {
  if (!faceClusterService) return notAvailable();
  if (Error err = faceClusterService->MergeClustersMultiple(ctx, ids)) return err;
  invalidateSearchSampleCache("persons merged");
  return {};
}

}  // namespace orvanta::core
