// Originals inside zip archives, addressed by archive paths: the archive's file path, a "/" and
// the member's name as stored in the archive ("/data/takeout.zip/Photos/2020/IMG_1.jpg"). Which
// paths these are is decided by splitZipPath alone: a path through a regular file whose name ends
// in ".zip"; any other path ("~/trip.zipline/a.jpg", "~/x.zip.d/a.jpg", a folder named "a.zip")
// is a plain file.
//
// Members are streamed, never held whole in memory. Archives are read with libzip; member names
// are compared byte for byte with the stored names, in stored order, and the first match wins.
// Error texts: "invalid file path: <path>", "file <member> not found in zip", "file <member> not
// found in zip during reset", "zip reader is nil"; every other failure passes through unchanged
// (a missing archive: "open <path>: No such file or directory", of kind NotExist; a file that is
// no archive: "zip <path>: Not a zip archive").
//
// Thread safety: an archive and the readers made over it are used by one thread at a time;
// readers made by NewZipFileReader share nothing and may be used on different threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "media/read_closer_with_size.h"
#include "utils/error.h"

struct zip;
struct zip_file;

namespace orvanta::platform {

// An open zip archive (its member list and the file it was read from).
class ZipArchive {
 public:
  // Opens the archive read-only: the open error of the file unchanged, or "zip <path>: <reason>"
  // when libzip cannot read it as an archive.
  static Result<std::shared_ptr<ZipArchive>> Open(const std::string& path);
  ~ZipArchive();
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Closes the archive and its file; a closed archive closes nothing and reports no error. While
  // readers made over it still have their streams open it stays open and Close fails with
  // "zip <path>: 1 member still open" (or "<n> members").
  Error Close();
  bool IsOpen() const { return za_ != nullptr; }
  const std::string& Path() const { return path_; }

  // One member as stored: its raw name ("/" separated; the text is the archive's own and valid
  // while the archive is open) and whether it is a folder entry (a name ending in "/").
  struct Entry {
    std::string_view name;
    bool folder = false;
  };
  // The members in stored order; nothing once closed.
  std::vector<Entry> Entries() const;

 private:
  friend class ZipFileReader;
  ZipArchive(::zip* za, std::string path) : za_(za), path_(std::move(path)) {}
  // The index of the first member stored under name, or -1. Names are indexed on first use, so
  // that opening many members of a large archive costs no directory scan each.
  int64_t find(const std::string& name);

  ::zip* za_;
  std::string path_;
  int openMembers_ = 0;  // streams of readers made over this archive
  std::unordered_map<std::string_view, int64_t> index_;  // names owned by the archive
  bool indexed_ = false;
};

// One member of a zip archive, read as a stream (no Seek).
class ZipFileReader final : public media::ReadCloserWithSize {
 public:
  ~ZipFileReader() override;
  ZipFileReader(const ZipFileReader&) = delete;
  ZipFileReader& operator=(const ZipFileReader&) = delete;

  // Closes the stream (a failure is returned at once and the archive stays open), then the
  // archive when this reader owns it. Closing again does nothing.
  Error Close() override;
  // Never more than Size() bytes in all: a member that holds more (its archive's sizes disagree)
  // fails with "zip <member>: member holds more than its <size> bytes" once Size() bytes are read.
  Result<size_t> Read(std::span<uint8_t> dst) override;
  // Close, always reporting success.
  Error Release() override;
  // Closes the stream (its failure is returned), looks the member up again by FilePath and opens
  // a fresh stream: "file <member> not found in zip during reset" when it is gone. After a failed
  // Reset the reader has no stream: the caller releases it.
  Error Reset() override;
  // The member's uncompressed size from the archive's central directory.
  int64_t Size() override { return size_; }

  // The member's name as stored, with "/" separators.
  const std::string& FilePath() const { return filePath_; }
  // The archive's cleaned path; empty for a reader over an archive the caller keeps open.
  const std::string& ZipPath() const { return zipPath_; }

