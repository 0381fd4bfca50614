// JSON forms of the library records that go out as JSON (api/json.h): the sync folders sent to
// the front end and the face records. Keys are the column names; a key marked OmitEmpty is left
// out when the value is absent, zero or false.
#pragma once

#include "api/json.h"
#include "db/models.h"

namespace orvanta::db {

// The type_identity argument is only a tag: it picks the overload by type, without needing a
// record, and argument-dependent lookup finds it through the record's namespace. Keys are written
// in the order listed here. Every key is a plain Field, so zero counts and a false enabled are
// still written, and a folder without a scan gives "last_scan":null.
inline auto JsonFields(std::type_identity<SyncFolder>) {
  namespace json = api::json;
  return json::Record("SyncFolder", json::Field("id", &SyncFolder::ID), json::Field("directory", &SyncFolder::Directory),
                      json::Field("status", &SyncFolder::Status), json::Field("last_scan", &SyncFolder::LastScan),
                      json::Field("image_count", &SyncFolder::ImageCount),
                      json::Field("video_count", &SyncFolder::VideoCount),
                      json::Field("live_photo_count", &SyncFolder::LivePhotoCount),
                      json::Field("ignored_count", &SyncFolder::IgnoredCount),
                      json::Field("enabled", &SyncFolder::Enabled));
}

inline auto JsonFields(std::type_identity<FaceClusterExclusion>) {
  namespace json = api::json;
  return json::Record("FaceClusterExclusion", json::Field("face_id", &FaceClusterExclusion::FaceID),
                      json::Field("cluster_id", &FaceClusterExclusion::ClusterID));
}

// Two kinds of absence meet here: a missing thumbnail is written as null, while merged_with,
// remote_id and updated_at disappear when they have no value. The state goes out as its number, so
// an active cluster gives "state":0, and renumbering ClusterState would change the JSON.
inline auto JsonFields(std::type_identity<Cluster>) {
  namespace json = api::json;
  return json::Record("Cluster", json::Field("id", &Cluster::ID), json::Field("name", &Cluster::Name),
                      json::Field("thumbnail_id", &Cluster::ThumbnailID),
                      json::OmitEmpty("merged_with", &Cluster::MergedWith), json::Field("hidden", &Cluster::Hidden),
                      json::OmitEmpty("remote_id", &Cluster::RemoteID), json::Field("state", &Cluster::State),
                      json::OmitEmpty("updated_at", &Cluster::UpdatedAt));
}

// The cluster's keys at the top level, then "count".
inline auto JsonFields(std::type_identity<ClusterWithCount>) {
  namespace json = api::json;
  // Building on the Cluster list keeps the two forms in step: a key added there also appears here,
  // before count. This overload is needed although ClusterWithCount derives from Cluster, because
  // the type_identity tags of the two types do not convert into each other.
  return json::Extend(JsonFields(std::type_identity<Cluster>{}), "ClusterWithCount",
                      json::Field("count", &ClusterWithCount::Count));
}

// Both optional keys are judged by presence, not content: a cluster whose name is the empty string
// still gives "cluster_name":"", and only a face without a matching cluster row is reduced to its
// id.
inline auto JsonFields(std::type_identity<FaceForMedium>) {
  namespace json = api::json;
  return json::Record("FaceForMedium", json::Field("id", &FaceForMedium::ID),
                      json::OmitEmpty("cluster_id", &FaceForMedium::ClusterID),
                      json::OmitEmpty("cluster_name", &FaceForMedium::ClusterName));
}

// MinX and MinY go out as topleft_x and topleft_y, so the keys cannot be derived from the member
// names. An absent cluster is written as null, but state 0 and a false is_core are left out; a
// reader must take those missing keys as 0 and false.
inline auto JsonFields(std::type_identity<FaceEmbedding>) {
  namespace json = api::json;
  return json::Record("FaceEmbedding", json::Field("id", &FaceEmbedding::ID),
                      json::Field("media_id", &FaceEmbedding::MediaID),
                      json::Field("embedding", &FaceEmbedding::Embedding), json::Field("model", &FaceEmbedding::Model),
                      json::Field("topleft_x", &FaceEmbedding::MinX), json::Field("topleft_y", &FaceEmbedding::MinY),
                      json::Field("width", &FaceEmbedding::Width), json::Field("height", &FaceEmbedding::Height),
                      json::Field("representation", &FaceEmbedding::Representation),
                      json::Field("cluster_id", &FaceEmbedding::ClusterID),
                      json::OmitEmpty("state", &FaceEmbedding::State),
                      json::OmitEmpty("is_core", &FaceEmbedding::IsCore));
}

// Unlike the FaceEmbedding form, is_core is written here even when false. The cluster_id is passed
// on as stored, so 0 and null remain distinct.
inline auto JsonFields(std::type_identity<FaceEmbeddingWithDistance>) {
  namespace json = api::json;
  return json::Record("FaceEmbeddingWithDistance", json::Field("embedding", &FaceEmbeddingWithDistance::Embedding),
                      json::Field("id", &FaceEmbeddingWithDistance::ID),
                      json::Field("cluster_id", &FaceEmbeddingWithDistance::ClusterID),
                      json::Field("distance", &FaceEmbeddingWithDistance::Distance),
                      json::Field("is_core", &FaceEmbeddingWithDistance::IsCore));
}

}  // namespace orvanta::db
