/*
 * Streams single members out of zip archives through libzip and can copy one to a real file. A
 * path is split into archive and member, the archive is opened, the member is looked up in an
 * index built on the first lookup, and its bytes are then handed out piece by piece. Each open
 * stream is counted in its archive, which refuses to close while the count is above zero, so
 * streams close before archives. A reader always shares ownership of the archive object, but
 * closes it itself only when a flag marks it as the owner.
 */
#include "platform/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <limits>
#include <vector>

#include "utils/file_name.h"
#include "utils/fs.h"
#include "utils/text.h"

namespace orvanta::platform {

namespace {

std::string slashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

Error zipError(std::string_view what, zip_error_t* err) { return Errorf("{}: {}", what, zip_error_strerror(err)); }

Error notFound(const std::string& member) { return Errorf("file {} not found in zip", member); }

}  // namespace

// ---- ZipArchive ----

Result<std::shared_ptr<ZipArchive>> ZipArchive::Open(const std::string& path) {
  // The file is opened here, so that its error reads like every other open error and the
  // descriptor is not inherited by child processes.
  Result<UniqueFd> fd = OpenFile(path, O_RDONLY);
  if (!fd) return Fail(fd.error());
  FILE* fp = ::fdopen(fd->Get(), "rb");
  if (!fp) return Fail(PathError("open", path, errno));
  // fp owns the descriptor from here on. Releasing it before the check would leak it when fdopen
  // fails; keeping it would close it a second time.
  fd->Release();
  zip_error_t err;
  zip_error_init(&err);
  // Offset 0 and length -1 cover the file from its start to its end. The source takes fp over only
  // on success, so the failure branch closes fp itself.
  zip_source_t* src = zip_source_filep_create(fp, 0, -1, &err);
  if (!src) {
    ::fclose(fp);
    // The text belongs to err, so it is copied into the Error before err is finished.
    Error e = zipError("zip " + path, &err);
    zip_error_fini(&err);
    return Fail(e);
  }
  ::zip* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  // The archive takes the source over only when it opens; after a failure the source still has to
  // be freed here.
  if (!za) {
    zip_source_free(src);  // closes fp
    Error e = zipError("zip " + path, &err);
    zip_error_fini(&err);
    return Fail(e);
  }
  zip_error_fini(&err);
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<ZipArchive>(new ZipArchive(za, path));
}

ZipArchive::~ZipArchive() {
  // Each reader holds a shared pointer to the archive and closes its stream before letting go of
  // it, so no member stream is open at this point.
  if (za_) zip_discard(za_);
}

Error ZipArchive::Close() {
  if (!za_) return {};
  if (openMembers_ > 0) {
    return Errorf("zip {}: {} {} still open", path_, openMembers_, openMembers_ == 1 ? "member" : "members");
  }
  ::zip* za = std::exchange(za_, nullptr);
  // Nothing was changed, so closing writes nothing; a failure still leaves the archive to free.
  if (zip_close(za) != 0) {
    // The error lives inside za, so its text is taken before za is freed. za_ is already null,
    // which keeps the destructor from freeing it again.
    Error e = zipError("zip " + path_, zip_get_error(za));
    zip_discard(za);
    return e;
  }
  return {};
}

std::vector<ZipArchive::Entry> ZipArchive::Entries() const {
  std::vector<Entry> out;
  if (!za_) return out;
  zip_int64_t n = zip_get_num_entries(za_, 0);
  // A negative count would turn into a huge size_t, so it is raised to 0; the loop then does not
  // run.
  out.reserve(static_cast<size_t>(std::max<zip_int64_t>(n, 0)));
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* stored = zip_get_name(za_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    // An entry without a name is skipped, so a position in the result need not equal the archive's
    // index.
    if (!stored) continue;
    std::string_view name = stored;
    out.push_back({name, name.ends_with('/')});
  }
  return out;
}

int64_t ZipArchive::find(const std::string& name) {
  // This check has to come first: after Close the keys of index_ are views of names that were
  // freed with the archive.
  if (!za_) return -1;
  if (!indexed_) {
    zip_int64_t n = zip_get_num_entries(za_, 0);
    index_.reserve(static_cast<size_t>(std::max<zip_int64_t>(n, 0)));
    for (zip_int64_t i = 0; i < n; ++i) {
      const char* stored = zip_get_name(za_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      if (stored) index_.emplace(std::string_view(stored), i);  // the first member of a name wins
    }
    indexed_ = true;
  }
  auto it = index_.find(std::string_view(name));
  return it == index_.end() ? -1 : it->second;
}

// ---- ZipFileReader ----

Error ZipFileReader::openStream(int64_t index) {
  ::zip* za = zipReadCloser_->za_;
  auto i = static_cast<zip_uint64_t>(index);
  zip_stat_t st;
  zip_stat_init(&st);
  // The size is asked for before the stream is opened, so a failure here leaves no stream to
  // close.
  if (zip_stat_index(za, i, 0, &st) != 0) return zipError("zip " + zipReadCloser_->path_ + ": " + filePath_, zip_get_error(za));
  zip_file_t* zf = zip_fopen_index(za, i, 0);
  if (!zf) return zipError("zip " + zipReadCloser_->path_ + ": " + filePath_, zip_get_error(za));
  fileReadCloser_ = zf;
  ++zipReadCloser_->openMembers_;
  // A size that libzip does not report, or one above the int64_t range, becomes -1, and Read then
  // sets no limit.
  size_ = (st.valid & ZIP_STAT_SIZE) && st.size <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(st.size) : -1;
  read_ = 0;
  return {};
}

Result<std::unique_ptr<ZipFileReader>> ZipFileReader::openMember(std::shared_ptr<ZipArchive> archive,
                                                                 const std::string& name) {
  int64_t index = archive->find(name);
  if (index < 0) return Fail(notFound(name));
  auto r = std::unique_ptr<ZipFileReader>(new ZipFileReader());
  r->filePath_ = name;
  r->zipReadCloser_ = std::move(archive);
  // On failure r is destroyed without a stream and with closeZipReader_ still false, so the
  // archive stays open for the caller.
  if (Error err = r->openStream(index)) return Fail(err);
  return r;
}

ZipFileReader::~ZipFileReader() { (void)Close(); }

Error ZipFileReader::closeStream() {
  if (!fileReadCloser_) return {};
  // The count drops and the pointer is cleared even when zip_fclose fails; otherwise the archive
  // could never be closed.
  --zipReadCloser_->openMembers_;
  int code = zip_fclose(std::exchange(fileReadCloser_, nullptr));
  if (code == 0) return {};
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  Error e = zipError("zip " + filePath_, &err);
  zip_error_fini(&err);
  return e;
}

Error ZipFileReader::Close() {
  // The stream is gone even after a failure, so a second Close gets past this line and reaches the
  // archive.
  if (Error err = closeStream()) return err;
  if (closeZipReader_ && zipReadCloser_) return zipReadCloser_->Close();
  return {};
}

Result<size_t> ZipFileReader::Read(std::span<uint8_t> dst) {
  if (!fileReadCloser_) return Fail(Errorf("zip {}: read of a closed stream", filePath_));
  if (dst.empty()) return size_t{0};
  if (size_ >= 0) {
    // libzip takes a stored member's length from its compressed size: an archive whose sizes
    // disagree would hand out more than Size() says.
    const auto left = static_cast<uint64_t>(size_ - read_);
    // One byte beyond the size is asked for: a member with size 10 but 100 bytes of data fails
    // here. The same read takes libzip to the end of the data, where it compares the checksum, so
    // damage is not mistaken for a normal end.
    if (left == 0) {
      uint8_t probe;
      zip_int64_t more = zip_fread(fileReadCloser_, &probe, 1);
      if (more < 0) return Fail(zipError("zip " + filePath_, zip_file_get_error(fileReadCloser_)));
      if (more > 0) return Fail(Errorf("zip {}: member holds more than its {} bytes", filePath_, size_));
      return size_t{0};
    }
    // With 10 bytes left and a 64 byte buffer, at most 10 are read.
    if (dst.size() > left) dst = dst.first(static_cast<size_t>(left));
  }
  zip_int64_t n = zip_fread(fileReadCloser_, dst.data(), dst.size());
  if (n < 0) return Fail(zipError("zip " + filePath_, zip_file_get_error(fileReadCloser_)));
  read_ += n;
  return static_cast<size_t>(n);
}

Error ZipFileReader::Release() {
  (void)Close();
  return {};
}

Error ZipFileReader::Reset() {
  // Only the stream is closed, even when the reader owns the archive, because the lookup below
  // needs the archive open.
  if (Error err = closeStream()) return err;
  int64_t index = zipReadCloser_->find(filePath_);
  if (index < 0) return Errorf("file {} not found in zip during reset", filePath_);
  return openStream(index);
}

// ---- archive paths ----

zipPathParts splitZipPath(std::string_view path) {
  // The system would read the path only up to a NUL byte.
  if (path.find('\0') != std::string_view::npos) return {};
  std::string clean = CleanPath(path);
  constexpr std::string_view kSuffix = ".zip";
  // Every element but the last (an archive alone names no member).
  for (size_t start = 0, slash; (slash = clean.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string_view element = std::string_view(clean).substr(start, slash - start);
    // The length is checked first, since the subtraction would wrap round for an element shorter
    // than ".zip". The empty element before a leading "/" is skipped here too.
    if (element.size() < kSuffix.size() || !EqualFoldAscii(element.substr(element.size() - kSuffix.size()), kSuffix)) {
      continue;
    }
    std::string archive = clean.substr(0, slash);
    struct stat st {};
    // A folder named "a.zip" fails this test and the loop goes on, so "/a.zip/b.zip/m.jpg" can
    // still give "/a.zip/b.zip" and "/m.jpg".
    if (::stat(archive.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return {std::move(archive), clean.substr(slash), true};
  }
  return {};
}

bool IsArchiveMember(std::string_view path) { return splitZipPath(path).found; }

Result<std::unique_ptr<ZipFileReader>> NewZipFileReader(const std::string& path) {
  zipPathParts parts = splitZipPath(path);
  if (!parts.found) return Fail(Errorf("invalid file path: {}", path));
  std::string archivePath = CleanPath(parts.archive);
  std::string rest = CleanPath(parts.rest);
  // rest starts with "/", so substr(1) is in range. Backslashes are turned only after the
  // cleaning, so `/..\..\evil.jpg` keeps its dots and becomes "../../evil.jpg", which can match a
  // member stored under that name.
  std::string member = slashes(rest.substr(1));
  auto archive = ZipArchive::Open(archivePath);
  if (!archive) return Fail(archive.error());
  auto r = ZipFileReader::openMember(*archive, member);
  // openMember was given a copy of the pointer and leaves the archive open on failure, so it is
  // closed here.
  if (!r) {
    (void)(*archive)->Close();
    return r;
  }
  (*r)->zipPath_ = archivePath;
  (*r)->closeZipReader_ = true;
  return r;
}

Result<std::unique_ptr<ZipFileReader>> NewZipFileReaderFromZipReader(std::shared_ptr<ZipArchive> archive,
                                                                     const std::string& member) {
  if (!archive) return Fail(Error("zip reader is nil"));
  std::string name = slashes(CleanPath(member));
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  // Paths that name nothing, such as "/" or "a/..", end up empty or as ".".
  if (name.empty() || name == ".") return Fail(Errorf("invalid file path: {}", member));
  return ZipFileReader::openMember(std::move(archive), name);
}

std::string SanitizePathForOS(std::string_view path) {
  // A system call reads the path only up to its first NUL: "a/..\0x" would climb.
  path = path.substr(0, path.find('\0'));
  std::string joined;
  std::string s = slashes(std::string(path));
  size_t i = 0;
  // i may equal the length once, for the last element; j is then the length, and i = j + 1 ends
  // the loop.
  while (i <= s.size()) {
    size_t j = s.find('/', i);
    if (j == std::string::npos) j = s.size();
    std::string_view elem = std::string_view(s).substr(i, j - i);
    i = j + 1;
    // Spaces and dots are cut from the end in any mixture: "b. . " gives "b", ".." gives nothing
    // and is left out, and ".hidden" keeps its leading dot.
    size_t end = elem.find_last_not_of(" .");
    elem = end == std::string_view::npos ? std::string_view() : elem.substr(0, end + 1);
    if (elem.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += elem;
  }
  return joined.empty() ? joined : CleanPath(joined);
}

UnzippedPath GetUnzippedPath(const std::string& path, const std::string& folder) {
  zipPathParts parts = splitZipPath(path);
  if (!parts.found) return {path, false, {}};
  // The member is opened before any folder is made, so a name that is not in the archive leaves
  // the disk as it was. The reader's destructor closes the archive on every return below.
  auto reader = NewZipFileReader(path);
  if (!reader) return {"", true, reader.error()};
  std::string rel = SanitizePathForOS(parts.rest);
  // A member whose name sanitises to nothing would land on the folder itself.
  if (rel.empty()) return {"", true, Errorf("invalid file path: {}", path)};
  std::string target = CleanPath(folder.empty() ? rel : folder + "/" + rel);
  size_t slash = target.find_last_of('/');
  // A target without a "/" or directly under the root has no folder to create.
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MakeFolders(target.substr(0, slash), 0700)) return {target, true, err};
  }
  if (Error err = WriteFileAtomicFrom(target, **reader, 0600)) return {target, true, err};
  return {target, true, {}};
}

}  // namespace orvanta::platform
