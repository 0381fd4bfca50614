// The library's records: one per table row, fields in column order (ORVANTA_DB_FIELDS), so
// named statements scan them and bind them directly. Plain values owned by whoever holds them.
//
// Field types: int64_t; double; std::string; Bytes (std::optional: a NULL column is absent, an
// empty byte string is not); Time; bool; std::optional<T> for a nullable column.
//
// The `Key` fields of Medium and Collection are secret material: never log or show them.
// The JSON forms of the records that leave the process are in models_json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/metadata.h"
#include "db/value.h"
#include "utils/error.h"
#include "utils/model_image.h"
#include "utils/time.h"

namespace orvanta::db {

// `media`.`state`, with the numbers stored in the library and sent by the service. Every state
// below Uploaded means the medium is not on the service yet; the order of the numbers is used.
enum class MediaState : int64_t {
  NotQueued = -6,   // found locally while the backup mode is manual: waits for the user
  Queued = -5,      // waits for upload; failed attempts stay here, counted by error_count
  Processing = -4,  // in the upload pipeline: importing and making representations
  Uploading = -3,
  Confirming = -2,  // uploaded, being confirmed and indexed
  Unset = 0,        // a service record without a status
  Uploaded = 1,
  Trashed = 2,
  Deleted = 3,  // a tombstone: the deletion is still to be sent to the service
};

// `collection`.`state`: a deleted album keeps its row until the service has the deletion.
enum class CollectionState : int64_t {
  Active = 0,
  Deleted = 1,  // deleted locally, the deletion still to be sent
};

// `collection_media`.`state`: a removal keeps the row until the service has it.
enum class CollectionMediaState : int64_t {
  Member = 0,
  Removed = 1,  // removed locally, the removal still to be sent
};

// `search_label`.`state`.
enum class SearchLabelState : int64_t {
  Active = 0,
  Deleted = 1,  // deleted locally, the deletion still to be sent
};

// `search_label_media`.`state`: a deleted relation no longer counts for search or indexing.
enum class LabelRelationState : int64_t {
  Active = 0,
  Deleted = 1,  // deleted locally, the deletion still to be sent
};

// `clusters`.`state` (persons).
enum class ClusterState : int64_t {
  Active = 0,
  Reset = 1,   // its faces were cleared; sent to the service as deleted
  Merged = 2,  // merged into the cluster of merged_with
};

// A row of `media`.
struct Medium {
  int64_t ID = 0;
  std::optional<Bytes> Sha1;
  std::optional<Time> Ts;
  std::optional<std::string> RemoteID;
  std::optional<std::string> LocalReference;
  std::optional<int64_t> LocalSize;
  std::optional<Bytes> Key;
  std::optional<Bytes> MetaData;
  int64_t Type = 0;
  MediaState State = MediaState::Unset;
  std::optional<Time> UpdatedAt;
  std::string FileName;
  int64_t SortOrder = 0;
  int64_t ErrorCount = 0;
  int64_t Version = 0;
  int64_t Format = 0;
  std::optional<std::string> ErrorMessage;
  std::string LocalBucket;
  int64_t Liked = 0;
  int64_t Hidden = 0;
  int64_t Dirty = 0;
  std::optional<int64_t> Xxh3;
  bool FromShare = false;
  std::optional<int64_t> OwnerID;
  ORVANTA_DB_FIELDS(ID, Sha1, Ts, RemoteID, LocalReference, LocalSize, Key, MetaData, Type, State, UpdatedAt,
                    FileName, SortOrder, ErrorCount, Version, Format, ErrorMessage, LocalBucket, Liked, Hidden, Dirty,
                    Xxh3, FromShare, OwnerID)

