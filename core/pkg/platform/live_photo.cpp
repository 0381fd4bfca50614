/*
 * Decides whether a photo and a video belong together by comparing an identifier parsed from the
 * photo's maker note with one that ffprobe reports for the video. The list scan and the
 * single-photo lookup both narrow by folder and stem first, because identifiers cost opening an
 * image or starting a process. Scan positions index the item list, so that list keeps its order
 * and length until the pairing is finished. Helpers that cut names return views into their
 * argument, so the string behind them must outlive the result.
 */
#include "platform/live_photo.h"

#include <dirent.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

#include <exiv2/exiv2.hpp>

#include "platform/exiv2_setup.h"
#include "platform/media_type.h"
#include "platform/video_metadata.h"
#include "platform/zip_reader.h"
#include "utils/text.h"

namespace orvanta::platform {
namespace {

constexpr uint16_t kContentIdentifierTag = 17;
constexpr uint16_t kAsciiType = 2;
constexpr std::string_view kContentIdentifierKey = "com.apple.quicktime.content.identifier";

// The caller must have two readable bytes at p. Bytes 00 11 (hex) give 17 in big-endian order and
// 4352 in little-endian order.
uint16_t read16(const uint8_t* p, bool little) {
  return little ? static_cast<uint16_t>(p[0] | p[1] << 8) : static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or more
// shifted by 24 would land in the sign bit.
uint32_t read32(const uint8_t* p, bool little) {
  if (little) return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// The name without the text from its last dot on.
std::string_view stemOf(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(0, dot);
}

// Gives the text after the last dot, without the dot: "a.b.MOV" gives "MOV". A name with no dot
// and one ending in a dot both give an empty view.
std::string_view extensionOf(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// Strips one suffix at most, so "IMG_0001_3" becomes "IMG_0001" and "IMG_3_3" becomes "IMG_3".
// Both sides of a comparison must go through this, or their stems would not line up.
std::string_view withoutLive3(std::string_view stem) {
  if (stem.ends_with("_3")) stem.remove_suffix(2);
  return stem;
}

// Folder and name of a reference; the folder is "." for a bare name, as filepath.Dir gives it.
std::pair<std::string, std::string> splitReference(std::string_view reference) {
  size_t slash = reference.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(reference)};
  std::string dir(reference.substr(0, slash));
  // A slash at position 0 leaves an empty folder text, which stands for the root: "/a.jpg" gives
  // "/" and "a.jpg".
  if (dir.empty()) dir = "/";
  return {dir, std::string(reference.substr(slash + 1))};
}

// Whether the stem takes part in the scan pairing.
bool pairableStem(std::string_view stem) {
  // Compiled once, on the first call, and reused for each later stem. The optional digit suffix
  // lets a UUID stem that still carries "_3" match, since this test runs before the suffix is
  // stripped.
  static const RE2 uuid(R"((?i)^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}(?:_\d+)?$)");
  return stem.starts_with("IMG_") || RE2::FullMatch(re2::StringPiece(stem.data(), stem.size()), uuid);
}

bool isVideoExtension(std::string_view ext) {
  std::string lower(ext);
  // Lowers only A to Z, so the result does not depend on the locale, and bytes outside ASCII pass
  // unchanged.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  const auto list = VideoExtensions();
  return std::find(list.begin(), list.end(), lower) != list.end();
}

// The names in folder, sorted; nothing when it cannot be listed. Folders are left out; anything
// else (a symbolic link included) is kept.
std::optional<std::vector<std::string>> listNonFolders(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isFolder = e->d_type == DT_DIR;
    // Some file systems leave the entry type unknown, so it is looked up here. lstat does not
    // follow links, which keeps a link to a folder in the list; an entry whose lookup fails is
    // kept too.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isFolder = ::lstat((folder + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isFolder) names.emplace_back(name);
  }
  ::closedir(d);
  // readdir promises no order; sorting makes the first matching candidate the same on each run.
  std::sort(names.begin(), names.end());
  return names;
}

// For "." the bare name comes back, so a result has the same form as a bare photo reference. A
// folder already ending in a slash, such as "/", gets no second one.
std::string joinFolder(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder == ".") return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

}  // namespace

std::optional<std::string> appleMakerNoteStringTag(std::span<const uint8_t> note, uint16_t tag) {
  static constexpr uint8_t kHeader[10] = {'A', 'p', 'p', 'l', 'e', ' ', 'i', 'O', 'S', 0};
  // Sixteen bytes cover the header, the byte order mark and the entry count, so the fixed reads
  // below stay inside the note.
  if (note.size() < 16 || !std::equal(kHeader, kHeader + 10, note.begin())) return std::nullopt;
  bool little;
  if (note[12] == 'I' && note[13] == 'I') {
    little = true;
  } else if (note[12] == 'M' && note[13] == 'M') {
    little = false;
  } else {
    return std::nullopt;
  }
  const uint64_t count = read16(note.data() + 14, little);
  // The whole entry table must fit before any entry is read: a count of 2 needs 16 + 24 = 40
  // bytes, so a 39-byte note gives nothing.
  if (uint64_t(note.size()) < 16 + 12 * count) return std::nullopt;

  for (uint64_t i = 0; i < count; i++) {
    const uint8_t* entry = note.data() + 16 + 12 * i;
    if (read16(entry, little) != tag || read16(entry + 2, little) != kAsciiType) continue;
    const uint64_t size = read32(entry + 4, little);
    // An entry with no bytes is passed over and the search goes on, whereas a bad offset or a
    // blank text further down ends it.
    if (size == 0) continue;
    std::string_view value;
    if (size <= 4) {
      value = std::string_view(reinterpret_cast<const char*>(entry + 8), size);
    } else {
      const uint64_t offset = read32(entry + 8, little);
      // Both numbers come from 32-bit fields, so their 64-bit sum cannot wrap. In a 100-byte note,
      // offset 64 with size 36 just fits, and size 37 is refused.
      if (offset + size > note.size()) return std::nullopt;
      value = std::string_view(reinterpret_cast<const char*>(note.data() + offset), size);
    }
    while (!value.empty() && value.back() == '\0') value.remove_suffix(1);
    // Zero bytes are removed first so that white space in front of them becomes the end of the
    // text and is trimmed as well.
    value = TrimSpace(value);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> applePhotoContentIdentifier(const std::string& path) {
  InitExiv2();
  try {
    auto image = Exiv2::ImageFactory::open(path);
    if (image.get() == nullptr) return std::nullopt;
    image->readMetadata();
    for (const Exiv2::Exifdatum& datum : image->exifData()) {
      const std::string name = datum.tagName();
      if (name != "MakerNote" && name != "MakerNoteApple") continue;
      std::vector<uint8_t> bytes(datum.size());
      // The buffer is sized from the datum because copy writes that many bytes. No byte order is
      // passed on; the parser takes it from the mark inside the note.
      if (!bytes.empty()) datum.copy(bytes.data(), Exiv2::invalidByteOrder);
      if (auto id = appleMakerNoteStringTag(bytes, kContentIdentifierTag)) return id;
    }
  } catch (const Exiv2::AnyError&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> appleVideoContentIdentifier(const std::string& path, const slog::Logger& logger,
                                                       const ToolFolders& tools, ToolTimeLimit limit) {
  // The output holds every tag of the file, positions among them: only its size is logged.
  auto failed = [&](std::string_view message, const Error& err, const ToolOutput& run) {
    logger.Error(std::string(message), slog::String("path", path), slog::Err("error", err),
                 slog::Int("exit", run.ExitCode), slog::Int("stdout_bytes", int64_t(run.Stdout.size())),
                 slog::Int("stderr_bytes", int64_t(run.Stderr.size())));
    return std::nullopt;
  };
  std::vector<std::string> args = {"-v", "quiet", "-print_format", "json", "-show_format"};
  std::vector<std::string> confined = MediaInputOptions();
  args.insert(args.end(), confined.begin(), confined.end());
  Result<std::string> file = FileArgument(path);
  if (!file) return failed("ffprobe failed to extract content identifier", file.error(), {});
  args.push_back(*file);
  std::error_code sizeErr;
  const auto size = std::filesystem::file_size(path, sizeErr);
  // The error_code overload does not throw; when the size cannot be read, -1 is passed in its
  // place and the probe still goes ahead.
  const std::chrono::milliseconds allowed = limit.For(sizeErr ? -1 : static_cast<int64_t>(size));
  auto [ctx, stop] = WithTimeout(Context::Background(), allowed);
  ToolOutput run = CallFFMPEG(ctx, "ffprobe", args, tools);
  stop();
  if (run.Err && Is(run.Err, ErrorKind::DeadlineExceeded)) {
    // Wraps the error with the limit in seconds, so 1500 ms is logged as 1.5s. This happens ahead
    // of the general error check, which then logs the wrapped text.
    run.Err = Wrap(run.Err, fmt::format("ffprobe ran past its time limit of {:g}s",
                                        std::chrono::duration<double>(allowed).count()));
  }
  if (run.Err) return failed("ffprobe failed to extract content identifier", run.Err, run);
  Result<FFMpegData> data = ParseFFMpegData(run.Stdout);
  if (!data) return failed("failed to unmarshal ffprobe output", data.error(), run);
  auto it = data->Format.Tags.find(std::string(kContentIdentifierKey));
  if (it == data->Format.Tags.end()) return std::nullopt;
  std::string_view id = TrimSpace(it->second);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

std::optional<livePhotoPair> pickFilenameAndContentIdentifierMatchedLivePhoto(std::span<const size_t> photoPositions,
                                                                              std::span<const size_t> videoPositions,
                                                                              const std::vector<LocalMediaItem>& items,
                                                                              const slog::Logger& logger,
                                                                              const ToolFolders& tools) {
  for (size_t photo : photoPositions) {
    std::optional<std::string> id = applePhotoContentIdentifier(items[photo].LocalReference);
    if (!id) continue;
    for (size_t video : videoPositions) {
      // Here id is known to hold a value, so a video without an identifier, which yields nullopt,
      // can never compare equal.
      if (appleVideoContentIdentifier(items[video].LocalReference, logger, tools) == id) {
        return livePhotoPair{photo, video};
      }
    }
  }
  return std::nullopt;
}

std::vector<LocalMediaItem> markAndFilterFilenameLivePhotos(std::vector<LocalMediaItem> items,
                                                            const slog::Logger& logger, const ToolFolders& tools) {
  using Key = std::pair<std::string, std::string>;  // folder, stem without "_3"
  std::map<Key, std::vector<size_t>> photos, videos;
  // Groups in the order their first photo appears, so the outcome does not depend on map order.
  std::vector<Key> photoOrder;
  for (size_t i = 0; i < items.size(); i++) {
    const LocalMediaItem& item = items[i];
    if (item.Type != kMediaTypePhoto && item.Type != kMediaTypeVideo) continue;
    auto [folder, name] = splitReference(item.LocalReference);
    std::string_view stem = stemOf(name);
    // Tested on the full stem, before "_3" is removed for the key. Thus "IMG_3" passes and is
    // grouped under "IMG", which would fail the test itself.
    if (!pairableStem(stem)) continue;
    Key key{std::move(folder), std::string(withoutLive3(stem))};
    if (item.Type == kMediaTypePhoto) {
      auto& group = photos[key];
      // An empty group means this is the key's first photo, so each key enters photoOrder once.
      if (group.empty()) photoOrder.push_back(key);
      group.push_back(i);
    } else {
      videos[key].push_back(i);
    }
  }

  // Videos are flagged instead of erased, because erasing one would shift the positions still held
  // by later groups. With IMG_1.HEIC at 0 and IMG_1_3.MOV at 1, a match gives the pair 0 and 1:
  // item 0 changes type and item 1 is left out of the copy below.
  std::vector<bool> removed(items.size(), false);
  for (const Key& key : photoOrder) {
    auto v = videos.find(key);
    if (v == videos.end()) continue;
    std::optional<livePhotoPair> pair =
        pickFilenameAndContentIdentifierMatchedLivePhoto(photos[key], v->second, items, logger, tools);
    if (!pair) continue;
    items[pair->photo].Type = kMediaTypeLivePhoto;
    removed[pair->video] = true;
  }

  std::vector<LocalMediaItem> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); i++) {
    if (!removed[i]) out.push_back(std::move(items[i]));
  }
  return out;
}

std::optional<std::string> findLivePhotoSidecarVideoByFilename(const std::string& photoReference,
                                                               const slog::Logger& logger, const ToolFolders& tools) {
  if (IsArchiveMember(photoReference) || MediaType(photoReference) != kMediaTypePhoto) {
    return std::nullopt;
  }
  auto [folder, name] = splitReference(photoReference);
  // This view points into name, which stays alive and unmoved until the function returns.
  const std::string_view stem = withoutLive3(stemOf(name));
  std::optional<std::vector<std::string>> entries = listNonFolders(folder);
  if (!entries) return std::nullopt;
  std::vector<std::string> candidates;
  for (const std::string& entry : *entries) {
    if (!isVideoExtension(extensionOf(entry)) || withoutLive3(stemOf(entry)) != stem) continue;
    candidates.push_back(joinFolder(folder, entry));
  }
  // Leaving here spares opening the photo when no video shares its stem.
  if (candidates.empty()) return std::nullopt;

  std::optional<std::string> id = applePhotoContentIdentifier(photoReference);
  if (!id) return std::nullopt;
  for (const std::string& candidate : candidates) {
    if (appleVideoContentIdentifier(candidate, logger, tools) == id) return candidate;
  }
  return std::nullopt;
}

}  // namespace orvanta::platform
