// The walk of one sync folder and the collection names of its files.
#include "platform/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "platform/live_photo.h"
#include "platform/media_type.h"
#include "utils/file_name.h"
#include "utils/fs.h"
#include "utils/text.h"

namespace orvanta::platform {
namespace {

constexpr size_t kDirBufferSize = 64 * 1024;

void splitComponents(std::string_view path, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
}

// The folder part of a cleaned relative path ("." when it has none).
std::string_view dirOf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return rel.substr(0, slash);
}

bool isOutside(std::string_view rel) {
  return rel == "." || rel == ".." || rel.starts_with("../");
}

// The collection name of a folder given relative to its sync folder.
std::string collectionOfFolder(std::string_view dir) {
  if (dir.starts_with('.')) dir.remove_prefix(1);
  if (dir.starts_with('/')) dir.remove_prefix(1);
  if (dir.starts_with('\\')) dir.remove_prefix(1);
  std::string out;
  out.reserve(dir.size());
  for (char c : dir) {
    if (c == '\\' || c == '/') {
      out += "|||";
    } else if (c != '.') {
      out += c;
    }
  }
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t first = out.find_first_not_of(kSpace);
  if (first == std::string::npos) return "";
  size_t last = out.find_last_not_of(kSpace);
  return out.substr(first, last - first + 1);
}

// Whether s contains "cache" in any letter case.
bool containsCache(std::string_view s) {
  static constexpr std::string_view kWord = "cache";
  if (s.size() < kWord.size()) return false;
  for (size_t i = 0; i + kWord.size() <= s.size(); i++) {
    if (LowerAscii(s[i]) != 'c') continue;
    size_t k = 1;
    while (k < kWord.size() && LowerAscii(s[i + k]) == kWord[k]) k++;
    if (k == kWord.size()) return true;
  }
  return false;
}

bool isHiddenName(std::string_view name) { return name.starts_with('.') || name.starts_with("$~"); }

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string out;
  out.reserve(folder.size() + 1 + name.size());
  out += folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

void putDigits(char*& at, int64_t v, int width) {
  for (int i = width - 1; i >= 0; i--) {
    at[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  at += width;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" of a Unix time, the fraction without trailing zeros, into
// out (at least 42 bytes); its length. The walk formats one per listed file, so this avoids the
// general formatter.
size_t utcText(int64_t sec, int32_t nsec, bool withFraction, char* out) {
  int64_t days = sec / 86400;
  int64_t ofDay = sec % 86400;
  if (ofDay < 0) {
    ofDay += 86400;
    days--;
  }
  CivilDate date = CivilFromDays(days);
  if (date.year < 0 || date.year > 9999) {
    std::string text = Time::Date(1970, 1, 1, 0, 0, 0, withFraction ? nsec : 0, 0).AddSeconds(sec).RFC3339();
    size_t n = std::min<size_t>(text.size(), 42);
    std::memcpy(out, text.data(), n);
    return n;
  }
  char* at = out;
  putDigits(at, date.year, 4);
  *at++ = '-';
  putDigits(at, date.month, 2);
  *at++ = '-';
  putDigits(at, date.day, 2);
  *at++ = 'T';
  putDigits(at, ofDay / 3600, 2);
  *at++ = ':';
  putDigits(at, ofDay / 60 % 60, 2);
  *at++ = ':';
  putDigits(at, ofDay % 60, 2);
  if (withFraction && nsec != 0) {
    *at++ = '.';
    int digits = 9;
    while (nsec % 10 == 0) {
      nsec /= 10;
      digits--;
    }
    putDigits(at, nsec, digits);
  }
  *at++ = 'Z';
  return static_cast<size_t>(at - out);
}

std::string utcText(int64_t sec, int32_t nsec, bool withFraction) {
  char buffer[42];
  return std::string(buffer, utcText(sec, nsec, withFraction, buffer));
}

bool before(const struct statx_timestamp& a, const struct statx_timestamp& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// A time equal to the cutoff counts as new: the cutoff lies before the scan that took it.
bool atOrAfter(const struct statx_timestamp& ts, int64_t sec, int32_t nsec) {
  return ts.tv_sec > sec || (ts.tv_sec == sec && static_cast<int32_t>(ts.tv_nsec) >= nsec);
}

// A listed file until the list is sorted: its reference in the walk's arena, its collection by
// index, and its date text in place, so that neither collecting nor sorting allocates per file.
struct Found {
  uint32_t referenceOffset;
  uint32_t referenceLength;
  uint32_t nameLength;  // the last bytes of the reference
  uint32_t collection;
  int8_t type;
  uint8_t dateLength;
  FileStamp stamp;
  char date[42];  // "YYYY-MM-DDTHH:MM:SS.fffffffffZ" and longer years of the fall-back form
  std::string_view Date() const { return {date, dateLength}; }
};

struct Entry {
  uint64_t prefix;  // the name's first 8 bytes, big-endian, zero-padded: orders like the name
  uint32_t offset;  // of the name in the level's arena (NUL-terminated)
  uint32_t length;
  unsigned char type;
};

// The entries of one open folder; reused for every folder at the same depth.
struct Level {
  std::vector<char> names;
  std::vector<Entry> entries;
  std::string_view name(const Entry& e) const { return {names.data() + e.offset, e.length}; }
};

// A file found unchanged since the walk's `since` and not known: its reference in the arena.
struct Unlisted {
  uint32_t referenceOffset;
  uint32_t referenceLength;
  FileStamp stamp;
};

int64_t nanoseconds(const struct statx_timestamp& ts) { return ts.tv_sec * 1'000'000'000 + ts.tv_nsec; }

class Walker {
 public:
  // countOnly: the candidates are counted by type instead of listed, whatever their times.
  Walker(const slog::Logger& logger, const Time& since, const KnownFiles* known, bool countOnly = false)
      : logger_(logger),
        debug_(logger.Enabled(slog::LevelDebug)),
        countOnly_(countOnly),
        known_(known),
        sinceSec_(since.Unix()),
        sinceNsec_(since.Nanosecond()),
        buffer_(new char[kDirBufferSize]) {}

  // formed: the folder as the walk names it (cleaned); absolute: the same made absolute.
  // The root folder itself is opened even when it is a symbolic link: the user chose it.
  Error Walk(const std::string& formed, const std::string& absolute) {
    formed_ = formed;
    absolute_ = absolute;
    rel_.clear();
    int fd = ::open(formed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return listingError(PathError("open", formed, errno));
    UniqueFd dir(fd);
    return walkFolder(dir.Get(), 0);
  }

 private:
  Error readEntries(int fd, Level& level, size_t depth) {
    level.names.clear();
    level.entries.clear();
    for (;;) {
      ssize_t n = ::getdents64(fd, buffer_.get(), kDirBufferSize);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        Error err = PathError("readdirent", formed_, e);
        if (!leavesOut(e, depth)) return listingError(err);
        leaveOut(err);
        level.entries.clear();  // nothing of it is walked
        return {};
      }
      if (n == 0) return {};
      for (ssize_t at = 0; at < n;) {
        auto* d = reinterpret_cast<struct dirent64*>(buffer_.get() + at);
        at += d->d_reclen;
        std::string_view name(d->d_name);
        if (name == "." || name == "..") continue;
        uint64_t prefix = 0;
        for (size_t i = 0; i < 8; i++) {
          prefix = (prefix << 8) | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0);
        }
        Entry e{prefix, static_cast<uint32_t>(level.names.size()), static_cast<uint32_t>(name.size()), d->d_type};
        level.names.insert(level.names.end(), name.begin(), name.end());
        level.names.push_back('\0');
        level.entries.push_back(e);
      }
    }
  }

  Error walkFolder(int fd, size_t depth) {
    if (levels_.size() <= depth) levels_.emplace_back();
    Level& level = levels_[depth];
    if (Error err = readEntries(fd, level, depth)) return err;
    std::sort(level.entries.begin(), level.entries.end(),
              [&level](const Entry& a, const Entry& b) {
                if (a.prefix != b.prefix) return a.prefix < b.prefix;
                return level.name(a) < level.name(b);
              });

    // Per folder: whether its path says "cache", and the collection of its files.
    const bool folderCache = containsCache(formed_);
    // Made once the folder lists a file.
    std::optional<uint32_t> collection;

    for (const Entry& e : level.entries) {
      std::string_view name = level.name(e);
      const char* cname = level.names.data() + e.offset;
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, cname, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          const int e = errno;
          Error err = PathError("lstat", joinPath(formed_, name), e);
          if (!leavesOut(e, depth)) return listingError(err);
          leaveOut(err);
          return {};
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        if (Error err = descend(fd, cname, name, depth)) return err;
        continue;
      }
      if (type != DT_REG || MediaType(name) == kMediaTypeUnsupported || folderCache || containsCache(name)) {
        if (debug_) logger_.Debug("skipping " + joinPath(formed_, name));
        continue;
      }
      if (isHiddenName(name)) {
        if (debug_) logger_.Debug("skipping hidden file " + joinPath(formed_, name));
        continue;
      }
      if (countOnly_) {
        ++(MediaType(name) == kMediaTypeVideo ? counts_.Videos : counts_.Photos);
        continue;
      }
      struct statx sx {};
      if (::statx(fd, cname, AT_SYMLINK_NOFOLLOW, STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME, &sx) != 0) {
        const int e = errno;
        std::string reference = joinPath(absolute_, name);
        Error err = PathError("statx", reference, e);
        // A folder that may be listed but not searched gives no file's times.
        if (leavesOut(e, depth)) {
          leaveOut(err);
          return {};
        }
        return Wrap(err, "read media modification time " + reference);
      }
      const FileStamp stamp{.Size = static_cast<int64_t>(sx.stx_size),
                            .Modified = nanoseconds(sx.stx_mtime),
                            .Changed = nanoseconds(sx.stx_ctime)};
      const size_t referenceOffset = references_.size();
      references_ += absolute_;
      if (absolute_.back() != '/') references_ += '/';
      references_ += name;
      const std::string_view reference(references_.data() + referenceOffset, references_.size() - referenceOffset);
      const auto knownFile = known_ ? known_->find(reference) : KnownFiles::const_iterator();
      const bool known = known_ && knownFile != known_->end();
      if (known && knownFile->second == stamp) {
        references_.resize(referenceOffset);
        continue;
      }
      const bool hasBirth = (sx.stx_mask & STATX_BTIME) && (sx.stx_btime.tv_sec != 0 || sx.stx_btime.tv_nsec != 0);
      if (!known && !atOrAfter(sx.stx_mtime, sinceSec_, sinceNsec_) &&
          !atOrAfter(sx.stx_ctime, sinceSec_, sinceNsec_) &&
          !(hasBirth && atOrAfter(sx.stx_btime, sinceSec_, sinceNsec_))) {
        unlisted_.push_back({static_cast<uint32_t>(referenceOffset), static_cast<uint32_t>(reference.size()), stamp});
        continue;
      }
      const struct statx_timestamp& added =
          hasBirth && before(sx.stx_btime, sx.stx_mtime) ? sx.stx_btime : sx.stx_mtime;
      if (!collection) {
        collection = static_cast<uint32_t>(collections_.size());
        collections_.push_back(collectionOfFolder(rel_.empty() ? std::string_view(".") : rel_));
      }
      Found& found = found_.emplace_back();
      found.referenceOffset = static_cast<uint32_t>(referenceOffset);
      found.referenceLength = static_cast<uint32_t>(reference.size());
      found.stamp = stamp;
      found.nameLength = static_cast<uint32_t>(name.size());
      found.collection = *collection;
      found.type = static_cast<int8_t>(MediaType(name));
      found.dateLength =
          static_cast<uint8_t>(utcText(added.tv_sec, static_cast<int32_t>(added.tv_nsec), true, found.date));
    }
    return {};
  }

  Error descend(int fd, const char* cname, std::string_view name, size_t depth) {
    const size_t formedLength = formed_.size();
    const size_t absoluteLength = absolute_.size();
    const size_t relLength = rel_.size();
    if (formed_.back() != '/') formed_ += '/';
    formed_ += name;
    if (absolute_.back() != '/') absolute_ += '/';
    absolute_ += name;
    if (!rel_.empty()) rel_ += '/';
    rel_ += name;
    Error err;
    int child = ::openat(fd, cname, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      const int e = errno;
      Error openErr = PathError("open", formed_, e);
      if (leavesOut(e, depth + 1)) {
        leaveOut(openErr);
      } else {
        err = listingError(openErr);
      }
    } else {
      UniqueFd owned(child);
      err = walkFolder(owned.Get(), depth + 1);
    }
    formed_.resize(formedLength);
    absolute_.resize(absoluteLength);
    rel_.resize(relLength);
    return err;
  }

  Error listingError(Error err) {
    listingFailed_ = true;
    return err;
  }

  // Whether a failure to open, list or search a folder at this depth (0: the sync folder) leaves
  // it out instead of stopping the walk: access denied below the sync folder (a root-owned
  // lost+found on an external drive). Anything else stops the walk, as does any failure of the
  // sync folder itself.
  static bool leavesOut(int e, size_t depth) { return depth > 0 && (e == EACCES || e == EPERM); }
  // Logs that the current folder (formed_) is left out, with what denied it, and records it.
  void leaveOut(const Error& err) {
    logger_.Warn("skipping unreadable directory " + formed_, slog::Err(err));
    leftOut_.push_back(formed_);
  }

  const slog::Logger& logger_;
  const bool debug_;
  const bool countOnly_;
  const KnownFiles* known_;
  const int64_t sinceSec_;
  const int32_t sinceNsec_;
  std::unique_ptr<char[]> buffer_;
  std::deque<Level> levels_;  // stable references while deeper levels are added
  std::string formed_;
  std::string absolute_;
  std::string rel_;  // the current folder relative to the root; empty at the root
  bool listingFailed_ = false;

 public:
  std::vector<std::string> leftOut_;
  std::vector<Found> found_;
  std::vector<Unlisted> unlisted_;
  std::string references_;  // every listed reference, one after the other
  std::vector<std::string> collections_;
  MediaFileCounts counts_;  // in the counting mode

  // Whether the walk stopped because a folder could not be opened or listed.
  bool ListingFailed() const { return listingFailed_; }
};

}  // namespace

std::string ScanTimeText(const Time& t) { return utcText(t.Unix(), t.Nanosecond(), true); }

std::string LookupTimeText(const Time& t) { return utcText(t.Unix(), 0, false); }

bool RelativePath(std::string_view base, std::string_view path, std::string& out) {
  std::string b = CleanPath(base);
  std::string t = CleanPath(path);
  if (b == t) {
    out = ".";
    return true;
  }
  if (b == ".") b.clear();
  if ((!b.empty() && b.front() == '/') != (t.front() == '/')) return false;
  std::vector<std::string_view> bp, tp;
  splitComponents(b, bp);
  splitComponents(t, tp);
  size_t common = 0;
  while (common < bp.size() && common < tp.size() && bp[common] == tp[common]) common++;
  out.clear();
  for (size_t i = common; i < bp.size(); i++) {
    if (bp[i] == "..") return false;
    if (!out.empty()) out += '/';
    out += "..";
  }
  for (size_t i = common; i < tp.size(); i++) {
    if (!out.empty()) out += '/';
    out += tp[i];
  }
  if (out.empty()) out = ".";
  return true;
}

std::string ExtractCollection(std::string_view filePath, std::string_view folderPath) {
  std::string rel;
  if (!RelativePath(folderPath, filePath, rel) || isOutside(rel)) return "";
  return collectionOfFolder(dirOf(rel));
}

bool pathIsInsideDirectory(std::string_view path, std::string_view folder) {
  std::string rel;
  return RelativePath(folder, path, rel) && !isOutside(rel);
}

namespace {

// Walks folder (cleaned, made absolute against the working folder) with walker; the walk's error
// as the scan reports it.
Error walkRoot(const slog::Logger& logger, const std::string& folder, Walker& walker) {
  std::string formed = CleanPath(folder);
  std::string absolute = formed;
  if (!absolute.starts_with('/')) {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) {
      Error cause = Wrap(PathError("getwd", formed, errno), "resolve media path " + formed);
      return Wrap(cause, "walk directory " + folder);
    }
    absolute = CleanPath(std::string(cwd) + "/" + formed);
  }
  if (Error err = walker.Walk(formed, absolute)) {
    if (walker.ListingFailed()) {
      logger.Error("failed to walk directory " + folder, slog::Err(err));
    }
    return Wrap(err, "walk directory " + folder);
  }
  return {};
}

}  // namespace

Result<std::vector<LocalMediaItem>> ScanSupportedFilesWithPaginationAndSort(const slog::Logger& logger,
                                                                            const std::string& folder,
                                                                            const Time& since,
                                                                            const ToolFolders& tools) {
  auto listing = ListSupportedFiles(logger, folder, since, KnownFiles(), tools);
  if (!listing) return Fail(listing.error());
  return std::move(listing->Items);
}

Result<FolderListing> ListSupportedFiles(const slog::Logger& logger, const std::string& folder, const Time& since,
                                         const KnownFiles& known, const ToolFolders& tools) {
  logger.Debug("Scanning media source in " + folder, slog::String("lastScan", ScanTimeText(since)));
  Walker walker(logger, since, &known);
  if (Error err = walkRoot(logger, folder, walker)) return Fail(err);
  const std::vector<Found>& found = walker.found_;
  auto referenceOf = [&walker](uint32_t offset, uint32_t length) {
    return std::string_view(walker.references_.data() + offset, length);
  };
  std::vector<ListedFile> files;
  files.reserve(found.size() + walker.unlisted_.size());
  for (const Found& f : found) {
    files.push_back({std::string(referenceOf(f.referenceOffset, f.referenceLength)), f.stamp, true});
  }
  for (const Unlisted& u : walker.unlisted_) {
    files.push_back({std::string(referenceOf(u.referenceOffset, u.referenceLength)), u.stamp, false});
  }
  std::vector<uint32_t> order(found.size());
  for (uint32_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&found](uint32_t a, uint32_t b) { return found[a].Date() < found[b].Date(); });
  std::vector<LocalMediaItem> items(found.size());
  for (size_t i = 0; i < found.size(); i++) {
    const Found& f = found[order[i]];
    LocalMediaItem& item = items[i];
    std::string_view reference = referenceOf(f.referenceOffset, f.referenceLength);
    item.LocalReference = reference;
    item.Type = f.type;
    item.Name = reference.substr(reference.size() - f.nameLength);
    item.Collection = walker.collections_[f.collection];
    item.DateAdded = f.Date();
  }
  return FolderListing{.Items = markAndFilterFilenameLivePhotos(std::move(items), logger, tools),
                       .Files = std::move(files),
                       .LeftOut = std::move(walker.leftOut_)};
}

Result<MediaFileCounts> CountSupportedFiles(const slog::Logger& logger, const std::string& folder) {
  Walker walker(logger, Time(), nullptr, true);
  if (Error err = walkRoot(logger, folder, walker)) return Fail(err);
  return walker.counts_;
}

}  // namespace orvanta::platform