  // The decoded metadata; none (and no error) when the column is NULL. An empty byte string is
  // decoded like any other.
  Result<std::optional<api::MediaMetaData>> GetMetaData() const;
  // "id: 7, remoteId: 123, name: a.jpg", or "remoteId: nil" without a service id. Never shows the
  // key or the metadata.
  std::string String() const;
};

// The stored form of a metadata record, and back (no test for absent bytes).
Result<Bytes> EncodeMetaData(const api::MediaMetaData& md);
Result<api::MediaMetaData> DecodeMetaData(std::span<const uint8_t> data);

// A row of `collection`.
struct Collection {
  int64_t ID = 0;
  std::string Name;
  std::optional<std::string> RemoteID;
  std::optional<int64_t> CoverMediaID;
  int64_t Dirty = 0;
  Time UpdatedAt;
  int64_t Version = 0;
  CollectionState State = CollectionState::Active;
  std::optional<Bytes> Key;
  bool IsAdhoc = false;
  std::optional<int64_t> OwnerID;
  bool ReceivedShare = false;
  std::optional<int64_t> Permission;
  std::optional<std::string> ShareID;
  std::optional<std::string> ShareLink;
  ORVANTA_DB_FIELDS(ID, Name, RemoteID, CoverMediaID, Dirty, UpdatedAt, Version, State, Key, IsAdhoc, OwnerID,
                    ReceivedShare, Permission, ShareID, ShareLink)
};

// A row of `collection_media`.
struct CollectionMedium {
  int64_t MediaID = 0;
  int64_t CollectionID = 0;
  std::optional<std::string> RemoteID;
  int64_t Dirty = 0;
  CollectionMediaState State = CollectionMediaState::Member;
  Time UpdatedAt;
  int64_t Version = 0;
  ORVANTA_DB_FIELDS(MediaID, CollectionID, RemoteID, Dirty, State, UpdatedAt, Version)
};

// A row of `search_label`.
struct SearchLabel {
  int64_t ID = 0;
  int64_t Language = 0;
  int64_t LabelType = 0;
  std::string Text;
  int64_t AutocompleteOrder = 0;
  int64_t Dirty = 0;
  SearchLabelState State = SearchLabelState::Active;
  std::optional<std::string> RemoteID;
  bool Visible = false;
  ORVANTA_DB_FIELDS(ID, Language, LabelType, Text, AutocompleteOrder, Dirty, State, RemoteID, Visible)
};

// A row of `search_label_media`.
struct SearchLabelMedium {
  int64_t MediaID = 0;
  int64_t LabelID = 0;
  int64_t Dirty = 0;
  LabelRelationState State = LabelRelationState::Active;
  ORVANTA_DB_FIELDS(MediaID, LabelID, Dirty, State)
};

// A row of `settings`.
struct Setting {
  std::string Key;
  std::string Value;
  bool Dirty = false;
  ORVANTA_DB_FIELDS(Key, Value, Dirty)
};

// A row of `sync_folder`; also sent to the front end as JSON.
struct SyncFolder {
  int64_t ID = 0;
  std::string Directory;
  std::string Status;
  std::optional<Time> LastScan;
  int64_t ImageCount = 0;
  int64_t VideoCount = 0;
  int64_t LivePhotoCount = 0;
  int64_t IgnoredCount = 0;
  bool Enabled = false;
  ORVANTA_DB_FIELDS(ID, Directory, Status, LastScan, ImageCount, VideoCount, LivePhotoCount, IgnoredCount, Enabled)
};

// A row of `local_file`: a file of a sync folder as a scan last handed it on; times in
// nanoseconds since the Unix epoch.
struct LocalFile {
  std::string Path;
  int64_t Size = 0;
  int64_t Modified = 0;
  int64_t Changed = 0;
  ORVANTA_DB_FIELDS(Path, Size, Modified, Changed)
  friend bool operator==(const LocalFile&, const LocalFile&) = default;
};

// A row of `log`.
struct Log {
  int64_t Ts = 0;
  int64_t Level = 0;
  std::string Message;
  std::string Attributes;
  ORVANTA_DB_FIELDS(Ts, Level, Message, Attributes)
};

// A row of `user`.
struct User {
  int64_t RemoteID = 0;
  std::string FirstName;
  std::string LastName;
  ORVANTA_DB_FIELDS(RemoteID, FirstName, LastName)
};

// A row of `cache_access_stat`; AccessedAt in microseconds since the cache epoch.
struct CacheAccessStat {
  int64_t Type = 0;
  int64_t Reference = 0;
  int64_t Part = 0;
  int64_t Size = 0;
  int64_t AccessedAt = 0;
  std::string Extension;
  ORVANTA_DB_FIELDS(Type, Reference, Part, Size, AccessedAt, Extension)
};

// A row of `upload_announcements`: a media item announced to the service for the library row
// MediaID and not yet seen confirmed. Checksums: the JSON object of storage key to the XXH3 of
// each stored file, once every file is sent.
struct UploadAnnouncement {
  int64_t MediaID = 0;
  std::string RemoteID;
  Bytes MediaKey;
  std::optional<std::string> Checksums;
  ORVANTA_DB_FIELDS(MediaID, RemoteID, MediaKey, Checksums)
};

// A row of `face_cluster_exclusions`.
struct FaceClusterExclusion {
  int64_t FaceID = 0;
  int64_t ClusterID = 0;
  ORVANTA_DB_FIELDS(FaceID, ClusterID)
};

// Some columns of `clusters` (no dirty or core_points_version), read and written by the
// repository's own statements.
struct Cluster {
  int64_t ID = 0;
  std::string Name;
  std::optional<int64_t> ThumbnailID;
  std::optional<int64_t> MergedWith;
  bool Hidden = false;
  std::optional<std::string> RemoteID;
  ClusterState State = ClusterState::Active;
  std::optional<Time> UpdatedAt;
  ORVANTA_DB_FIELDS(ID, Name, ThumbnailID, MergedWith, Hidden, RemoteID, State, UpdatedAt)
};

// A face of `face_embeddings`: the vector as 32-bit floats (stored as the vec0 blob).
struct FaceEmbedding {
  int64_t ID = 0;
  int64_t MediaID = 0;
  std::vector<float> Embedding{};
  int64_t Model = 0;
  double MinX = 0;
  double MinY = 0;
  double Width = 0;
  double Height = 0;
  std::string Representation{};
  std::optional<int64_t> ClusterID{};
  int64_t State = 0;
  bool IsCore = false;
  ORVANTA_DB_FIELDS(ID, MediaID, Embedding, Model, MinX, MinY, Width, Height, Representation, ClusterID, State,
                    IsCore)
};

// One hit of a nearest-neighbour search over `face_embeddings`. ClusterID holds the stored value:
// a face without a cluster carries 0. Distance is the L2 distance sqlite-vec reports.
struct FaceEmbeddingWithDistance {
  std::vector<float> Embedding{};
  int64_t ID = 0;
  std::optional<int64_t> ClusterID{};
  double Distance = 0;
  bool IsCore = false;
};

// A person of the ranked person list: the cluster's listed columns and the number of distinct
// visible media (state <= 1, not hidden) that show one of its faces.
struct ClusterWithCount : Cluster {
  int64_t Count = 0;
};

// One face of a medium with its cluster's id and name; both absent when no cluster row matches
// (cluster 0, or a cluster row that was removed).
struct FaceForMedium {
  int64_t ID = 0;
  std::optional<int64_t> ClusterID;
  std::optional<std::string> ClusterName;
};

// One face a detector found on a medium, as the face indexer stores it: the box in the
// detector's relative coordinates, the vector (128 zeros for a face without one), the model
// number (negative: no vector) and the representation it was found on.
struct FaceRecognition {
  RelativeRectangle Box;
  std::vector<float> Embedding;
  int64_t Model = 0;
  std::string Representation;
};

}  // namespace orvanta::db
