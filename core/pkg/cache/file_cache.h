// The cache folder: the `Cache` interface and the plain file cache behind it.
//
// `FileSystemCache` turns keys (key.h) into paths below one cache folder and stores, reads,
// moves and deletes those files without bookkeeping of its own; `AccessCache`
// (access_cache.h) adds the size-bounded access accounting on top. Cached files hold decrypted
// media: folders are made 0700 and files 0600. Paths are joined with "/" and cleaned.
//
// Besides the keyed entries, the folder holds the standard sub-folders ("orig", "chunk",
// "geodata", "playlist", "1920le", "250h", "150sq", made by InitCacheDirectories), the geodata
// cells' folders, "crash_logs", the shell's "log.txt" and files made for sharing.
//
// Stores are whole or absent: Put writes an unnamed file in the key's folder and links it into
// place once complete (a temporary file beside the key's path, renamed into place, where the
// file system has no unnamed files or a file is to be replaced), so a reader (or Has) never
// meets a partly written entry. Nothing coordinates
// operations on one key from several threads; operations on different keys are independent.
// Errors of the file system read "<op> <path>: <reason>" (kind NotExist for a missing file) and
// are wrapped only where said below; nothing is logged here.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/key.h"
#include "utils/bytes.h"
#include "utils/error.h"
#include "utils/reader.h"

namespace orvanta::cache {

class Cache {
 public:
  virtual ~Cache() = default;
  // Empties the cache folder and recreates the standard sub-folders.
  virtual Error ClearAll() = 0;
  // Deletes the key's file; a missing one is no error.
  virtual Error Delete(const Key& key) = 0;
  // The key's file opened for reading; a missing file is an error of kind NotExist.
  virtual Result<FileReader> Get(const Key& key) = 0;
  // Whether the key's path exists (a folder counts).
  virtual bool Has(const Key& key) = 0;
  // Stores the stream, read to its end, under the key. The caller keeps and closes the stream.
  virtual Error Put(const Key& key, Reader& stream) = 0;
  // The key's path, whether or not the file exists.
  virtual std::string Reference(const Key& key) = 0;
  // The file's size in bytes; 0 when it cannot be queried.
  virtual int64_t Size(const Key& key) = 0;
};

// One keyed entry as the cache folder holds it: its key (for a segmented entry the lowest part
// found; type 70 with the extension of its file and no file name) and the bytes of its files.
struct StoredEntry {
  Key key;
  int64_t size = 0;
};

class FileSystemCache final : public Cache {
 public:
  explicit FileSystemCache(std::string cacheDirectory);

  // Removes everything in the cache folder except "log.txt" (the shell keeps that file open for
  // the session) and the "crash_logs" folder with its reports not sent yet (the crash handler
  // writes into it for the whole session), then runs InitCacheDirectories. Every entry is tried; when one cannot be
  // removed the first such error is returned and the sub-folders are not recreated.
  Error ClearAll() override;
  // Type 70: removes the medium's folder orig/REF with everything in it; other types: removes
  // the file.
  Error Delete(const Key& key) override;
  Result<FileReader> Get(const Key& key) override;
  bool Has(const Key& key) override;
  // Writes the stream whole or not at all: into an unnamed (or temporary) file in the key's
  // folder, linked or renamed over the key's path once complete. An original (type 70) first
  // removes the medium's folder orig/REF, so that "original.webp" and an original under its own
  // name replace each other; that error comes back unchanged. Errors: "failed to create cache
  // directory for key %s: %w", "failed to create cache file for key %s: %w" (the temporary
  // file); a failed copy, write, close, link or rename leaves nothing behind and comes back
  // unchanged.
  Error Put(const Key& key, Reader& stream) override;
  // Put, giving the bytes stored.
  Result<int64_t> Store(const Key& key, Reader& stream);
  std::string Reference(const Key& key) override;
  int64_t Size(const Key& key) override;

  // The path, or "" when the file does not exist (any other failure to query it still gives
  // the path).
  std::string GetAsPath(const Key& key) const;
  // Moves a finished file to the key's path, replacing what is there, and makes it 0600:
  // nothing moves when the cleaned source path is the key's path (a file written there
  // directly is only registered); else type 70 removes the medium's folder first, the key's
  // folder is made, and the file is renamed (copied and removed when it lies on another file
  // system). Errors are returned unchanged.
  Error MoveFileIntoCache(const std::string& source, const Key& key) const;
  // Deletes every part's file of a segmented key's reference (chunk/REF_*.m4s); a missing
  // folder or file is no error; every file is tried and the first error returned.
  Error DeleteAllParts(const Key& key) const;

  // The key's path: type 70 originalDir/FileName; part -1 <prefix>/REF.<ext>; otherwise
  // <prefix>/REF_PART.<ext>.
  std::string keyToPath(const Key& key) const;
  // <cache folder>/orig/REF.
  std::string originalDir(const Key& key) const;
  // Every entry that keys name, found by listing the folders of the keyed types: a regular file
  // whose name is exactly the one its key gives (150sq/000047.webp, chunk/000012_0003.m4s, ...;
  // the parts of one segmented entry summed), and each folder orig/REF with the regular files in
  // it summed (the extension that of "original.webp" or "preview.webp" when there, else of the
  // first file by name; an empty folder is no entry). Other names (temporary files, the face
  // debug images) are no entries. Missing folders are skipped; a folder that cannot be listed
  // is an error. No order.
  Result<std::vector<StoredEntry>> StoredEntries() const;
  const std::string& Directory() const { return cacheDirectory_; }

 private:
  std::string cacheDirectory_;
};

// Runs InitCacheDirectories on the folder: "failed to create cache directory: %w"; then, best
// effort, SweepStaleTemporaries (what it cannot remove stays, and opening still succeeds).
Result<std::shared_ptr<FileSystemCache>> NewFileSystemCache(std::string cacheDirectory);

// Removes the files whose names begin with ".tmp-" (the temporary names of stores, of the
// representations provider and of the image resizer), whatever their age, in the folders that
// keys name: "150sq", "250h", "1920le", "playlist", "chunk", "face", "live_orig", "live_web" and
// every medium's folder in "orig". Every such file was left by a process that ended before its
// rename (killed, or the machine lost power): the cache folder belongs to the one process that
// owns the library, which opens the cache before it stores anything. Missing folders are
// skipped; the first failure to list a folder or remove a file is returned after every other
// file was tried.
Error SweepStaleTemporaries(const std::string& cacheDirectory);

// Makes the sub-folders "orig", "chunk", "geodata", "playlist", "1920le", "250h", "150sq" (0700,
// with parents; the first failure is returned), then removes every entry of "orig" that is not
// a folder (a symbolic link is not one); a failure to list "orig" or the first failed removal
// is returned.
Error InitCacheDirectories(const std::string& cacheDirectory);

// Put of the bytes.
Error PutByteSlice(Cache& cache, std::span<const uint8_t> bytes, const Key& key);
// Get, read to the end. Get's error is returned unchanged (a missing entry stays of kind
// NotExist); otherwise the read's error.
Result<Bytes> GetByteSlice(Cache& cache, const Key& key);

}  // namespace orvanta::cache
