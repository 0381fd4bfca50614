/*
 * Runs the insertion of local collections inside guarded and returns its Error.
 */
#include "core/core.h"

namespace orvanta::core {

Error OrvantaCore::InsertNewCollections(const std::vector<LocalCollectionInfo>& albums) {
  return guarded([&] { return collections->InsertNewCollections(albums); });
}

}  // namespace orvanta::core
