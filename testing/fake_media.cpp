/*
 * Plays the server side of uploading and playing media. Creation stores a record with status 0 and
 * the announced size of each storage key, and hands out signed upload addresses. Confirmation
 * compares those keys with what storage holds and moves the record to status 1; push, trash and
 * delete change it from there. Playlists point at the media address route, which turns id,
 * representation and chunk back into the same storage key. Requests are checked in full before a
 * record changes, and each change takes a fresh sync tick.
 */
#include "fake_media.h"

#include <fmt/format.h>

#include "fake_records.h"

namespace orvanta::fake {

// An id of 0 draws the next number; a given id is kept, replaces a record already under it and
// does not advance nextId. The reference stays valid until that record is erased, since map
// entries do not move.
FakeMedia& MediaArea::Add(FakeMedia m) {
  if (m.id == 0) m.id = nextId++;
  return media[m.id] = std::move(m);
}

// Another account's item gives the same null as a missing one, so callers answer 404 for both.
FakeMedia* MediaArea::Owned(int64_t id, int64_t owner) {
  auto it = media.find(id);
  return it == media.end() || it->second.owner != owner ? nullptr : &it->second;
}

// Counts from the records, not from storage, so a file takes quota as soon as it is announced,
// before its upload.
int64_t MediaArea::Announced(int64_t owner) const {
  int64_t total = 0;
  for (const auto& [id, m] : media) {
    if (m.owner != owner || m.status == 3) continue;
    for (const auto& [key, size] : m.objects) total += size;
  }
  return total;
}

// Leaves out status 0, which Announced counts: with 10 bytes announced, 20 confirmed and 30 in the
// trash, this gives 50 and Announced 60.
int64_t MediaArea::Stored(int64_t owner) const {
  int64_t total = 0;
  for (const auto& [id, m] : media) {
    if (m.owner != owner || (m.status != 1 && m.status != 2)) continue;
    for (const auto& [key, size] : m.objects) total += size;
  }
  return total;
}

void MediaArea::Reset(int64_t owner, StorageArea& storage) {
  std::erase_if(media, [&](const auto& entry) {
    if (entry.second.owner != owner) return false;
    // The record is the only list of its keys here, so its files must go before the entry does.
    for (const auto& [key, size] : entry.second.objects) storage.Erase(key);
    return true;
  });
}

namespace {

// What CreateVideo accepts as names under "chunks"; a video may bring one of them or both.
constexpr std::string_view kVideoReps[] = {"orig", "1920le"};

// Creation and the media address both build the key here so that they agree: id 7, "orig" and part
// 3 give 7/chunks/orig/0003.
std::string SegmentKey(int64_t id, std::string_view rep, size_t i) {
  return fmt::format("{}/chunks/{}/{:04}", id, rep, i);
}

// The fields that photo and video creation share; nothing when one is malformed.
std::optional<FakeMedia> ReadCreation(Call& c, Fields& f) {
  FakeMedia m;
  m.owner = c.account->id;
  // The collection id must be present and not 0, but the record does not keep it and no membership
  // is added.
  if (f.Id("collectionId") == 0) f.Fail();
  m.cryMeta = f.Bytes("cryMeta");
  m.cryKey = f.Bytes("cryKey");
  m.type = static_cast<int32_t>(f.Int("type"));
  m.aspectRatio = static_cast<float>(f.Number("aspectRatio"));
  auto t = f.OptionalTime("timestamp");
  // Without a timestamp the record gets 0, the start of the Unix epoch.
  m.timestamp = t ? t->UnixMilli() : 0;
  m.format = f.Int("format");
  m.liked = f.Bool("liked");
  m.hidden = f.Bool("hidden");
  // Read for its check alone; the value is dropped. The Ok below decides for all the reads above
  // at once.
  f.Int("mf");
  if (!f.Ok()) return std::nullopt;
  return m;
}

// Sizes of an "uploadSizes" object by name, or nothing when malformed or not positive.
std::optional<std::map<std::string, int64_t>> ReadSizes(const nlohmann::json* sizes) {
  // Accepts null, so callers can pass on the result of Member unchecked.
  if (sizes == nullptr || !sizes->is_object() || sizes->empty()) return std::nullopt;
  std::map<std::string, int64_t> out;
  for (auto it = sizes->begin(); it != sizes->end(); ++it) {
    if (!it->is_number_integer() || it->get<int64_t>() <= 0 || it.key().empty()) return std::nullopt;
    out[it.key()] = it->get<int64_t>();
  }
  return out;
}

// Answers 409 or 507 instead of creating, or nothing.
std::optional<Reply> Refusal(Call& c, int64_t bytes) {
  auto& area = c.state.media;
  if (area.duplicateOf) {
    auto held = area.media.find(*area.duplicateOf);
    // Cleared whether or not the id is found, so the setting affects one creation. With an unknown
    // id that creation goes on to the quota check.
    area.duplicateOf.reset();
    if (held != area.media.end()) return JsonReply(MediaJson(held->second), 409);
  }
  // Reaching the limit exactly is allowed: with a limit of 100 and 60 bytes announced, 40 more
  // pass and 41 answer 507.
  if (area.storageLimit && area.Announced(c.account->id) + bytes > *area.storageLimit) {
    return ErrorReply(507, "storage quota exceeded");
  }
  return std::nullopt;
}

// Signed for PUT; since the signature covers the method, reading the file back needs an address of
// its own, which MediaUrl makes.
std::string Presigned(Call& c, const std::string& key) {
  return BaseOf(c.request) + c.state.storage.PresignedPath("PUT", key);
}

Reply CreatePhoto(Call& c) {
  auto body = c.JsonBody();
  if (!body) return ErrorReply(400, "invalid request");
  Fields f(*body);
  auto m = ReadCreation(c, f);
  auto sizes = ReadSizes(f.Member("uploadSizes"));
  if (!m || !sizes) return ErrorReply(400, "invalid request");
  int64_t bytes = 0;
  for (const auto& [rep, size] : *sizes) bytes += size;
  // Comes before an id is drawn and the clock ticks, so a refused creation leaves no record and no
  // gap in the ids.
  if (auto refusal = Refusal(c, bytes)) return *refusal;

  // Drawn here and not left to Add, because the storage keys and the signed addresses below
  // contain the id.
  m->id = c.state.media.nextId++;
  m->updatedAt = c.state.sync.Tick();
  Json urls = Json::object();
  for (const auto& [rep, size] : *sizes) {
    std::string key = fmt::format("{}/{}", m->id, rep);
    m->objects[key] = size;
    urls[rep] = Presigned(c, key);
  }
  // m is moved from here on, so the answer is built from the stored record.
  const FakeMedia& added = c.state.media.Add(std::move(*m));
  Json answer = MediaJson(added);
  answer["uploadUrls"] = urls;
  answer["useXxh3ChecksumHeader"] = c.state.media.useXxh3ChecksumHeader;
  return JsonReply(answer);
}

Reply CreateVideo(Call& c) {
  auto body = c.JsonBody();
  if (!body) return ErrorReply(400, "invalid request");
  Fields f(*body);
  auto m = ReadCreation(c, f);
  const nlohmann::json* preview = f.Member("preview");
  // A missing preview, one that is not an object and one with bad sizes all end as nothing, which
  // the next check answers with 400.
  auto previews = preview && preview->is_object() ? ReadSizes(Fields(*preview).Member("uploadSizes")) : std::nullopt;
  const nlohmann::json* chunks = f.Member("chunks");
  if (!m || !previews || chunks == nullptr || !chunks->is_object() || chunks->empty()) {
    return ErrorReply(400, "invalid request");
  }
  int64_t bytes = 0;
  for (const auto& [name, size] : *previews) bytes += size;
  for (auto it = chunks->begin(); it != chunks->end(); ++it) {
    if (std::find(std::begin(kVideoReps), std::end(kVideoReps), it.key()) == std::end(kVideoReps) ||
        !it->is_array() || it->empty()) {
      return ErrorReply(400, "invalid chunks");
    }
    for (const auto& seg : *it) {
      Fields s(seg);
      FakeSegment fs{s.Int("s"), s.Int("d")};
      // A duration of 0 passes, a size of 0 does not. Returning from the middle of the loop is
      // harmless, as the segments gathered so far sit on a local record that has not been added.
      if (!s.Ok() || fs.size <= 0 || fs.duration < 0) return ErrorReply(400, "invalid chunks");
      m->chunks[it.key()].push_back(fs);
      bytes += fs.size;
    }
  }
  if (auto refusal = Refusal(c, bytes)) return *refusal;

  m->id = c.state.media.nextId++;
  m->updatedAt = c.state.sync.Tick();
  Json previewUrls = Json::object();
  for (const auto& [name, size] : *previews) {
    std::string key = fmt::format("{}/{}", m->id, name);
    m->objects[key] = size;
    previewUrls[name] = Presigned(c, key);
  }
  Json chunkUrls = Json::object();
  for (const auto& [rep, segments] : m->chunks) {
    Json list = Json::array();
    // The list order is the part number, and Playlist treats part 0 as the init part, so segments
    // must keep the order in which they were sent.
    for (size_t i = 0; i < segments.size(); ++i) {
      std::string key = SegmentKey(m->id, rep, i);
      m->objects[key] = segments[i].size;
      list.push_back(Presigned(c, key));
    }
    chunkUrls[rep] = list;
  }
  const FakeMedia& added = c.state.media.Add(std::move(*m));
  Json answer = MediaJson(added);
  // Lower-case member names: the client matches them without regard to case.
  answer["uploadUrls"] = Json{{"preview", previewUrls}, {"chunks", chunkUrls}};
  answer["useXxh3ChecksumHeader"] = c.state.media.useXxh3ChecksumHeader;
  return JsonReply(answer);
}

Reply ConfirmUpload(Call& c) {
  auto id = IdParam(c.request, "id");
  FakeMedia* m = id ? c.state.media.Owned(*id, c.account->id) : nullptr;
  if (m == nullptr) return ErrorReply(404, "media not found");
  // Any status but 0 ends here, so an item in the trash or deleted answers 409 as well and cannot
  // be brought back to status 1.
  if (m->status != 0) return JsonReply(MediaJson(*m), 409);
  auto body = c.JsonBody();
  if (!body) return ErrorReply(400, "invalid request");
  std::map<std::string, uint64_t> checksums;
  if (const auto* sums = Fields(*body).Member("checksums")) {
    if (!sums->is_object()) return ErrorReply(400, "invalid checksums");
    for (auto it = sums->begin(); it != sums->end(); ++it) {
      // Every value is an unsigned 64-bit number; one read through a double would lose bits.
      if (!it->is_number_unsigned()) return ErrorReply(400, fmt::format("invalid checksum for {}", it.key()));
      checksums[it.key()] = it->get<uint64_t>();
    }
  }
  for (const auto& [key, size] : m->objects) {
    // Checksum also answers for uploads kept as a digest, so confirmation works with `keepBytes`
    // off.
    auto stored = c.state.storage.Checksum(key);
    if (!stored) return ErrorReply(400, fmt::format("{} was not uploaded", key));
    auto sum = checksums.find(key);
    if (sum == checksums.end()) return ErrorReply(400, fmt::format("no checksum for {}", key));
    if (sum->second != *stored) {
      return ErrorReply(400, fmt::format("checksum mismatch for {}", key));
    }
  }
  // The loop above finds announced files that have no checksum, this one finds checksums for files
  // never announced; together they require the two sets of keys to be equal.
  for (const auto& [key, sum] : checksums) {
    if (!m->objects.contains(key)) return ErrorReply(400, fmt::format("{} is not part of the upload", key));
  }
  // Nothing has changed up to this point, so after a 400 the client can upload again and repeat
  // the confirmation. The version stays as it is, so it still matches the one in the creation's
  // answer.
  m->status = 1;
  m->updatedAt = c.state.sync.Tick();
  return JsonReply(MediaJson(*m));
}

Reply Push(Call& c) {
  auto items = JsonArrayBody(c.request);
  if (!items) return ErrorReply(400, "invalid request");
  // Check every item before changing any.
  for (const auto& item : *items) {
    Fields f(item);
    int64_t id = f.Id("mediaId");
    int64_t status = f.Int("status");
    f.Bytes("cryMeta");
    f.Bool("liked");
    f.Bool("hidden");
    f.Int("version");
    f.OptionalTime("timestamp");
    if (!f.Ok() || status < 1 || status > 3) return ErrorReply(400, "invalid request");
    // This check is also what lets the second pass dereference Owned without testing for null.
    if (c.state.media.Owned(id, c.account->id) == nullptr) return ErrorReply(404, "media not found");
  }
  Json conflicts = Json::array();
  for (const auto& item : *items) {
    Fields f(item);
    FakeMedia& m = *c.state.media.Owned(f.Id("mediaId"), c.account->id);
    // A stale version does not fail the request: the item is skipped, its current record joins the
    // answer and the other items still apply. An applied change raises the version, so an item at
    // version 1 that is listed twice with version 1 is changed once and then reported as a
    // conflict.
    if (f.Int("version") != m.version) {
      conflicts.push_back(MediaJson(m));
      continue;
    }
    m.status = static_cast<int32_t>(f.Int("status"));
    m.cryMeta = f.Bytes("cryMeta");
    m.liked = f.Bool("liked");
    m.hidden = f.Bool("hidden");
    ++m.version;
    m.updatedAt = c.state.sync.Tick();
  }
  return JsonReply(conflicts);
}

Reply DefaultKey(Call& c) {
  auto items = JsonArrayBody(c.request);
  if (!items) return ErrorReply(400, "invalid request");
  // Gathered first and applied after the loop, so a bad last item leaves the earlier ones
  // untouched. The pointers hold because no record is added or erased in between. For an item
  // listed twice the later key wins.
  std::vector<std::pair<FakeMedia*, std::string>> changes;
  for (const auto& item : *items) {
    Fields f(item);
    FakeMedia* m = c.state.media.Owned(f.Id("mediaId"), c.account->id);
    std::string key = f.Bytes("cryKey");
    if (!f.Ok() || key.empty()) return ErrorReply(400, "invalid request");
    if (m == nullptr) return ErrorReply(404, "media not found");
    changes.emplace_back(m, std::move(key));
  }
  for (auto& [m, key] : changes) {
    m->cryKey = std::move(key);
    m->updatedAt = c.state.sync.Tick();
  }
  return EmptyReply();
}

// Sets the status of every listed item: 2 trash, 3 deleted for good.
Reply SetStatus(Call& c, int32_t status) {
  auto body = c.JsonBody();
  const nlohmann::json* ids = body ? Fields(*body).Member("mediaIds") : nullptr;
  if (ids == nullptr || !ids->is_array()) return ErrorReply(400, "invalid request");
  // Every id is resolved before the first status changes, so one unknown id leaves the whole list
  // as it was.
  std::vector<FakeMedia*> targets;
  for (const auto& v : *ids) {
    auto id = IdOf(v);
    if (!id) return ErrorReply(400, "invalid request");
    FakeMedia* m = c.state.media.Owned(*id, c.account->id);
    if (m == nullptr) return ErrorReply(404, "media not found");
    targets.push_back(m);
  }
  for (FakeMedia* m : targets) {
    m->status = status;
    m->updatedAt = c.state.sync.Tick();
    // Only the files go. The record and its list of keys stay, and Announced and Stored skip it by
    // its status.
    if (status == 3) {
      for (const auto& [key, size] : m->objects) c.state.storage.Erase(key);
    }
  }
  return EmptyReply();
}

Reply Playlist(Call& c) {
  const std::string rep = c.request.get_param_value("rep");
  const FakeMedia* m = Readable(c.state, IdParam(c.request, "id"), c.account->id);
  if (m == nullptr || !m->chunks.contains(rep)) return ErrorReply(404, "playlist not found");
  const auto& segments = m->chunks.at(rep);
  int64_t longest = 0;
  for (const auto& s : segments) longest = std::max(longest, s.duration);
  // Ends in "chunk=", so that adding a part number completes an address that MediaUrl answers.
  std::string path = fmt::format("{}/api/v1/media/url?id={}&rep={}&chunk=",
                                 c.state.media.absolutePlaylistUris ? BaseOf(c.request) : "", m->id, rep);
  // The target is the longest duration rounded up to whole seconds, so that no segment exceeds it:
  // 2002 ms gives (2002 + 999) / 1000 = 3, while 2000 ms gives 2.
  std::string text = fmt::format("#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:{}\n#EXT-X-PLAYLIST-TYPE:VOD\n",
                                 (longest + 999) / 1000);
  text += fmt::format("#EXT-X-MAP:URI=\"{}0\"\n", path);
  // Starts at 1 because the map line above already names part 0. Three parts give one map line and
  // two segments, and 2001 ms is written as 2.001.
  for (size_t i = 1; i < segments.size(); ++i) {
    text += fmt::format("#EXTINF:{:.3f},\n{}{}\n", static_cast<double>(segments[i].duration) / 1000, path, i);
  }
  text += "#EXT-X-ENDLIST\n";
  Reply r;
  r.body = std::move(text);
  r.contentType = "application/vnd.apple.mpegurl";
  return r;
}

Reply MediaUrl(Call& c) {
  const std::string rep = c.request.get_param_value("rep");
  const FakeMedia* m = Readable(c.state, IdParam(c.request, "id"), c.account->id);
  if (m == nullptr) return ErrorReply(404, "media not found");
  // The key of a photo or a video preview; a chunk parameter replaces it with a segment's key.
  std::string key = fmt::format("{}/{}", m->id, rep);
  if (c.request.has_param("chunk")) {
    auto chunk = IdParam(c.request, "chunk");
    // Must come before the cast to size_t, which would turn -1 into a huge part number.
    if (!chunk || *chunk < 0) return ErrorReply(400, "invalid chunk");
    key = SegmentKey(m->id, rep, static_cast<size_t>(*chunk));
  }
  // Asks storage and not the record, so a file that was announced but never uploaded answers 404.
  if (!c.state.storage.Contains(key)) return ErrorReply(404, "file not found");
  if (c.state.media.mediaUrlDirect) return StoredObject(c.state.storage, key);
  Reply r = EmptyReply(302);
  r.headers.emplace_back("Location", BaseOf(c.request) + c.state.storage.PresignedPath("GET", key));
  return r;
}

}  // namespace

void AddMediaRoutes(Router& r) {
  r.Authed("POST", "/api/v1/media", CreatePhoto);
  r.Authed("POST", "/api/v1/media/video", CreateVideo);
  r.Authed("PUT", "/api/v1/media/confirm-upload", ConfirmUpload);
  r.Authed("PUT", "/api/v1/media/push", Push);
  r.Authed("POST", "/api/v1/media/default-key", DefaultKey);
  // Trash and delete share all their checks and differ in the status they set.
  r.Authed("PUT", "/api/v1/media/trash", [](Call& c) { return SetStatus(c, 2); });
  r.Authed("DELETE", "/api/v1/media", [](Call& c) { return SetStatus(c, 3); });
  r.Authed("GET", "/api/v1/hls/rep", Playlist);
  r.Authed("GET", "/api/v1/media/url", MediaUrl);
}

}  // namespace orvanta::fake
