/*
 * Keeps cache entries as plain files under one folder and computes each path from the key alone,
 * so finding an entry needs no index. Stored streams go first to an unnamed or temporary file in
 * the destination folder and get their final name only once complete, so a reader never opens half
 * an entry. StoredEntries goes the other way, from the names on disk back to keys.
 * NewFileSystemCache makes the standard folders and sweeps leftover temporaries before it hands
 * out the object. Nothing here takes a lock: of two stores of one single-file key, the one that
 * links or renames last stays.
 */
#include "cache/file_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "utils/file_name.h"
#include "utils/fs.h"

namespace orvanta::cache {
namespace {

// ClearAll passes over these two names, so logs kept in the cache folder survive a clear.
constexpr std::string_view kLogFile = "log.txt";
constexpr std::string_view kCrashLogsFolder = "crash_logs";
// Made at start and again after each successful clear. Folders of other types, such as face,
// appear when a first store or move needs them.
constexpr std::array<std::string_view, 7> kStandardFolders = {"orig", "chunk", "geodata", "playlist",
                                                              "1920le", "250h", "150sq"};

// Works on the text only: "/c/250h/000001.webp" gives "/c/250h", "/a" gives "/", and a name
// without a slash gives ".".
std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

Error removeError(const std::string& path, const std::error_code& ec) {
  return PathError("remove", path, ec.value());
}

// Removes a file or folder with everything in it; a missing one is no error.
Error removeAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return ec ? removeError(path, ec) : Error();
}

// Removes a file or an empty folder (Go's os.Remove); a missing one is no error.
Error removeOne(const std::string& path) {
  std::error_code ec;
  // A folder with something in it fails here, so a folder sitting at an entry's path is reported
  // and keeps its content.
  std::filesystem::remove(path, ec);
  return ec && ec != std::errc::no_such_file_or_directory ? removeError(path, ec) : Error();
}

// The names in a folder, "." and ".." left out, with whether each is a folder (a symbolic link
// is not one).
struct Entry {
  std::string name;
  bool folder = false;
};
// The names come in whatever order the file system gives them; a caller that depends on order has
// to sort.
Result<std::vector<Entry>> listFolder(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(PathError("open", dir, errno));
  std::vector<Entry> out;
  // readdir returns null both at the end and on failure, and only errno tells the two apart. It is
  // cleared before each call, since the lstat in the loop may set it too.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // A name that vanishes before the lstat is still listed, as something other than a folder.
    bool folder = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back({std::move(name), folder});
    errno = 0;
  }
  // Saved before closedir, which may overwrite errno.
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(PathError("readdirent", dir, err));
  return out;
}

// Copies src into the open file and gives the bytes copied; the reader's error passes through
// unchanged. Bytes already in memory are written from where they are.
Result<int64_t> copyInto(Reader& src, int fd, const std::string& path) {
  if (auto* bytes = dynamic_cast<BytesReader*>(&src)) {
    // Only the unread tail counts: with 4 of 10 bytes already read, the last 6 are written, and
    // the reader is then put at its end as if it had been read through.
    const std::span<const uint8_t> rest = bytes->Bytes().last(bytes->Remaining());
    if (auto err = WriteAll(fd, std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()), path)) {
      return Fail(err);
    }
    (void)bytes->Seek(0, Whence::End);
    return int64_t(rest.size());
  }
  constexpr size_t kBuffer = 256 * 1024;
  // Left uninitialised because only the bytes that Read has filled are written out.
  const auto buf = std::make_unique_for_overwrite<uint8_t[]>(kBuffer);
  int64_t total = 0;
  for (;;) {
    auto n = src.Read({buf.get(), kBuffer});
    if (!n) return Fail(n.error());
    // A read of zero bytes marks the end of the stream.
    if (*n == 0) return total;
    if (auto err = WriteAll(fd, std::string_view(reinterpret_cast<const char*>(buf.get()), *n), path)) return Fail(err);
    total += int64_t(*n);
  }
}

// Bytes of the entry's name a temporary name keeps, so that it stays within a file system's
// 255 bytes whatever the entry's name.
constexpr size_t kTempNameKeep = 200;

