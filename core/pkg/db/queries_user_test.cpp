// Owners of received shares and face-cluster exclusions against the migrated library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "db/queries_user.h"
#include "db/statement_testing.h"
#include "utils/error_testing.h"

namespace orvanta::db {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class UserTest : public statement_testing::StatementTest {};

// A medium and a collection are tied to user 77 before the rename, so an upsert that deleted and
// re-inserted the user row would show up as a lost owner or a missing collection.
TEST_F(UserTest, InsertStoresOrRenamesWithoutDeleting) {
  auto ada = InsertUser(q(), ctx, {.RemoteID = 77, .FirstName = "Ada", .LastName = "Byron"});
  ASSERT_OK(ada);
  EXPECT_EQ(ada->RemoteID, 77);
  EXPECT_EQ(ada->FirstName, "Ada");

  // Media and collections that name the user keep their owner through a rename.
  Medium shared;
  shared.RemoteID = "9001";
  shared.FromShare = true;
  shared.OwnerID = 77;
  int64_t media = Seed(shared);
  MustExec("INSERT INTO collection (name, updated_at, owner_id, received_share) VALUES ('x', '2024-01-01', 77, 1)");

  auto renamed = InsertUser(q(), ctx, {.RemoteID = 77, .FirstName = "Augusta", .LastName = "Lovelace"});
  ASSERT_OK(renamed);
  EXPECT_EQ(renamed->FirstName, "Augusta");
  EXPECT_EQ(renamed->LastName, "Lovelace");
  EXPECT_EQ(Stored(media).OwnerID, 77);
  EXPECT_EQ(Number("SELECT COUNT(*) FROM collection WHERE owner_id = 77"), 1);

  auto found = FindUserById(q(), ctx, 77);
  ASSERT_OK(found);
  EXPECT_EQ(found->FirstName, "Augusta");
  EXPECT_EQ(found->LastName, "Lovelace");
  // 78 was never stored, so the lookup must fail with the no-rows error and not give an empty
  // user.
  auto missing = FindUserById(q(), ctx, 78);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNoRowsError(missing.error()));
}

TEST_F(UserTest, FaceClusterExclusions) {
  using Pair = std::pair<int64_t, int64_t>;
  // Five inserts with {1, 10} given twice must leave four rows.
  for (Pair p : {Pair{1, 10}, Pair{1, 10}, Pair{1, 11}, Pair{2, 10}, Pair{3, 12}}) {
    Error err = ExcludeFaceFromCluster(q(), ctx, {.FaceID = p.first, .ClusterID = p.second});
    ASSERT_OK(err);  // a repeated pair succeeds and stays one row
  }
  // Reads the whole table as pairs. When the query fails, EXPECT_OK records it and value_or
  // supplies an empty list, so the loop never touches a missing value.
  auto dump = [&] {
    std::vector<Pair> out;
    auto rows = DumpFaceClusterExclusions(q(), ctx);
    EXPECT_OK(rows);
    for (const FaceClusterExclusion& e : rows.value_or(std::vector<FaceClusterExclusion>{})) {
      out.emplace_back(e.FaceID, e.ClusterID);
    }
    return out;
  };
  EXPECT_THAT(dump(), UnorderedElementsAre(Pair{1, 10}, Pair{1, 11}, Pair{2, 10}, Pair{3, 12}));

  auto clusters = GetExcludedFaceClusters(q(), ctx, 1);
  ASSERT_OK(clusters);
  EXPECT_THAT(*clusters, UnorderedElementsAre(10, 11));
  // A face without exclusions gives an empty list, not the no-rows error.
  clusters = GetExcludedFaceClusters(q(), ctx, 4);
  ASSERT_TRUE(clusters);
  EXPECT_THAT(*clusters, IsEmpty());

  // An Error converts to true when it holds a failure, so ASSERT_FALSE checks success. Clearing
  // cluster 10 takes {1, 10} and {2, 10} and leaves the other two pairs.
  ASSERT_FALSE(ClearExcludedFaceClustersForCluster(q(), ctx, 10));
  EXPECT_THAT(dump(), UnorderedElementsAre(Pair{1, 11}, Pair{3, 12}));
  ASSERT_FALSE(ClearExcludedFaceClusters(q(), ctx));
  EXPECT_THAT(dump(), IsEmpty());
}

// The exported text is prepared once and run for faces 1 to 3 against cluster 20, which must give
// three rows after the transaction.
TEST_F(UserTest, BulkExclusionRunsOnePreparedStatement) {
  Error err = Tx(Library(), [&](Db& tx) -> Error {
    auto stmt = tx.PrepareContext(ctx, ExcludeFaceFromClusterQuery());
    if (!stmt) return stmt.error();
    for (int64_t face = 1; face <= 3; face++) {
      auto r = stmt->ExecContext(ctx, face, int64_t(20));
      if (!r) return r.error();
    }
    // The result of Close is the callback's result, so a failing close is handed to Tx like a
    // failing insert.
    return stmt->Close();
  });
  ASSERT_OK(err);
  EXPECT_EQ(Number("SELECT COUNT(*) FROM face_cluster_exclusions WHERE cluster_id = 20"), 3);
}

}  // namespace
}  // namespace orvanta::db
