// Names from outside made into paths: the file-name and path cleaning and the cache's keys. No
// result climbs out of where it is joined: a file name is one element, a cleaned relative path
// has no ".." and no leading "/", and every key's path lies in its folder below the cache root,
// also as the file system reads it (up to a NUL byte). Cleaning what is clean changes nothing.
#include <cstring>
#include <string>

#include "cache/file_cache.h"
#include "cache/key.h"
#include "check.h"
#include "platform/zip_reader.h"
#include "utils/file_name.h"

namespace {

using namespace orvanta;

constexpr std::string_view kRoot = "/cache";

// The path as a system call sees it.
std::string_view osView(const std::string& path) { return std::string_view(path.c_str(), std::strlen(path.c_str())); }

bool hasElement(std::string_view path, std::string_view element) {
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == element) return true;
    i = j + 1;
  }
  return false;
}

// Below folder (not folder itself), with no "." or ".." element on the way.
bool strictlyBelow(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/' &&
         !hasElement(path, "..") && !hasElement(path, ".");
}

void checkFileName(std::string_view name) {
  const std::string clean = SanitizeFileName(name);
  FUZZ_CHECK(!clean.empty());
  FUZZ_CHECK(clean.find_first_of("/\\") == std::string::npos);
  FUZZ_CHECK(clean != "." && clean != "..");
  FUZZ_CHECK(SanitizeFileName(clean) == clean);
}

void checkCleanPath(std::string_view path) {
  const std::string clean = CleanPath(path);
  FUZZ_CHECK(!clean.empty());
  FUZZ_CHECK(CleanPath(clean) == clean);
  FUZZ_CHECK(!hasElement(clean, ".") || clean == ".");
  if (path.starts_with('/')) {
    FUZZ_CHECK(clean.starts_with('/') && !hasElement(clean, ".."));
  } else {
    FUZZ_CHECK(!clean.starts_with('/'));
  }
}

void checkArchivePath(std::string_view path) {
  const std::string clean = platform::SanitizePathForOS(path);
  FUZZ_CHECK(!clean.starts_with('/'));
  FUZZ_CHECK(clean.find('\\') == std::string::npos);
  FUZZ_CHECK(!hasElement(clean, "..") && !hasElement(clean, "."));
  FUZZ_CHECK(clean.find("//") == std::string::npos && !clean.ends_with('/'));
  FUZZ_CHECK(platform::SanitizePathForOS(clean) == clean);
  if (!clean.empty()) {
    const std::string joined = std::string(kRoot) + "/" + clean;
    FUZZ_CHECK(strictlyBelow(osView(joined), kRoot));
  }
}

void checkKey(const cache::FileSystemCache& fs, const cache::Key& key, std::string_view folder) {
  const std::string path = fs.keyToPath(key);
  FUZZ_CHECK(strictlyBelow(path, folder));
  FUZZ_CHECK(strictlyBelow(osView(path), folder));
}

}  // namespace

// The first eight bytes are a media id, the rest names, one a line (a NUL is part of a name).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  int64_t id = 0;
  for (int i = 0; i < 8; ++i) id = static_cast<int64_t>(static_cast<uint64_t>(id) << 8 | fuzz::TakeByte(in));

  static const cache::FileSystemCache fs{std::string(kRoot)};
  checkKey(fs, cache::NewPlaylistKey(id), std::string(kRoot) + "/playlist");
  checkKey(fs, cache::NewVideoChunkKey(id, id >> 32), std::string(kRoot) + "/chunk");
  checkKey(fs, cache::NewFaceKey(id), std::string(kRoot) + "/face");
  checkKey(fs, cache::NewVideoPreviewOrigKey(id), fs.originalDir(cache::NewVideoPreviewOrigKey(id)));
  for (std::string_view rep : {"150sq", "250h", "1920le", "orig", "live_orig", "live_web"}) {
    const cache::Key key = cache::NewPhotoRepKey(rep, id);
    checkKey(fs, key, key.Type == cache::kTypeOrig ? fs.originalDir(key) : std::string(kRoot) + "/" + key.Prefix());
  }

  while (!in.empty()) {
    const size_t eol = in.find('\n');
    const std::string_view name = in.substr(0, eol);
    in.remove_prefix(eol == std::string_view::npos ? in.size() : eol + 1);
    checkFileName(name);
    checkCleanPath(name);
    checkArchivePath(name);
    const cache::Key orig = cache::NewOrigKey(id, name);
    FUZZ_CHECK(orig.Type == cache::kTypeOrig);
    checkKey(fs, orig, fs.originalDir(orig));
  }
  return 0;
}