// A new temporary file beside `path`, 0600.
Result<std::pair<UniqueFd, std::string>> createTemp(const std::string& path) {
  // Without a slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is taken
  // as the name.
  const std::string name = path.substr(path.find_last_of('/') + 1);
  // The ".tmp-" prefix is what SweepStaleTemporaries looks for and what StoredEntries leaves out.
  // At most 5 + 200 + 7 = 212 bytes result, and mkostemp replaces the X's in place, so tmp then
  // holds the real name.
  std::string tmp = parentOf(path) + "/.tmp-" + name.substr(0, kTempNameKeep) + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", tmp, errno));
  UniqueFd owned(fd);
  // The umask can take bits away from the mode at creation; fchmod sets exactly 0600 whatever the
  // umask.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(PathError("chmod", tmp, err));
  }
  return std::make_pair(std::move(owned), std::move(tmp));
}

// Writes the stream to a temporary file beside `path` and renames it into place; nothing is
// left behind on failure. A failure to make the temporary file names the key when one is given.
Result<int64_t> writeNamed(const std::string& path, Reader& src, std::string_view keyText) {
  auto tmp = createTemp(path);
  if (!tmp && keyText.empty()) return Fail(tmp.error());
  if (!tmp) {
    return Fail(WrapAs(tmp.error(), fmt::format("failed to create cache file for key {}: {}", keyText, tmp.error().Text())));
  }
  auto& [fd, tmpPath] = *tmp;
  auto n = copyInto(src, fd.Get(), tmpPath);
  // A write error may surface only at close, so the close is checked before the rename puts the
  // file in place.
  Error err = n ? fd.Close(tmpPath) : n.error();
  if (!err && ::rename(tmpPath.c_str(), path.c_str()) != 0) err = PathError("rename", path, errno);
  if (err) {
    ::unlink(tmpPath.c_str());
    return Fail(err);
  }
  return n;
}

// Whether an unnamed file can be linked by its /proc/self/fd name (linkat with AT_EMPTY_PATH
// needs a privilege).
bool canLinkUnnamed() {
  // Checked once per process; the initialisation of a local static is thread-safe.
  static const bool procFds = ::access("/proc/self/fd", X_OK) == 0;
  return procFds;
}

// Gives the unnamed file behind fd the name `path`, replacing a file there: a new name is one
// link; over an existing file the unnamed one is linked under a temporary name first and renamed
// over it, since a link never replaces.
Error linkInto(int fd, const std::string& path) {
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  // The /proc name is a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the file behind it
  // and not the link itself.
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  if (errno != EEXIST) return PathError("link", path, errno);
  // Together with the process id this gives each attempt a name of its own, across threads as well
  // as processes.
  static std::atomic<uint64_t> counter{0};
  const std::string name = path.substr(path.find_last_of('/') + 1);
  for (int attempt = 0;; attempt++) {
    const std::string tmp = fmt::format("{}/.tmp-{}.{}-{}", parentOf(path), name.substr(0, kTempNameKeep), ::getpid(),
                                        counter.fetch_add(1));
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      // A name already taken can stem from an earlier process with the same id; the next counter
      // value is tried, up to 101 attempts in all.
      if (errno == EEXIST && attempt < 100) continue;
      return PathError("link", tmp, errno);
    }
    // The rename swaps the old file for the new one in one step, so the path is never without a
    // file.
    if (::rename(tmp.c_str(), path.c_str()) == 0) return {};
    const int err = errno;
    ::unlink(tmp.c_str());
    return PathError("rename", path, err);
  }
}

