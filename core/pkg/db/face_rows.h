// Reading rows of `face_embeddings`, shared by the repository's face and cluster areas. Internal
// to the repository.
#pragma once

#include <vector>

#include "db/models.h"
#include "db/rows.h"
#include "utils/error.h"

namespace orvanta::db {

// The current row as a face, from these columns in this order: embedding, id, media_id, model,
// topleft_x, topleft_y, width, height, representation, cluster_id, state, core. A stored cluster
// 0 is no cluster. Error: "failed to scan face embedding: %w".
Result<FaceEmbedding> scanFace(const Rows& rows);

// Every remaining row read with scanFace; the cursor's own error as "error iterating over face
// embeddings: %w".
Result<std::vector<FaceEmbedding>> readFaces(Rows& rows);

}  // namespace orvanta::db
