/*
 * Implements file readers over one open descriptor and a bounded in-memory copy of a source,
 * handing failures back as results.
 */
#include "platform/readers.h"

#include <algorithm>
#include <vector>

namespace orvanta::platform {

Error FileReader::Close() { return file_.Close(); }

Result<size_t> FileReader::Read(std::span<uint8_t> dst) { return file_.Read(dst); }

Error FileReader::Release() {
  (void)Close();
  return {};
}

Error FileReader::Reset() {
  // Rewinding moves the position that Read shares, so the next Read starts at byte 0 again.
  auto pos = Seek(0, Whence::Start);
  return pos ? Error() : pos.error();
}

int64_t FileReader::Size() {
  auto size = file_.Size();
  return size ? *size : -1;
}

Result<int64_t> FileReader::Seek(int64_t offset, Whence whence) { return file_.Seek(offset, whence); }

Result<std::unique_ptr<FileReader>> NewFileReader(const std::string& path) {
  // The qualified name picks the utility class; plain FileReader here means this namespace's
  // wrapper.
  auto file = orvanta::FileReader::Open(path);
  if (!file) return Fail(file.error());
  return std::make_unique<FileReader>(std::move(*file));
}

Result<std::unique_ptr<PathReadCloserSizer>> NewPathReadCloserSizer(const std::string& path) {
  auto file = orvanta::FileReader::Open(path);
  if (!file) return Fail(file.error());
  return std::make_unique<PathReadCloserSizer>(std::move(*file), path);
}

Result<BytesReader> GetBufferReadSeeker(Reader& r, int64_t limit) {
  std::vector<uint8_t> buf;
  // Returning here also keeps a negative limit from becoming a huge unsigned count below.
  if (limit <= 0) return BytesReader::Owning(std::move(buf));
  // Grows with what arrives rather than trusting the limit, which may far exceed the source.
  constexpr size_t kChunk = 64 * 1024;
  auto want = static_cast<uint64_t>(limit);
  while (buf.size() < want) {
    size_t old = buf.size();
    // With limit 100000, a full first pass takes 65536 bytes and the second asks for 34464.
    buf.resize(old + static_cast<size_t>(std::min<uint64_t>(kChunk, want - old)));
    auto n = r.Read(std::span<uint8_t>(buf).subspan(old));
    if (!n) return Fail(Wrap(n.error(), "failed to read"));
    // Drops the unfilled tail, so a short read leaves no gap before the next chunk.
    buf.resize(old + *n);
    if (*n == 0) break;
  }
  buf.shrink_to_fit();
  return BytesReader::Owning(std::move(buf));
}

}  // namespace orvanta::platform
