// The records of the core's host interface: what the core's queries hand to a host, the list
// wrappers through which a host reads them, and the id list that bulk operations take.
//
// Records are plain values owned by whoever received them: none holds a lock or a reference into
// the core (a cover id list is shared, immutable). Texts are UTF-8; ids are signed 64-bit local
// row ids unless a field says otherwise. `SearchLabel`, `Collection` and `SyncDirectory` are the
// host's records, not the library's of the same names (db/models.h).
//
// List wrappers answer `Size` and `Get` (index): the element by address, or null for an index
// below 0 or not below `Size`; the key-value list answers `GetKey`/`GetValue` and the empty text
// outside. They are values like the records: not synchronised.
//
// The JSON forms (MediaInfo, KeyValue) are in core/types_json.h.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/models.h"

namespace orvanta::core {

// A list of local media ids, read by position. `Get` takes a position from 0 to Size() - 1
// unless an implementation says otherwise.
class IDList {
 public:
  virtual ~IDList() = default;
  virtual int64_t Get(int64_t index) const = 0;
  virtual int64_t Size() const = 0;
};

// The id list over a list of ids; Get outside 0 to Size() - 1 is a broken invariant
// (std::out_of_range).
class coreIdList final : public IDList {
 public:
  explicit coreIdList(std::vector<int64_t> ids) : ids_(std::move(ids)) {}
  int64_t Get(int64_t index) const override { return ids_.at(static_cast<size_t>(index)); }
  int64_t Size() const override { return static_cast<int64_t>(ids_.size()); }

 private:
  std::vector<int64_t> ids_;
};

// The ids as an id list.
inline std::shared_ptr<const IDList> toIDList(std::vector<int64_t> ids) {
  return std::make_shared<const coreIdList>(std::move(ids));
}

// The wrapper of one kind of record, in the order the producing operation put them.
template <class T>
struct List {
  std::vector<T> Items;

  int64_t Size() const { return static_cast<int64_t>(Items.size()); }
  const T* Get(int64_t index) const { return index >= 0 && index < Size() ? &Items[index] : nullptr; }
};

// The build of the running program.
struct VersionInfo {
  std::string Commit;  // source revision
  std::string BuildTime;
  std::string Version;  // release version
  std::string ToolchainVersion;

  // "Version: <v>, Commit: <c>, BuildTime: <t>, ToolchainVersion: <tc>".
  std::string String() const;
};

// Library counts.
struct MediaInfo {
  int64_t Photos = 0;
  int64_t Videos = 0;
  int64_t LivePhotos = 0;   // live or motion photos
  int64_t NotUploaded = 0;  // media not yet on the service

  // "Photos: 1, Videos: 2, Live: 3, NotUploaded: 4".
  std::string String() const;
};

// One line of the core's log file.
struct LogMessage {
  std::string Time;  // its time of day
  int Level = 0;     // its level number (slog levels)
  std::string Msg;
};

// One medium as a host sees it; made from a library record by mapMedium (core/media_item.h).
struct MediaItem {
  int64_t Id = 0;
  int64_t Type = 0;       // 0 photo, 1 video, 2 live or motion photo
  std::string GridGroup;  // month name and year of the capture time, "December 2024"
  std::string Timestamp;  // capture time, RFC 3339 with the shortest fraction
  std::string Url;        // display address or local reference; empty when the producer sets none
  int64_t Order = 0;      // sort key
  db::MediaState State = db::MediaState::Unset;
  std::string Duration;   // a video's length "mm:ss" (minutes not wrapped); empty otherwise
  std::string ErrorMessage;
  int64_t ErrorCount = 0;
  std::string Name;  // file name
  bool Liked = false;
  bool Hidden = false;
  int64_t Size = 0;  // local file size; 0 when the library holds none
  std::string LocalReference;
  bool OwnedByMe = false;  // no owner, or the logged-in account owns it
};

struct GPSCoordinates {
  double Lat = 0;  // degrees
  double Long = 0;

