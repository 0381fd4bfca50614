// Reading rows of `face_embeddings`, shared by the repository's face and cluster areas. Internal
// to the repository.
#pragma once

#include <vector>

#include "db/models.h"
#include "db/queries.h"
#include "db/queries_face.h"
#include "utils/error.h"

namespace orvanta::db {

// The current row as a face (FaceRow's columns); a stored cluster 0 is no cluster. Error:
// "failed to scan face embedding: %w".
Result<FaceEmbedding> scanFace(const RowsOf<FaceRow>& rows);

// Every remaining row read with scanFace; the cursor's own error as "error iterating over face
// embeddings: %w".
Result<std::vector<FaceEmbedding>> readFaces(RowsOf<FaceRow>& rows);

}  // namespace orvanta::db