 private:
  friend Result<std::unique_ptr<ZipFileReader>> NewZipFileReader(const std::string& path);
  friend Result<std::unique_ptr<ZipFileReader>> NewZipFileReaderFromZipReader(std::shared_ptr<ZipArchive> archive,
                                                                               const std::string& member);
  // A reader over the first member stored under name; the archive is left as it is on failure.
  static Result<std::unique_ptr<ZipFileReader>> openMember(std::shared_ptr<ZipArchive> archive,
                                                           const std::string& name);
  ZipFileReader() = default;
  // Opens the stream of the member at index and takes its size.
  Error openStream(int64_t index);
  Error closeStream();

  ::zip_file* fileReadCloser_ = nullptr;
  int64_t size_ = 0;
  int64_t read_ = 0;  // bytes handed out since the stream was opened
  std::string zipPath_;
  std::string filePath_;
  std::shared_ptr<ZipArchive> zipReadCloser_;
  bool closeZipReader_ = false;
};

// The archive path's archive part and the rest after it (starting with "/"). The path is first
// cleaned lexically (duplicate "/" and "." elements removed, ".." resolved; "\" is no separator
// here); the archive part is its shortest prefix that ends in an element ending in ".zip" (ASCII
// letters in any case) and names a regular file (one stat per such element, following symbolic
// links), with at least one element after it. found is false, with empty texts, when there is
// none: the path is a plain file. The one rule for archive members: the platform's lookups and
// readers, the upload's staging and the Takeout run all decide by it.
struct zipPathParts {
  std::string archive;
  std::string rest;
  bool found = false;
};
zipPathParts splitZipPath(std::string_view path);
// splitZipPath(path).found.
bool IsArchiveMember(std::string_view path);

// Opens the member named by an archive path; the reader owns the archive. "invalid file path:
// <path>" when the path names no archive member. The member name is the rest without its first character
// (the separator), with every "\" turned into "/". A missing member gives "file <member> not
// found in zip"; the archive is closed on every failure.
Result<std::unique_ptr<ZipFileReader>> NewZipFileReader(const std::string& path);

// A reader over one member of an archive that the caller keeps open (its Close leaves the
// archive open). "zip reader is nil" without an archive; the member path is cleaned, "\" turned
// into "/" and one leading "/" dropped: an empty result gives "invalid file path: <member>".
Result<std::unique_ptr<ZipFileReader>> NewZipFileReaderFromZipReader(std::shared_ptr<ZipArchive> archive,
                                                                     const std::string& member);

// A path made safe to join below a folder: "\" turned into "/", split at "/", trailing spaces and
// dots removed from every element, empty elements left out. "." and ".." therefore vanish, as
// does a leading "/": the result is relative and never climbs out (`..\..\x.\y` gives "x/y").
// Only the text before a NUL byte counts, as the system reads a path only that far.
std::string SanitizePathForOS(std::string_view path);

// Where GetUnzippedPath left a member.
struct UnzippedPath {
  std::string Path;        // the extracted file, or the path given when it is no archive path
  bool IsArchive = false;  // the path was an archive path
  Error Err;
};

// Makes an archive member available as a real file for external tools. A path that names no
// archive member comes back unchanged (IsArchive false) and nothing is touched. Otherwise the member is copied
// to folder/SanitizePathForOS(rest), through a temporary name renamed into place, as a 0600 file
// in folders created 0700: a failed copy never leaves a file that looks complete. Members with
// the same inner path in different archives land on the same file. Errors: those of
// NewZipFileReader (Path empty), "invalid file path: <path>" when the member's name sanitises to
// nothing, and folder and file errors (Path is then the target). The archive is closed on every
// path; deleting the file is the caller's duty.
UnzippedPath GetUnzippedPath(const std::string& path, const std::string& folder);

}  // namespace orvanta::platform