  // Degrees, minutes and seconds of the latitude with N or S, directly followed by those of the
  // longitude with E or W: 48°12'29.52"N16°22'25.68"E (FormatLatLong of utils/human.h).
  std::string FormattedString() const;
};

// Display metadata of one medium.
struct MediaMetaData {
  int64_t SizeBytes = 0;
  std::string SizeHuman;
  std::string Name;
  std::string Dimensions;
  std::string Date;
  std::string WeekDay;
  std::string Time;
  std::string TimeZone;
  std::optional<core::GPSCoordinates> GPSCoordinates;
  std::string Camera;
  std::string CaptureDetails;
  std::string Description;
};

// One search-bar suggestion.
struct Filter {
  std::string Type;  // kind of suggestion
  std::string Description;
  std::string Query;  // the grid query it stands for
};

// One row of the core's state list; JSON keys "key" and "value".
struct KeyValue {
  std::string Key;
  std::string Value;
};

struct User {
  int64_t Id = 0;  // service id
  std::string FirstName;
  std::string LastName;
};

// One album. Its stored name carries its folder path: levels joined by "|||".
struct Collection {
  int64_t Id = 0;
  std::string Name;      // the album's own name: CollectionName(FullName)
  std::string FullName;  // the stored name
  int64_t ItemCount = 0;
  // The media to show as cover; null or empty: none.
  std::shared_ptr<const IDList> CoverMediaIds;
  std::string UpdatedAt;  // RFC 3339
  bool IsReceivedShare = false;
  bool ReadOnly = false;  // CollectionReadOnly of the stored permission
  std::optional<User> CreatedBy;  // the owning account of a received album
  std::string ShareLink;
};

// One entry of one level of the album folder tree: a folder, or an album.
struct FolderTreeItem {
  bool IsFolder = false;
  std::string FolderName;
  std::string FolderPath;  // folder names from the root joined by "|||"
  int64_t ItemCount = 0;
  std::shared_ptr<const IDList> CoverMediaIds;  // null or empty: none
  int64_t CollectionId = 0;                     // an album entry's album
  std::string DisplayName;
  std::optional<core::Collection> Collection;  // an album entry's album
  // Within the folder: the highest album id and the latest change, for the album screen.
  int64_t maxCollectionId = 0;
  std::string maxUpdatedAt;
};

// One search label of a medium.
struct SearchLabel {
  int64_t Id = 0;
  int64_t Type = 0;  // label type
  std::string Value;
};

// A share. `Password` and `Key` are secrets: never log them.
struct Share {
  std::string Name;
  std::string RemoteId;  // the share's service id
  bool UploadEnabled = false;
  std::string Password;
  std::string Link;
  std::string ValidUntil;
  std::vector<uint8_t> Key;  // the share key
  int64_t CollectionID = 0;
  int64_t CreatedBy = 0;  // service id of the creator
};

struct SearchSample {
  int64_t Id = 0;
  std::string Name;
  int64_t ItemCount = 0;
  std::string ThumbFile;
  int64_t MediaId = 0;  // the sample's medium
  std::string Query;    // the grid query of the sample's media
};

using SearchSampleList = List<SearchSample>;

struct SearchCategory {
  std::string Id;    // category key
  std::string Name;  // translated title
  SearchSampleList SearchSamples;
};

// One media-source folder of a mobile host.
struct SyncDirectory {
  int64_t Id = 0;
  std::string Name;
  bool Enabled = false;
};

// One detected face of a medium and its person, if any.
struct Face {
  int64_t Id = 0;
  std::optional<int64_t> PersonId;
  std::optional<std::string> PersonName;
};

// A file prepared for the host's share sheet.
struct ShareableFile {
  std::string Path;
  int64_t Size = 0;
  bool shouldDelete = false;  // set by the producer when Path is a temporary copy

  // The host is done with the file: a temporary copy is removed (a failed removal is ignored);
  // any other file stays.
  void Finish() const;
};

using MediaList = List<MediaItem>;
using FilterList = List<Filter>;
using FolderTreeItemList = List<FolderTreeItem>;
using SearchLabelList = List<SearchLabel>;
using ShareList = List<Share>;
using SearchCategoryList = List<SearchCategory>;
using SyncDirectoryList = List<SyncDirectory>;
using FaceList = List<Face>;
using LogList = List<LogMessage>;

struct CollectionList {
  std::vector<Collection> Collections;

  int64_t Size() const { return static_cast<int64_t>(Collections.size()); }
  const Collection* Get(int64_t index) const {
    return index >= 0 && index < Size() ? &Collections[index] : nullptr;
  }
};

struct KeyValueList {
  std::vector<KeyValue> Items;

  int64_t Size() const { return static_cast<int64_t>(Items.size()); }
  std::string GetKey(int64_t index) const { return index >= 0 && index < Size() ? Items[index].Key : ""; }
  std::string GetValue(int64_t index) const { return index >= 0 && index < Size() ? Items[index].Value : ""; }
};

// An album's own name: what follows the last "|||" of its stored name, the whole name when it
// has none ("Trips|||2024|||Rome" gives "Rome"; a folder placeholder "Trips|||" gives "").
std::string CollectionName(std::string_view fullName);

// Whether a received album may not be changed: its stored permission is present and 0.
bool CollectionReadOnly(const std::optional<int64_t>& permission);

}  // namespace orvanta::core
