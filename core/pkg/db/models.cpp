/*
 * Converts metadata records to and from their stored bytes through the API's codec, and describes
 * a medium in one line of text.
 */
#include "db/models.h"

#include "api/metadata_codec.h"

namespace orvanta::db {

Result<Bytes> EncodeMetaData(const api::MediaMetaData& md) { return api::MetadataCodec().Encode(md); }

Result<api::MediaMetaData> DecodeMetaData(std::span<const uint8_t> data) { return api::MetadataCodec().Decode(data); }

Result<std::optional<api::MediaMetaData>> Medium::GetMetaData() const {
  // The Result reports a decoding failure and the optional inside it a NULL column, so callers
  // must test both.
  if (!MetaData) return std::optional<api::MediaMetaData>();
  auto md = DecodeMetaData(*MetaData);
  if (!md) return Fail(md.error());
  return std::optional<api::MediaMetaData>(std::move(*md));
}

std::string Medium::String() const {
  if (!RemoteID) return fmt::format("id: {}, remoteId: nil, name: {}", ID, FileName);
  return fmt::format("id: {}, remoteId: {}, name: {}", ID, *RemoteID, FileName);
}

}  // namespace orvanta::db
