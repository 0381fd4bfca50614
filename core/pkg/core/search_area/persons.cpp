// Persons and faces: naming, merging and hiding persons, correcting single faces, and the
// pictures of faces.
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/runtime/runtime.h"
#include "core/search_area/search_area.h"
#include "db/models.h"
#include "search/face/cluster.h"
#include "utils/id_list.h"
#include "utils/measure_time.h"

namespace orvanta::core {

namespace {

// Joins the ids handed to MergePersons: "3|||7" means persons 3 and 7, in that order.
constexpr std::string_view kIdSeparator = "|||";

// The operations that use rt.faceClusterService directly return this when it is null, after their
// login check, so a logged-out caller gets the login error instead.
Error notAvailable() { return Error("face clustering is not available"); }

// The parts of text between separators, in order; an empty text is one empty part.
std::vector<std::string_view> splitIds(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t at = text.find(kIdSeparator);
    // Without a further separator the length is npos, so substr takes the whole rest and the last
    // part is stored before the return. "1||||||2" gives "1", an empty part and "2". The parts are
    // views, so the caller's string must outlive them.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + kIdSeparator.size());
  }
}

}  // namespace

// The public operations here share this frame: the crash guard is outermost, the debug line comes
// before the login check so that a refused call is logged too, and the timing covers the check and
// the work. The name is passed on untrimmed, even when it is blank.
Error SearchArea::RenamePerson(const CoreContext& ctx, int64_t personId, const std::string& newName) {
  return rt.crashGuarded([&] {
    rt.logger.Debug("called RenamePerson", slog::Int64("personId", personId), slog::String("newName", newName));
    return MeasureDurationE(rt.logger, "RenamePerson", [&] {
      if (Error err = rt.requiredLoggedIn()) return Wrap(err, "not logged in");
      return applyPersonRename(ctx, personId, newName);
    });
  });
}

Error SearchArea::MergePersons(const CoreContext& ctx, const std::string& ids) {
  return rt.crashGuarded([&] {
    rt.logger.Debug("called MergePersons", slog::String("ids", ids));
    return MeasureDurationE(rt.logger, "MergePersons", [&] {
      if (Error err = rt.requiredLoggedIn()) return Wrap(err, "not logged in");
      // Parse the whole list before merging, so that a bad id at the end cannot leave the persons
      // before it already merged. The order is kept, as the merge depends on it when choosing its
      // target.
      std::vector<int64_t> persons;
      for (std::string_view part : splitIds(ids)) {
        auto id = ParseInt64(part);
        // An empty part fails here as well, so an empty string is an error and not a merge of
        // nothing.
        if (!id) return Wrap(id.error(), fmt::format("invalid source id {}", part));
        persons.push_back(*id);
      }
      return applyPersonMerge(ctx, persons);
    });
  });
}

// Unlike renaming, merging, hiding and choosing a thumbnail, this leaves the search sample caches
// as they are. The service's error is returned without a prefix.
Error SearchArea::MoveFaceToPerson(const CoreContext& ctx, int64_t faceId, int64_t personId) {
  return rt.crashGuarded([&] {
    rt.logger.Debug("called MoveFaceToPerson", slog::Int64("faceId", faceId), slog::Int64("personId", personId));
    return MeasureDurationE(rt.logger, "MoveFaceToPerson", [&] {
      if (Error err = rt.requiredLoggedIn()) return Wrap(err, "not logged in");
      if (!rt.faceClusterService) return notAvailable();
      return rt.faceClusterService->MoveFaceToCluster(ctx, faceId, personId);
    });
  });
}

// Needs the person as well as the face, because the service is told which cluster the face is to
// leave. The search sample caches stay untouched, as with a move.
Error SearchArea::RemoveFaceFromPerson(const CoreContext& ctx, int64_t faceId, int64_t personId) {
  return rt.crashGuarded([&] {
    rt.logger.Debug("called RemoveFaceFromPerson", slog::Int64("faceId", faceId));
    return MeasureDurationE(rt.logger, "RemoveFaceFromPerson", [&] {
      if (Error err = rt.requiredLoggedIn()) return Wrap(err, "not logged in");
      if (!rt.faceClusterService) return notAvailable();
      return rt.faceClusterService->RemoveFaceFromCluster(ctx, faceId, personId);
    });
  });
}

