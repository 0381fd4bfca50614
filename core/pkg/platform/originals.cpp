/*
 * Turns a reference into a reader over a plain file or a zip member, and takes sizes and hashes
 * from that reader. OpenOriginal makes the choice and the other functions all go through it, so
 * they treat both kinds of reference alike. The hash functions share withOriginal, which frames
 * their work with opening and closing.
 */
#include "platform/originals.h"

#include "crypto/hash.h"
#include "platform/desktop_platform.h"
#include "platform/readers.h"
#include "platform/zip_reader.h"

namespace orvanta::platform {

namespace {

// Runs fn over the opened original and closes it on every path.
template <class Fn>
auto withOriginal(const std::string& reference, Fn&& fn) -> decltype(fn(std::declval<media::ReadCloserWithSize&>())) {
  auto reader = OpenOriginal(reference);
  if (!reader) return Fail(reader.error());
  // The result is kept until the reader is closed, as fn needs it open. The outcome of Close is
  // dropped, so it can't replace a finished result.
  auto result = fn(**reader);
  (void)(*reader)->Close();
  return result;
}

}  // namespace

Result<std::vector<uint8_t>> LocalMediaItem::Sha1() const {
  return withOriginal(LocalReference, [](media::ReadCloserWithSize& r) { return crypto::Sha1HashReader(r); });
}

Result<std::unique_ptr<media::ReadCloserWithSize>> OpenOriginal(const std::string& reference) {
  // The reference alone decides; a member that fails to open is not tried again as a plain path.
  if (IsArchiveMember(reference)) {
    auto r = NewZipFileReader(reference);
    if (!r) return Fail(r.error());
    return std::unique_ptr<media::ReadCloserWithSize>(std::move(*r));
  }
  auto r = NewPathReadCloserSizer(reference);
  if (!r) return Fail(r.error());
  return std::unique_ptr<media::ReadCloserWithSize>(std::move(*r));
}

Result<std::unique_ptr<media::ReadCloserWithSize>> DesktopPlatform::GetOriginalReader(const std::string& reference) {
  return OpenOriginal(reference);
}

Result<int64_t> DesktopPlatform::GetOriginalSize(const std::string& reference) {
  auto reader = GetOriginalReader(reference);
  if (!reader) return Fail(reader.error());
  // Taken before Close, while the reader is still open.
  int64_t size = (*reader)->Size();
  (void)(*reader)->Close();
  return size;
}

Result<std::vector<uint8_t>> DesktopPlatform::XxHashMedia(const std::string& reference) {
  return withOriginal(reference, [](media::ReadCloserWithSize& r) -> Result<std::vector<uint8_t>> {
    Result<crypto::Xxh3Hash> hash = crypto::XxHash3Reader(r);
    if (!hash) return Fail(hash.error());
    return std::vector<uint8_t>(hash->begin(), hash->end());
  });
}

Result<std::vector<uint8_t>> DesktopPlatform::Sha1HashMedia(const std::string& reference) {
  return withOriginal(reference, [](media::ReadCloserWithSize& r) { return crypto::Sha1HashReader(r); });
}

}  // namespace orvanta::platform
