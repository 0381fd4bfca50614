/*
 * Copies a media record field by field into its protobuf message and back. Encode fills a message
 * and serializes it; Decode parses one and builds a new record, with encodeFace and decodeFace
 * handling the faces. The two directions are not exact mirrors: encoding cleans texts and narrows
 * numbers, while decoding reduces the name to its last path element. A record that has been
 * through Decode once therefore stays the same on further rounds.
 */
#include "api/metadata_codec.h"

#include <limits>

#include "api/time_info.h"
#include "protobuf/sync/metadata.pb.h"
#include "utils/file_name.h"
#include "utils/text.h"
#include "utils/vector.h"

namespace orvanta::api {

namespace {

// The empty replacement removes invalid bytes. The parser refuses a file name with invalid UTF-8,
// so a text written uncleaned could make the whole record unreadable.
std::string validUTF8(std::string_view s) { return ToValidUTF8(s, ""); }

// Narrowing follows IEEE 754: nearest value, infinite beyond float's range.
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

void encodeFace(const FaceEmbedding& f, ::protobuf::FaceEmbedding& out) {
  // A negative model means there is no vector, so whatever the record holds there is not written;
  // decodeFace puts zeros in its place.
  if (f.Model >= 0) out.mutable_embedding()->Assign(f.Embedding.begin(), f.Embedding.end());
  // Keeps the low 32 bits: a model of 2^32 + 2 is stored as 2.
  out.set_model(static_cast<int32_t>(f.Model));
  out.set_representationtype(static_cast<::protobuf::RepresentationType>(static_cast<int32_t>(f.Representation)));
  out.set_topleftx(f.TopLeftX);
  out.set_toplefty(f.TopLeftY);
  out.set_width(f.Width);
  out.set_height(f.Height);
  if (f.ClusterId) out.set_clusterid(f.ClusterId->Int64());
  out.set_syncid(f.Id);
  for (ID id : f.ExcludedClusterIds) out.add_excludedclusterids(id.Int64());
  out.set_iscorepoint(f.IsCorePoint);
}

FaceEmbedding decodeFace(const ::protobuf::FaceEmbedding& in) {
  FaceEmbedding f;
  f.Model = in.model();
  f.Embedding = f.Model < 0 ? ZeroVector() : std::vector<float>(in.embedding().begin(), in.embedding().end());
  f.Representation = in.representationtype();
  f.TopLeftX = in.topleftx();
  f.TopLeftY = in.toplefty();
  f.Width = in.width();
  f.Height = in.height();
  // An absent cluster stays absent instead of becoming ID 0.
  if (in.has_clusterid()) f.ClusterId = ID(in.clusterid());
  f.Id = in.syncid();
  f.ExcludedClusterIds.reserve(size_t(in.excludedclusterids_size()));
  for (int64_t id : in.excludedclusterids()) f.ExcludedClusterIds.emplace_back(id);
  f.IsCorePoint = in.iscorepoint();
  return f;
}

}  // namespace

Result<std::vector<uint8_t>> MetadataCodec::Encode(const MediaMetaData& md) const {
  ::protobuf::MediaMetaData m;
  m.set_type(static_cast<::protobuf::MediaType>(md.MediaType));
  m.set_filename(validUTF8(md.Name));
  m.set_sizeinbytes(md.FileSize);
  // Width and height are cut to their low 32 bits, so 2^32 + 5 is stored as 5.
  m.set_width(static_cast<int32_t>(md.Width));
  m.set_height(static_cast<int32_t>(md.Height));
  // A time that cannot be stored, such as one before 1900, gives no info, and the field stays
  // absent.
  if (auto info = EncodeTimeInfo(md.Timestamp)) *m.mutable_timeinfo() = std::move(*info);
  if (md.Device) {
    // Calling mutable_deviceinfo marks the part as present, so a device with two empty texts still
    // reads back as a device. The parts below work the same way.
    auto* d = m.mutable_deviceinfo();
    d->set_maker(validUTF8(md.Device->Maker));
    d->set_model(validUTF8(md.Device->Model));
  }
  if (md.GpsCoords) {
    auto* g = m.mutable_gps();
    g->set_lat(static_cast<float>(md.GpsCoords->Latitude));
    g->set_long_(static_cast<float>(md.GpsCoords->Longitude));
  }
  if (md.VideoMetaData) {
    auto* v = m.mutable_videodetails();
    v->set_druationinseconds(md.VideoMetaData->DurationInSeconds);
    v->set_fps(md.VideoMetaData->Fps);
    v->set_bitrate(md.VideoMetaData->Bitrate);
  }
  if (md.PhotoMetaData) {
    auto* p = m.mutable_photodetails();
    p->set_isospeed(md.PhotoMetaData->IsoSpeed);
    p->set_exposuretime(md.PhotoMetaData->ExposureTime);
    p->set_focallength(md.PhotoMetaData->FocalLength);
    p->set_aperture(md.PhotoMetaData->Aperture);
  }
  for (ID id : md.SearchLabels) m.add_searchlabels()->set_remoteid(id.Int64());
  // Setting the value marks it as present even when the hash is 0.
  if (md.XXH3Hash) m.set_xxh3hash(*md.XXH3Hash);
  if (md.SHA1Hash) m.set_sha1hash(md.SHA1Hash->data(), md.SHA1Hash->size());
  for (const auto& face : md.FaceEmbeddings) encodeFace(face, *m.add_faceembeddings());
  if (md.Description) m.set_description(validUTF8(*md.Description));

  // The buffer gets exactly the serialized size, since SerializeToArray fills the array it is
  // given and does not grow it.
  std::vector<uint8_t> out(m.ByteSizeLong());
  if (!m.SerializeToArray(out.data(), static_cast<int>(out.size()))) {
    return Fail(Error("proto: cannot serialize protobuf.MediaMetaData"));
  }
  return out;
}

Result<MediaMetaData> MetadataCodec::Decode(std::span<const uint8_t> data) const {
  ::protobuf::MediaMetaData m;
  if (!m.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return Fail(Error("proto: cannot parse protobuf.MediaMetaData: invalid wire format or UTF-8"));
  }
  MediaMetaData md;
  md.MediaType = static_cast<MediaType>(m.type());
  md.Name = SanitizeFileName(m.filename());
  md.FileSize = m.sizeinbytes();
  md.Width = m.width();
  md.Height = m.height();
  // Without time info the decoder gets a null pointer and returns the zero time.
  md.Timestamp = DecodeTimeInfo(m.has_timeinfo() ? &m.timeinfo() : nullptr);
  if (m.has_deviceinfo()) md.Device = DeviceInfo{m.deviceinfo().maker(), m.deviceinfo().model()};
  if (m.has_gps()) md.GpsCoords = GpsCoordinates{m.gps().lat(), m.gps().long_()};
  if (m.has_videodetails()) {
    const auto& v = m.videodetails();
    md.VideoMetaData = api::VideoMetaData{v.druationinseconds(), v.fps(), v.bitrate()};
  }
  if (m.has_photodetails()) {
    const auto& p = m.photodetails();
    // The message field is wider than the record's: 70000 becomes 4464, its low 16 bits.
    md.PhotoMetaData = api::PhotoMetaData{static_cast<uint16_t>(p.isospeed()), p.exposuretime(), p.focallength(),
                                          p.aperture()};
  }
  md.SearchLabels.reserve(size_t(m.searchlabels_size()));
  for (const auto& label : m.searchlabels()) md.SearchLabels.emplace_back(label.remoteid());
  if (m.has_xxh3hash()) md.XXH3Hash = m.xxh3hash();
  if (m.has_sha1hash()) md.SHA1Hash = std::vector<uint8_t>(m.sha1hash().begin(), m.sha1hash().end());
  md.FaceEmbeddings.reserve(size_t(m.faceembeddings_size()));
  for (const auto& face : m.faceembeddings()) md.FaceEmbeddings.push_back(decodeFace(face));
  // Unlike the file name, a description with invalid bytes gets through the parser, so it is
  // cleaned here as well.
  if (m.has_description()) md.Description = validUTF8(m.description());
  return md;
}

}  // namespace orvanta::api
