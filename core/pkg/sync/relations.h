// Which labels belong to a medium, and which faces were found on it, travel between devices
// inside the medium's sealed metadata record (its label-id list and face list), not as records of
// their own. This header holds what the media pull collects from the metadata of one page; the
// operations that store it, and the push-side steps that copy local changes into the metadata,
// are members of RemoteSyncService (sync/remote_sync.h, defined in relations.cpp).
//
// A library face row becomes a metadata face thus (FaceToMetadata):
//   Embedding, Model          the row's vector and model
//   Representation            1 for the row's "1920le", else 0 (the unscaled file)
//   TopLeftX/Y, Width, Height the row's relative box as 32-bit floats
//   ClusterId                 absent for a face in no person; for one in a person, that person's
//                             service id, or 0 when the person is not active or has none yet
//   Id                        the row's id (a face keeps it on every device)
//   ExcludedClusterIds        per excluded person, in the order given: its service id, or 0
//   IsCorePoint               the row's core flag
// where the service ids come from a table of the active persons that have one.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

#include "api/id.h"
#include "api/metadata.h"
#include "db/models.h"
#include "db/repo.h"

namespace orvanta::sync {

// What the media pull collects from one page of entries, written together after the page.
struct SearchLabelMediaRelations {
  std::vector<db::LabelMediumRelation> ToInsert;  // relations to store
  std::vector<db::LabelMediumRelation> ToDelete;  // relations to remove
  std::vector<db::FaceEmbedding> FacesToInsert;   // faces new to the library
  std::vector<db::FaceEmbedding> FacesToUpdate;   // faces the library has under the same id
  // Face id -> local person ids that face must never join.
  std::map<int64_t, std::vector<int64_t>> ClusterExclusions;
};

// Local person id -> service id, of the active persons that have one.
using PersonServiceIds = std::unordered_map<int64_t, api::ID>;

// The active persons among `clusters` (state 0) whose service id is set, by local id; a service id
// text that is no unsigned decimal reads as 0 (api::IDFromString).
PersonServiceIds PersonServiceIdTable(const std::vector<db::Cluster>& clusters);

// The metadata face of a library face row (table above); `excluded` holds the local ids of the
// persons the face is excluded from.
api::FaceEmbedding FaceToMetadata(const db::FaceEmbedding& face, const std::vector<int64_t>& excluded,
                                  const PersonServiceIds& persons);

}  // namespace orvanta::sync