orvanta::Result<FaceList> SearchArea::GetFacesForMedium(const CoreContext& ctx, int64_t mediumId) {
  return rt.crashGuarded([&] {
    rt.logger.Debug("called GetFacesForMedium", slog::Int64("mediumId", mediumId));
    // The return type is spelled out because the returns differ in type, a Fail value or a
    // FaceList, and none could be deduced.
    return MeasureDurationV(rt.logger, "GetFacesForMedium", [&]() -> orvanta::Result<FaceList> {
      if (Error err = rt.requiredLoggedIn()) return Fail(Wrap(err, "not logged in"));
      if (!rt.faceClusterService) return Fail(notAvailable());
      auto faces = rt.faceClusterService->GetFacesForMedium(ctx, mediumId);
      if (!faces) return Fail(Wrap(faces.error(), fmt::format("could not get faces for medium {}", mediumId)));
      FaceList list;
      list.Items.reserve(faces->size());
      for (const db::FaceForMedium& f : *faces) {
        list.Items.push_back({.Id = f.ID, .PersonId = f.ClusterID, .PersonName = f.ClusterName});
      }
      return list;
    });
  });
}

// Answers with the path of a file, not with image data. The flag only chooses the representation
// that is asked for: "250h" when small, otherwise "1920le".
orvanta::Result<std::string> SearchArea::GetFaceThumbnail(const CoreContext& ctx, int64_t faceId, bool small) {
  return rt.crashGuarded([&] {
    rt.logger.Debug("called GetFaceThumbnail", slog::Int64("faceId", faceId), slog::Bool("small", small));
    return MeasureDurationV(rt.logger, "GetFaceThumbnail", [&]() -> orvanta::Result<std::string> {
      if (Error err = rt.requiredLoggedIn()) return Fail(Wrap(err, "not logged in"));
      auto path = faceThumbnailPath_(ctx, faceId, small ? "250h" : "1920le");
      if (!path) return Fail(Wrap(path.error(), fmt::format("could not get thumbnail for face {}", faceId)));
      return path;
    });
  });
}

Error SearchArea::SetFaceThumbnail(const CoreContext& ctx, int64_t personId, int64_t faceId) {
  return rt.crashGuarded([&] {
    rt.logger.Debug("called SetFaceThumbnail", slog::Int64("personId", personId), slog::Int64("faceId", faceId));
    return MeasureDurationE(rt.logger, "SetFaceThumbnail", [&] {
      if (Error err = rt.requiredLoggedIn()) return Wrap(err, "not logged in");
      if (!rt.faceClusterService) return notAvailable();
      // A failure returns before the caches are emptied, so samples that still match the stored
      // person are kept.
      if (Error err = rt.faceClusterService->SetThumbnail(ctx, personId, faceId)) {
        return Wrap(err, fmt::format("could not set face thumbnail for person {}", personId));
      }
      // The samples carry each person's thumbnail, so cached ones would go on showing the old
      // picture.
      invalidateSearchSampleCache("person thumbnail changed");
      return Error();
    });
  });
}

Error SearchArea::SetPersonHidden(const CoreContext& ctx, int64_t personId, bool hidden) {
  return rt.crashGuarded([&] {
    rt.logger.Debug("called SetPersonHidden", slog::Int64("personId", personId), slog::Bool("hidden", hidden));
    return MeasureDurationE(rt.logger, "SetPersonHidden", [&] {
      if (Error err = rt.requiredLoggedIn()) return Wrap(err, "not logged in");
      if (!rt.faceClusterService) return notAvailable();
      if (Error err = rt.faceClusterService->SetClusterHidden(ctx, personId, hidden)) {
        return Wrap(err, fmt::format("could not set person {} hidden state to {}", personId, hidden));
      }
      // Needed in both directions: hiding takes the person out of the samples and showing brings
      // it back.
      invalidateSearchSampleCache("person hidden changed");
      return Error();
    });
  });
}

// Does the work of RenamePerson without a login check of its own, so the caller must have made
// one. The caches are emptied only once the new name is stored; emptied earlier, they could be
// refilled with the old one.
Error SearchArea::applyPersonRename(const Context& ctx, int64_t personId, const std::string& newName) {
  if (!rt.faceClusterService) return notAvailable();
  if (Error err = rt.faceClusterService->RenameClusters(ctx, newName, personId)) return err;
  invalidateSearchSampleCache("person renamed");
  return {};
}

// The counterpart for MergePersons, with the same precondition and the same order of storing first
// and emptying the caches second.
Error SearchArea::applyPersonMerge(const Context& ctx, const std::vector<int64_t>& ids) {
  if (!rt.faceClusterService) return notAvailable();
  if (Error err = rt.faceClusterService->MergeClustersMultiple(ctx, ids)) return err;
  invalidateSearchSampleCache("persons merged");
  return {};
}

}  // namespace orvanta::core
