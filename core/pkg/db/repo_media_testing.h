// Test support for the repository's media tests: the repository fixture (repo_testing.h) with
// media rows read back by plain SQL, face vectors added and listed, and a cancelled context.
#pragma once

#include <cstdint>
#include <vector>

#include "db/connection.h"
#include "db/media_columns.h"
#include "db/models.h"
#include "db/repo_testing.h"
#include "utils/context.h"
#include "utils/error_testing.h"

namespace orvanta::db::repo_media_testing {

class RepoMediaFixture : public repo_testing::RepoFixture {
 protected:
  // The row read with plain SQL; ID 0 when there is none.
  Medium Stored(int64_t id) {
    Medium m;
    Error err = lib.Db().QueryRowContext(ctx, "SELECT " ORVANTA_MEDIA_COLUMNS " FROM media WHERE id = ?", id).Scan(m);
    if (!IsNoRowsError(err)) {
      EXPECT_OK(err) << id;
    }
    return m;
  }
  int64_t MediaRows() { return Scalar<int64_t>("SELECT count(*) FROM media"); }

  // A face vector of the media row, with every column of the vector table bound.
  void AddFace(int64_t faceId, int64_t mediaId) {
    std::vector<float> v(128, 0.5f);
    Bytes blob(reinterpret_cast<const uint8_t*>(v.data()), reinterpret_cast<const uint8_t*>(v.data() + v.size()));
    MustExec(
        "INSERT INTO face_embeddings (embedding, id, media_id, model, representation, topleft_x, topleft_y, width, "
        "height, cluster_id, dirty, state, core) VALUES (?, ?, ?, 1, 'r', 0.1, 0.2, 0.3, 0.4, 0, 1, 0, 0)",
        blob, faceId, mediaId);
  }
  // The media ids of the face vectors, in face id order.
  std::vector<int64_t> FaceMedia() { return ScanAll<int64_t>("SELECT media_id FROM face_embeddings ORDER BY id"); }

  // A context that is already cancelled.
  Context Cancelled() {
    auto [c, cancel] = WithCancel(ctx);
    cancel();
    return c;
  }
};

}  // namespace orvanta::db::repo_media_testing
