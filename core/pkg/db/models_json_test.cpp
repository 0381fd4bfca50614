// JSON forms of the library records.
#include "db/models_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvanta::db {
namespace {

using ::testing::HasSubstr;

// Compares the whole text, so key order and the presence of zero counts are checked too.
TEST(Json, SyncFolderNeverScannedHasANullLastScan) {
  SyncFolder f;
  f.ID = 3;
  f.Directory = "/home/u/Pictures";
  f.Status = "NEW";
  f.Enabled = true;
  EXPECT_EQ(api::json::Marshal(f).value(),
            R"({"id":3,"directory":"/home/u/Pictures","status":"NEW","last_scan":null,"image_count":0,)"
            R"("video_count":0,"live_photo_count":0,"ignored_count":0,"enabled":true})");
  // The last two arguments are nanoseconds and the UTC offset in seconds: 250'000'000 becomes .25
  // without trailing zeros, and 3600 becomes +01:00.
  f.LastScan = Time::Date(2024, 3, 9, 14, 5, 0, 250'000'000, 3600);
  EXPECT_THAT(api::json::Marshal(f).value(), HasSubstr(R"("last_scan":"2024-03-09T14:05:00.25+01:00")"));
}

// First with the optional members unset, where only thumbnail_id shows up, as null; then with
// three of them set, which must appear at their listed places and not at the end.
TEST(Json, ClusterLeavesOutWhatIsAbsent) {
  Cluster c;
  c.ID = 1;
  c.Name = "Ann";
  EXPECT_EQ(api::json::Marshal(c).value(),
            R"({"id":1,"name":"Ann","thumbnail_id":null,"hidden":false,"state":0})");
  c.MergedWith = 2;
  c.RemoteID = "99";
  // With offset 0 the time ends in Z, and with no nanoseconds it has no fraction.
  c.UpdatedAt = Time::Date(2024, 1, 2, 3, 4, 5, 0, 0);
  EXPECT_EQ(api::json::Marshal(c).value(),
            R"({"id":1,"name":"Ann","thumbnail_id":null,"merged_with":2,"hidden":false,"remote_id":"99",)"
            R"("state":0,"updated_at":"2024-01-02T03:04:05Z"})");
}

TEST(Json, FaceEmbeddingFloatsInTheirShortestForm) {
  FaceEmbedding f;
  f.ID = 5;
  f.MediaID = 6;
  // One third has no exact float form. 0.33333334 is the shortest decimal that reads back as the
  // same 32-bit float; widening to double before printing would show more digits.
  f.Embedding = {1.0f / 3, -0.5f};
  f.Model = 1;
  f.MinX = 0.25;
  f.MinY = 0.5;
  f.Width = 0.125;
  f.Height = 0.75;
  f.Representation = "1920";
  EXPECT_EQ(api::json::Marshal(f).value(),
            R"({"id":5,"media_id":6,"embedding":[0.33333334,-0.5],"model":1,"topleft_x":0.25,"topleft_y":0.5,)"
            R"("width":0.125,"height":0.75,"representation":"1920","cluster_id":null})");
  // Non-zero values bring back the two keys that the first text lacks, after cluster_id.
  f.ClusterID = 3;
  f.State = 2;
  f.IsCore = true;
  EXPECT_THAT(api::json::Marshal(f).value(), HasSubstr(R"("cluster_id":3,"state":2,"is_core":true})"));
}

TEST(Json, FaceEmbeddingWithDistanceKeepsClusterZero) {
  FaceEmbeddingWithDistance h;
  h.Embedding = {0.25f, 1.0f / 3};
  h.ID = 7;
  // A present 0 must be written as 0; the null case follows below.
  h.ClusterID = 0;
  h.Distance = 0.5;
  EXPECT_EQ(api::json::Marshal(h).value(),
            R"({"embedding":[0.25,0.33333334],"id":7,"cluster_id":0,"distance":0.5,"is_core":false})");
  h.ClusterID = std::nullopt;
  h.IsCore = true;
  EXPECT_THAT(api::json::Marshal(h).value(), HasSubstr(R"("cluster_id":null,"distance":0.5,"is_core":true})"));
}

// The cluster's keys must not be nested in an object of their own. The absent merged_with,
// remote_id and updated_at stay left out, as for a plain Cluster.
TEST(Json, ClusterWithCountPutsTheClusterKeysBesideCount) {
  ClusterWithCount c;
  c.ID = 4;
  c.Name = "Ann";
  c.ThumbnailID = 9;
  c.Count = 12;
  EXPECT_EQ(api::json::Marshal(c).value(),
            R"({"id":4,"name":"Ann","thumbnail_id":9,"hidden":false,"state":0,"count":12})");
}

TEST(Json, FaceForMediumLeavesOutAnAbsentCluster) {
  FaceForMedium f;
  f.ID = 8;
  EXPECT_EQ(api::json::Marshal(f).value(), R"({"id":8})");
  f.ClusterID = 3;
  // An empty name that is present must keep its key.
  f.ClusterName = "";
  EXPECT_EQ(api::json::Marshal(f).value(), R"({"id":8,"cluster_id":3,"cluster_name":""})");
}

}  // namespace
}  // namespace orvanta::db