// Stores the stream at `path`, whole or not at all, and gives the bytes stored. The bytes go to
// an unnamed file in the key's folder (made when missing) that is linked into place once
// complete: no name to create and remove, and nothing left behind should the process die. A file
// system without unnamed files takes the named temporary file and rename.
Result<int64_t> writeWhole(const std::string& path, Reader& src, const std::string& keyText) {
  const std::string dir = parentOf(path);
  auto folderError = [&](const Error& err) {
    return Fail(WrapAs(err, fmt::format("failed to create cache directory for key {}: {}", keyText, err.Text())));
  };
  int fd = -1;
  if (canLinkUnnamed()) {
    fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    // The folder is made only after the open reports it missing, so a store into an existing
    // folder skips that work.
    if (fd < 0 && errno == ENOENT) {
      if (auto err = MakeFolders(dir, 0700)) return folderError(err);
      fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    }
  }
  // Reached without /proc, on a file system that lacks O_TMPFILE, and on other open failures,
  // whose cause then shows up in the named route. The folder may not have been checked yet, so it
  // is made here as well.
  if (fd < 0) {
    if (auto err = MakeFolders(dir, 0700)) return folderError(err);
    return writeNamed(path, src, keyText);
  }
  UniqueFd owned(fd);
  if (::fchmod(fd, 0600) != 0) return Fail(PathError("chmod", path, errno));
  auto n = copyInto(src, fd, path);
  if (!n) return n;
  // Linking has to come before the close: an unnamed file disappears with its last descriptor.
  if (auto err = linkInto(fd, path)) return Fail(err);
  // The file already has its name at this point, so a failed close takes it away again.
  if (auto err = owned.Close(path)) {
    ::unlink(path.c_str());
    return Fail(err);
  }
  return n;
}

// A move across file systems: the file is copied into place whole, then the source removed.
Error copyAcross(const std::string& source, const std::string& path) {
  auto src = FileReader::Open(source);
  if (!src) return src.error();
  // The empty key text keeps an error from making the temporary file unwrapped. The source is
  // still untouched if the copy fails.
  if (auto n = writeNamed(path, *src, ""); !n) return n.error();
  (void)src->Close();
  if (::unlink(source.c_str()) != 0) return PathError("remove", source, errno);
  return {};
}

}  // namespace

FileSystemCache::FileSystemCache(std::string cacheDirectory) : cacheDirectory_(std::move(cacheDirectory)) {}

// Each medium has a folder of its own: reference 42 gives orig/000042. Six digits are a minimum,
// so 1234567 keeps all seven.
std::string FileSystemCache::originalDir(const Key& key) const {
  return CleanPath(fmt::format("{}/orig/{:06d}", cacheDirectory_, key.Reference));
}

// Originals are placed by FileName, and their part and extension play no role. Otherwise part -1
// means a single file, as in 250h/000001.webp, while part 2 of reference 3 gives
// chunk/000003_0002.m4s. StoredEntries and DeleteAllParts parse these names, so a change of format
// must be made there too.
std::string FileSystemCache::keyToPath(const Key& key) const {
  if (key.Type == kTypeOrig) return CleanPath(originalDir(key) + "/" + key.FileName);
  if (key.Part == -1) {
    return CleanPath(fmt::format("{}/{}/{:06d}.{}", cacheDirectory_, key.Prefix(), key.Reference, key.Extension));
  }
  return CleanPath(fmt::format("{}/{}/{:06d}_{:04d}.{}", cacheDirectory_, key.Prefix(), key.Reference, key.Part,
                               key.Extension));
}

std::string FileSystemCache::Reference(const Key& key) { return keyToPath(key); }

// Any stat failure counts as absent, while a folder at the path counts as present.
bool FileSystemCache::Has(const Key& key) {
  struct stat st {};
  return ::stat(keyToPath(key).c_str(), &st) == 0;
}

// Zero stands for an empty file as well as for one that cannot be queried; Has tells a missing
// entry apart.
int64_t FileSystemCache::Size(const Key& key) {
  struct stat st {};
  return ::stat(keyToPath(key).c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

std::string FileSystemCache::GetAsPath(const Key& key) const {
  std::string path = keyToPath(key);
  struct stat st {};
  // Only a missing file gives the empty string. After another failure, such as a denied
  // permission, the path is still returned and the caller's own open meets the error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return "";
  return path;
}

Result<FileReader> FileSystemCache::Get(const Key& key) { return FileReader::Open(keyToPath(key)); }

Error FileSystemCache::Put(const Key& key, Reader& stream) {
  auto n = Store(key, stream);
  return n ? Error() : n.error();
}

Result<int64_t> FileSystemCache::Store(const Key& key, Reader& stream) {
  const std::string path = keyToPath(key);
  // A medium keeps one original whatever its file name, so "a.jpg" must go before "original.webp"
  // comes in; the final rename would replace only a file of the same name.
  if (key.Type == kTypeOrig) {
    if (auto err = removeAll(originalDir(key))) return Fail(err);
  }
  return writeWhole(path, stream, key.String());
}

Error FileSystemCache::MoveFileIntoCache(const std::string& source, const Key& key) const {
  const std::string path = keyToPath(key);
  // A source already in its place is handled first, because clearing the original's folder further
  // down would delete it. Only its mode is set, and a missing file is no error here.
  if (CleanPath(source) == path) {
    if (::chmod(path.c_str(), 0600) != 0 && errno != ENOENT) return PathError("chmod", path, errno);
    return {};
  }
  if (key.Type == kTypeOrig) {
    if (auto err = removeAll(originalDir(key))) return err;
  }
  if (auto err = MakeFolders(parentOf(path), 0700)) return err;
  // A rename keeps the mode, so it is set beforehand and the entry never appears in the cache with
  // wider permissions.
  if (::chmod(source.c_str(), 0600) != 0) return PathError("chmod", source, errno);
  if (::rename(source.c_str(), path.c_str()) == 0) return {};
  // EXDEV means that source and cache lie on different file systems, which rename cannot bridge;
  // only then is the file copied.
  if (errno != EXDEV) return PathError("rename", source, errno);
  return copyAcross(source, path);
}

Error FileSystemCache::Delete(const Key& key) {
  // Only the reference matters for an original, so a key with an empty FileName deletes it too.
  if (key.Type == kTypeOrig) return removeAll(originalDir(key));
  return removeOne(keyToPath(key));
}

// Uses the key's type, reference and extension and ignores its part, so the key of any one part
// removes them all.
Error FileSystemCache::DeleteAllParts(const Key& key) const {
  const std::string dir = CleanPath(cacheDirectory_ + "/" + key.Prefix());
  auto entries = listFolder(dir);
  // Without the folder there are no parts, which counts as deleted.
  if (!entries) return Is(entries.error(), ErrorKind::NotExist) ? Error() : entries.error();
  // The underscore ends the reference: "123456_" does not match "1234567_0000.m4s".
  const std::string head = fmt::format("{:06d}_", key.Reference);
  const std::string tail = "." + key.Extension;
  Error first;
  for (const Entry& e : *entries) {
    const std::string& n = e.name;
    // The length check demands at least one character between head and tail and keeps the
    // subtraction below from wrapping. For "000002_0013.m4s" that leaves 15 - 7 - 4 = 4
    // characters, "0013".
    if (n.size() <= head.size() + tail.size() || !n.starts_with(head) || !n.ends_with(tail)) continue;
    std::string_view part(n.data() + head.size(), n.size() - head.size() - tail.size());
    if (part.find_first_not_of("0123456789") != std::string_view::npos) continue;
    // A part that cannot be removed does not stop the others; the first error is the one returned.
    if (auto err = removeOne(dir + "/" + n); err && !first) first = err;
  }
  return first;
}

namespace {

// The reference that name gives when it is exactly "%06d" of it followed by tail, else nothing.
std::optional<int64_t> referenceOf(std::string_view name, std::string_view tail) {
  if (!name.ends_with(tail)) return std::nullopt;
  const std::string_view digits = name.substr(0, name.size() - tail.size());
  // Eighteen digits always fit an int64_t, so the sum below cannot overflow.
  if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int64_t v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  // Formatting the number again rejects other spellings: "47" would be "000047" and "0000001"
  // would be "000001", while "1234567" comes back unchanged.
  if (fmt::format("{:06d}", v) != digits) return std::nullopt;
  return v;
}

// The size of a regular file, or nothing for anything else.
std::optional<int64_t> regularSize(const std::string& path) {
  struct stat st {};
  // lstat does not follow symbolic links, so a link is never counted as an entry.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

Result<std::vector<StoredEntry>> FileSystemCache::StoredEntries() const {
  // One entry per type and reference, so all chunks of a medium fall together; the map also orders
  // the result by type, then reference.
  std::map<std::pair<int64_t, int64_t>, StoredEntry> found;
  auto list = [this](int64_t type) -> Result<std::vector<Entry>> {
    const std::string dir = CleanPath(cacheDirectory_ + "/" + Key{type, 0, -1, "", ""}.Prefix());
    auto entries = listFolder(dir);
    // A folder not made yet simply has no entries. Other failures end the whole listing, since a
    // partial one would make existing entries look gone.
    if (!entries && Is(entries.error(), ErrorKind::NotExist)) return std::vector<Entry>{};
    return entries;
  };
  // One file per key.
  const std::pair<int64_t, std::string_view> singles[] = {
      {kTypeSquare, "webp"}, {kType250h, "webp"}, {kType1920le, "webp"}, {kTypePlaylist, "m3u8"},
      {kTypeFace, "jpg"},    {kTypeLiveOrig, "mp4"}, {kTypeLiveWeb, "mp4"}};
  for (const auto& [type, ext] : singles) {
    auto entries = list(type);
    if (!entries) return Fail(entries.error());
    const std::string tail = "." + std::string(ext);
    for (const Entry& e : *entries) {
      auto ref = referenceOf(e.name, tail);
      if (e.folder || !ref) continue;
      const Key key{type, *ref, -1, std::string(ext), ""};
      auto size = regularSize(keyToPath(key));
      // A file that vanished since the listing gives no size and is left out.
      if (size) found[{type, *ref}] = {key, *size};
    }
  }
  // The parts of segmented entries.
  {
    auto entries = list(kTypeChunk);
    if (!entries) return Fail(entries.error());
    for (const Entry& e : *entries) {
      const size_t underscore = e.name.find('_');
      if (e.folder || underscore == std::string::npos) continue;
      auto ref = referenceOf(std::string_view(e.name).substr(0, underscore), "");
      const std::string_view rest = std::string_view(e.name).substr(underscore + 1);
      if (!ref || !rest.ends_with(".m4s")) continue;
      const std::string_view digits = rest.substr(0, rest.size() - 4);
      if (digits.size() < 4 || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        continue;
      }
      int64_t part = 0;
      for (char c : digits) part = part * 10 + (c - '0');
      const Key key{kTypeChunk, *ref, part, "m4s", ""};
      // The path built from the parsed numbers must be the listed one, which rejects surplus
      // zeros: "000003_00001.m4s" parses as part 1, whose name is "000003_0001.m4s".
      if (keyToPath(key) != CleanPath(cacheDirectory_ + "/chunk/" + e.name)) continue;
      auto size = regularSize(keyToPath(key));
      if (!size) continue;
      // A new entry starts at size 0, so the addition below serves first and later parts alike.
      // Part 2 with 2 bytes, then part 1 with 1 byte, give size 3 and part 1.
      auto [it, added] = found.try_emplace({kTypeChunk, *ref}, StoredEntry{key, 0});
      it->second.size += *size;
      // The listing has no fixed order, so the lowest part is tracked here and stands for the
      // whole entry.
      if (part < it->second.key.Part) it->second.key.Part = part;
    }
  }
  // The media's own folders.
  {
    auto media = list(kTypeOrig);
    if (!media) return Fail(media.error());
    for (const Entry& m : *media) {
      auto ref = referenceOf(m.name, "");
      if (!m.folder || !ref) continue;
      const std::string dir = originalDir(Key{kTypeOrig, *ref, -1, "", ""});
      auto files = listFolder(dir);
      if (!files) return Fail(files.error());
      // The first file by name decides the extension, so sorting makes the result independent of
      // the listing order.
      std::sort(files->begin(), files->end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
      std::optional<StoredEntry> entry;
      for (const Entry& f : *files) {
        auto size = regularSize(dir + "/" + f.name);
        if (f.folder || !size || f.name.starts_with(".tmp-")) continue;
        const size_t dot = f.name.rfind('.');
        const std::string ext = dot == std::string::npos ? "" : f.name.substr(dot + 1);
        // FileName stays empty, which is enough for Delete but not for keyToPath to find the file.
        if (!entry) entry = StoredEntry{Key{kTypeOrig, *ref, -1, ext, ""}, 0};
        // Either of these names sets "webp", even when another file came first in the order.
        if (f.name == "original.webp" || f.name == "preview.webp") entry->key.Extension = "webp";
        entry->size += *size;
      }
      // A folder without a countable file gives no entry.
      if (entry) found[{kTypeOrig, *ref}] = std::move(*entry);
    }
  }
  std::vector<StoredEntry> out;
  out.reserve(found.size());
  for (auto& [id, entry] : found) out.push_back(std::move(entry));
  return out;
}

Error FileSystemCache::ClearAll() {
  auto entries = listFolder(cacheDirectory_);
  // A missing cache folder is fine, as InitCacheDirectories makes it again.
  if (!entries && !Is(entries.error(), ErrorKind::NotExist)) return entries.error();
  Error first;
  if (entries) {
    for (const Entry& e : *entries) {
      if (e.name == kLogFile || e.name == kCrashLogsFolder) continue;
      if (auto err = removeAll(cacheDirectory_ + "/" + e.name); err && !first) first = err;
    }
  }
  // After a failure the standard folders are not made again here, though some may already be gone;
  // a later store makes the folder it needs.
  if (first) return first;
  return InitCacheDirectories(cacheDirectory_);
}

Error InitCacheDirectories(const std::string& cacheDirectory) {
  for (std::string_view folder : kStandardFolders) {
    if (auto err = MakeFolders(CleanPath(cacheDirectory + "/" + std::string(folder)), 0700)) return err;
  }
  const std::string orig = CleanPath(cacheDirectory + "/orig");
  auto entries = listFolder(orig);
  if (!entries) return entries.error();
  for (const Entry& e : *entries) {
    // Originals live in a folder per medium, so anything lying directly in orig is no entry and is
    // removed.
    if (e.folder) continue;
    if (auto err = removeOne(orig + "/" + e.name)) return err;
  }
  return {};
}

// Takes temporaries regardless of age or owner, so it has to run before stores begin: one under
// way would lose its named temporary file. It carries on past failures and returns the first.
Error SweepStaleTemporaries(const std::string& cacheDirectory) {
  std::vector<std::string> folders;
  for (int64_t type : {kTypeSquare, kType250h, kType1920le, kTypePlaylist, kTypeChunk, kTypeFace, kTypeLiveOrig,
                       kTypeLiveWeb}) {
    folders.push_back(CleanPath(cacheDirectory + "/" + Key{type, 0, -1, "", ""}.Prefix()));
  }
  const std::string orig = CleanPath(cacheDirectory + "/orig");
  Error first;
  auto note = [&first](Error err) {
    if (err && !first) first = std::move(err);
  };
  if (auto media = listFolder(orig)) {
    for (const Entry& e : *media) {
      // An original's temporary file lies beside it, inside the medium's folder, so each of those
      // folders is searched too.
      if (e.folder) folders.push_back(orig + "/" + e.name);
    }
  } else if (!Is(media.error(), ErrorKind::NotExist)) {
    note(media.error());
  }
  for (const std::string& folder : folders) {
    auto entries = listFolder(folder);
    if (!entries) {
      if (!Is(entries.error(), ErrorKind::NotExist)) note(entries.error());
      continue;
    }
    for (const Entry& e : *entries) {
      if (e.folder || !e.name.starts_with(".tmp-")) continue;
      const std::string path = folder + "/" + e.name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      note(removeOne(path));
    }
  }
  return first;
}

Result<std::shared_ptr<FileSystemCache>> NewFileSystemCache(std::string cacheDirectory) {
  // Without its folders the cache is not created, whereas a failed sweep does not prevent it.
  if (auto err = InitCacheDirectories(cacheDirectory)) return Fail(Wrap(err, "failed to create cache directory"));
  // Left by a process that ended while storing; nothing to report if one cannot go.
  (void)SweepStaleTemporaries(cacheDirectory);
  return std::make_shared<FileSystemCache>(std::move(cacheDirectory));
}

Error PutByteSlice(Cache& cache, std::span<const uint8_t> bytes, const Key& key) {
  // copyInto recognises a BytesReader and writes these bytes straight from the span, without its
  // buffer.
  BytesReader reader(bytes);
  return cache.Put(key, reader);
}

// Reads in pieces of 64 KiB and holds the whole entry in memory; an error midway returns no
// partial content.
Result<Bytes> GetByteSlice(Cache& cache, const Key& key) {
  auto file = cache.Get(key);
  if (!file) return Fail(file.error());
  Bytes out;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = file->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  (void)file->Close();
  return out;
}

}  // namespace orvanta::cache
