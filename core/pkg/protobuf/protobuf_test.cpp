/*
 * Pins the generated protobuf classes to a fixed wire format, so that a schema edit which would
 * change stored or exchanged bytes fails here. Two tests hand tables of expected fields to a
 * shared checker that compares them with the generated descriptors. The others encode small
 * messages, compare the bytes as hex text with known answers, and parse bytes back to see that
 * presence and unknown fields survive. The tests share no state and can run in any order.
 */
#include <map>
#include <span>
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "protobuf/sync/metadata.pb.h"
#include "protobuf/sync/searchlabel.pb.h"
#include "protobuf/core/location.pb.h"
#include "protobuf/core/name.pb.h"
#include "protobuf/wire_testing.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using orvanta::wire_testing::Hex;
using orvanta::wire_testing::Unhex;

// How a field is labelled. kSingular and kOptional differ only for non-message fields, where
// kOptional means an explicit zero or empty value is still written. kPacked is a repeated numeric
// field whose values share one tag and length, while kRepeated writes a tag for each element.
enum Presence { kSingular, kOptional, kRepeated, kPacked };
// One expected field. A table needs exactly one row per field of a message it mentions, because
// the rows are also counted.
struct Field {
  const Descriptor* message;
  const char* name;
  int number;
  FieldDescriptor::Type type;
  Presence presence;
};
using FD = FieldDescriptor;

// Every field of the listed messages is in the table, with its number, type and presence.
void expectFields(std::span<const Field> fields) {
  // Rows are tallied by descriptor pointer. A generated message has a single descriptor in the
  // process, so rows that call descriptor() separately still land on the same key.
  std::map<const Descriptor*, int> counts;
  for (const auto& f : fields) {
    // Names the row in failure output, for example "TimeInfo.SecondsUTCOffset", since the checks
    // below share the same source lines for every row.
    SCOPED_TRACE(f.message->name() + "." + f.name);
    counts[f.message]++;
    const FieldDescriptor* d = f.message->FindFieldByName(f.name);
    // Stops before the null pointer is used. The assertion returns from this function only, so
    // later rows and the count check are skipped while the calling test carries on.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->number(), f.number);
    EXPECT_EQ(d->type(), f.type);
    // The default JSON name drops underscores and capitalises the letter after each, so equality
    // holds for the camel-case names in the tables unless the schema sets another JSON name.
    EXPECT_EQ(d->json_name(), f.name);
    EXPECT_EQ(d->is_repeated(), f.presence == kRepeated || f.presence == kPacked);
    EXPECT_EQ(d->is_packed(), f.presence == kPacked);
    // Repeated fields have no presence. A singular message field always has it, even without the
    // optional keyword, which is why timeInfo is listed as kSingular and still expected to report
    // presence.
    if (!d->is_repeated()) {
      EXPECT_EQ(d->has_presence(), f.presence == kOptional || f.type == FD::TYPE_MESSAGE);
    }
  }
  // Catches fields added to the schema but not to the table: a message with three fields and two
  // rows fails here, although both rows match. A message with no row at all is not checked.
  for (const auto& [message, n] : counts) EXPECT_EQ(message->field_count(), n) << message->name();
}

// Renumbering or retyping a field would make existing records unreadable or silently misread, so
// names, numbers and types are fixed here as spelled, including "druationInSeconds". New fields
// need a new row.
TEST(MetadataProtoTest, SchemaMatchesTheRecordLayout) {
  const Descriptor* md = protobuf::MediaMetaData::descriptor();
  const Descriptor* face = protobuf::FaceEmbedding::descriptor();
  const Descriptor* label = protobuf::SearchLabelSync::descriptor();
  const Field fields[] = {
      {md, "type", 1, FD::TYPE_ENUM, kSingular},
      {md, "fileName", 2, FD::TYPE_STRING, kSingular},
      {md, "sizeInBytes", 3, FD::TYPE_UINT32, kSingular},
      {md, "width", 5, FD::TYPE_INT32, kSingular},
      {md, "height", 6, FD::TYPE_INT32, kSingular},
      {md, "timeInfo", 7, FD::TYPE_MESSAGE, kSingular},
      {md, "deviceInfo", 8, FD::TYPE_MESSAGE, kOptional},
      {md, "gps", 9, FD::TYPE_MESSAGE, kOptional},
      {md, "videoDetails", 10, FD::TYPE_MESSAGE, kOptional},
      {md, "photoDetails", 11, FD::TYPE_MESSAGE, kOptional},
      {md, "searchLabels", 13, FD::TYPE_MESSAGE, kRepeated},
      {md, "xxh3Hash", 14, FD::TYPE_UINT64, kOptional},
      {md, "sha1Hash", 15, FD::TYPE_BYTES, kOptional},
      {md, "faceEmbeddings", 16, FD::TYPE_MESSAGE, kRepeated},
      {md, "description", 17, FD::TYPE_BYTES, kOptional},
      {protobuf::SearchLabel::descriptor(), "remoteID", 1, FD::TYPE_INT64, kSingular},
      {protobuf::TimeInfo::descriptor(), "SecondsSinceEpochUTC", 1, FD::TYPE_UINT64, kSingular},
      {protobuf::TimeInfo::descriptor(), "SecondsUTCOffset", 2, FD::TYPE_INT32, kSingular},
      {protobuf::DeviceInfo::descriptor(), "maker", 1, FD::TYPE_STRING, kSingular},
      {protobuf::DeviceInfo::descriptor(), "model", 2, FD::TYPE_STRING, kSingular},
      {protobuf::GpsCoordinates::descriptor(), "lat", 1, FD::TYPE_FLOAT, kSingular},
      {protobuf::GpsCoordinates::descriptor(), "long", 2, FD::TYPE_FLOAT, kSingular},
      {protobuf::VideoDetails::descriptor(), "druationInSeconds", 1, FD::TYPE_FLOAT, kSingular},
      {protobuf::VideoDetails::descriptor(), "fps", 2, FD::TYPE_FLOAT, kSingular},
      {protobuf::VideoDetails::descriptor(), "bitrate", 3, FD::TYPE_UINT64, kSingular},
      {protobuf::PhotoDetails::descriptor(), "IsoSpeed", 1, FD::TYPE_UINT32, kSingular},
      {protobuf::PhotoDetails::descriptor(), "exposureTime", 2, FD::TYPE_FLOAT, kSingular},
      {protobuf::PhotoDetails::descriptor(), "focalLength", 3, FD::TYPE_FLOAT, kSingular},
      {protobuf::PhotoDetails::descriptor(), "aperture", 4, FD::TYPE_FLOAT, kSingular},
      {face, "embedding", 1, FD::TYPE_FLOAT, kPacked},
      {face, "model", 2, FD::TYPE_INT32, kSingular},
      {face, "representationType", 3, FD::TYPE_ENUM, kSingular},
      {face, "topLeftX", 4, FD::TYPE_FLOAT, kSingular},
      {face, "topLeftY", 5, FD::TYPE_FLOAT, kSingular},
      {face, "width", 6, FD::TYPE_FLOAT, kSingular},
      {face, "height", 7, FD::TYPE_FLOAT, kSingular},
      {face, "clusterId", 8, FD::TYPE_INT64, kOptional},
      {face, "syncId", 10, FD::TYPE_INT64, kSingular},
      {face, "excludedClusterIds", 11, FD::TYPE_INT64, kPacked},
      {face, "isCorePoint", 12, FD::TYPE_BOOL, kSingular},
      {label, "type", 1, FD::TYPE_INT32, kSingular},
      {label, "value", 2, FD::TYPE_STRING, kSingular},
      {label, "languageId", 3, FD::TYPE_INT32, kSingular},
      {label, "autoCompleteOrder", 4, FD::TYPE_INT32, kSingular},
      {label, "mergedWith", 5, FD::TYPE_INT64, kOptional},
      {label, "visible", 6, FD::TYPE_BOOL, kOptional},
      {label, "thumbnailId", 7, FD::TYPE_INT64, kOptional},
  };
  expectFields(fields);
  EXPECT_EQ(md->file()->name(), "sync/metadata.proto");
  EXPECT_EQ(md->file()->package(), "protobuf");
  EXPECT_EQ(label->file()->name(), "sync/searchlabel.proto");
  // A reserved number makes the schema compiler reject a new field that uses it, so bytes already
  // written under 12 can't be taken for something else.
  EXPECT_TRUE(md->IsReservedNumber(12));
}

// The names are checked as strings as well as the numbers, because code that parses or prints enum
// names depends on the spelling, while the wire carries only the number.
TEST(MetadataProtoTest, EnumsMapNamesAndNumbers) {
  EXPECT_EQ(protobuf::MediaType_Name(protobuf::MEDIA_TYPE_PHOTO), "MEDIA_TYPE_PHOTO");
  EXPECT_EQ(protobuf::MediaType_Name(protobuf::MEDIA_TYPE_VIDEO), "MEDIA_TYPE_VIDEO");
  EXPECT_EQ(protobuf::MediaType_Name(protobuf::MEDIA_TYPE_LIVE_PHOTO), "MEDIA_TYPE_LIVE_PHOTO");
  EXPECT_EQ(int(protobuf::MEDIA_TYPE_LIVE_PHOTO), 2);
  protobuf::RepresentationType r;
  ASSERT_TRUE(protobuf::RepresentationType_Parse("REPRESENTATION_TYPE_1920LE", &r));
  EXPECT_EQ(int(r), 1);
  EXPECT_EQ(protobuf::RepresentationType_Name(protobuf::REPRESENTATION_TYPE_ORIGINAL), "REPRESENTATION_TYPE_ORIGINAL");
}

// Fields with presence are written once set, even to zero or empty, and plain ones only when they
// differ from the default. A message with nothing set therefore encodes to no bytes.
TEST(MetadataProtoTest, PresenceDecidesWhatIsWritten) {
  protobuf::MediaMetaData empty;
  EXPECT_EQ(empty.SerializeAsString(), "");

  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers.
    void (*fill)(protobuf::MediaMetaData&);
    // Each tag is the field number times 8 plus the wire type, as a varint. Field 14 as a varint
    // gives 112, or 70 in hex; field 17 with a length gives 138, which needs two bytes, 8a 01. The
    // photo type is the zero value of a plain field, so nothing is written.
    const char* bytes;
  } cases[] = {
      {"xxh3 zero", [](protobuf::MediaMetaData& m) { m.set_xxh3hash(0); }, "70 00"},
      {"empty sha1", [](protobuf::MediaMetaData& m) { m.set_sha1hash(""); }, "7a 00"},
      {"empty description", [](protobuf::MediaMetaData& m) { m.set_description(""); }, "8a 01 00"},
      {"empty device", [](protobuf::MediaMetaData& m) { m.mutable_deviceinfo(); }, "42 00"},
      {"zero time", [](protobuf::MediaMetaData& m) { m.mutable_timeinfo(); }, "3a 00"},
      {"photo type", [](protobuf::MediaMetaData& m) { m.set_type(protobuf::MEDIA_TYPE_PHOTO); }, ""},
      {"video type", [](protobuf::MediaMetaData& m) { m.set_type(protobuf::MEDIA_TYPE_VIDEO); }, "08 01"},
  };
  for (const auto& c : cases) {
    protobuf::MediaMetaData m;
    c.fill(m);
    const std::string wire = m.SerializeAsString();
    EXPECT_EQ(Hex(wire), c.bytes) << c.name;
    protobuf::MediaMetaData back;
    ASSERT_TRUE(back.ParseFromString(wire)) << c.name;
    // Encoding again shows that presence survived the parse. If a zero hash came back as unset,
    // the second encoding would be empty instead of 70 00.
    EXPECT_EQ(back.SerializeAsString(), wire) << c.name;
  }

  protobuf::MediaMetaData read;
  // Three fields that are present but hold zero or nothing: 14, 15 and 17. The checks below tell
  // these apart from fields that are absent, which read back the same value.
  ASSERT_TRUE(read.ParseFromString(Unhex("70 00 7a 00 8a 01 00")));
  EXPECT_TRUE(read.has_xxh3hash());
  EXPECT_EQ(read.xxh3hash(), 0u);
  EXPECT_TRUE(read.has_sha1hash());
  EXPECT_TRUE(read.has_description());
  EXPECT_FALSE(read.has_deviceinfo());
  EXPECT_FALSE(empty.has_xxh3hash());
  EXPECT_FALSE(empty.has_sha1hash());
  EXPECT_EQ(empty.deviceinfo().maker(), "");  // defaults through an absent message
}

TEST(MetadataProtoTest, FaceVectorsArePackedAndForeignFieldsSurvive) {
  protobuf::FaceEmbedding face;
  face.add_embedding(1.0f);
  face.add_embedding(2.0f);
  face.add_excludedclusterids(3);
  face.add_excludedclusterids(4);
  // Tag 0a and length 8 cover both floats, each four bytes with the low byte first, so 1.0 is 00
  // 00 80 3f. Tag 5a is field 11 with a length, and its two varints take one byte each.
  EXPECT_EQ(Hex(face.SerializeAsString()), "0a 08 00 00 80 3f 00 00 00 40 5a 02 03 04");

  // Field 12 of the record and field 9 of a face come only from foreign writers.
  const std::string foreign = Unhex("08 01 60 05 82 01 02 48 07");
  protobuf::MediaMetaData m;
  // Reads as type 1, then field 12 with value 5, then a two-byte face holding field 9 with value
  // 7.
  ASSERT_TRUE(m.ParseFromString(foreign));
  EXPECT_EQ(m.type(), protobuf::MEDIA_TYPE_VIDEO);
  ASSERT_EQ(m.faceembeddings_size(), 1);
  // Kept as unknown fields and written back after the known ones.
  EXPECT_EQ(Hex(m.SerializeAsString()), "08 01 82 01 02 48 07 60 05");
}

// The field has explicit presence, so a label set to hidden differs from one that never said.
// Without it, false would be dropped as the default and the trailing 30 00 would be missing.
TEST(SearchLabelProtoTest, HiddenPersonKeepsVisibleFalse) {
  protobuf::SearchLabelSync person;
  person.set_type(10);
  person.set_value("Ada");
  person.set_visible(false);
  const std::string wire = person.SerializeAsString();
  EXPECT_EQ(Hex(wire), "08 0a 12 03 41 64 61 30 00");
  protobuf::SearchLabelSync back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_TRUE(back.has_visible());
  EXPECT_FALSE(back.visible());
  EXPECT_FALSE(back.has_mergedwith());

  protobuf::SearchLabelSync unset;
  // Only the type is present here, so has_visible must be false even though visible() would return
  // false in both cases.
  ASSERT_TRUE(unset.ParseFromString(Unhex("08 0a")));
  EXPECT_FALSE(unset.has_visible());
}

// Fixes the layout of both geodata schemas: the field tables first, then message order, the map
// entry, the category numbers and the bytes of a point.
TEST(GeodataProtoTest, SchemaMatchesTheTileAndNameFiles) {
  const Descriptor* tile = protobuf::GeoHashData::descriptor();
  const Descriptor* region = protobuf::RegionShape::descriptor();
  const Descriptor* location = protobuf::Location::descriptor();
  const Descriptor* lv = protobuf::LanguageValues::descriptor();
  const Field fields[] = {
      {tile, "regionShapes", 1, FD::TYPE_MESSAGE, kRepeated},
      {tile, "cities", 2, FD::TYPE_MESSAGE, kRepeated},
      {region, "regionID", 1, FD::TYPE_INT64, kSingular},
      {region, "countryID", 2, FD::TYPE_STRING, kOptional},
      {region, "boundingBox", 3, FD::TYPE_MESSAGE, kSingular},
      {region, "geometry", 4, FD::TYPE_MESSAGE, kRepeated},
      {location, "centerPoint", 1, FD::TYPE_MESSAGE, kSingular},
      {location, "locationId", 2, FD::TYPE_INT64, kSingular},
      {location, "regionId", 3, FD::TYPE_INT64, kSingular},
      {location, "category", 4, FD::TYPE_ENUM, kSingular},
      {protobuf::Rect::descriptor(), "southWest", 1, FD::TYPE_MESSAGE, kSingular},
      {protobuf::Rect::descriptor(), "northEast", 2, FD::TYPE_MESSAGE, kSingular},
      {protobuf::Ring::descriptor(), "points", 1, FD::TYPE_MESSAGE, kRepeated},
      {protobuf::Point::descriptor(), "lat", 1, FD::TYPE_FLOAT, kSingular},
      {protobuf::Point::descriptor(), "long", 2, FD::TYPE_FLOAT, kSingular},
      {protobuf::Polygon::descriptor(), "rings", 1, FD::TYPE_MESSAGE, kRepeated},
      {protobuf::MultiLanguageValues::descriptor(), "values", 1, FD::TYPE_MESSAGE, kRepeated},
      {lv, "values", 1, FD::TYPE_MESSAGE, kRepeated},
      {lv, "language", 2, FD::TYPE_STRING, kOptional},
      {protobuf::LanguageValue::descriptor(), "key", 1, FD::TYPE_INT64, kSingular},
      {protobuf::LanguageValue::descriptor(), "values", 2, FD::TYPE_STRING, kRepeated},
  };
  expectFields(fields);

  // Messages in file order; the map's entry is string key 1 to LanguageValues value 2.
  const auto* file = tile->file();
  EXPECT_EQ(file->name(), "core/location.proto");
  EXPECT_EQ(file->package(), "protobuf");
  std::vector<std::string> order;
  for (int i = 0; i < file->message_type_count(); ++i) order.push_back(file->message_type(i)->name());
  EXPECT_EQ(order, (std::vector<std::string>{"GeoHashData", "RegionShape", "Location", "Rect", "Ring", "Point", "Polygon"}));
  EXPECT_EQ(lv->file()->name(), "core/name.proto");
  // The same vector is reused, so it must be emptied or the names of the first file would stay in
  // front.
  order.clear();
  for (int i = 0; i < lv->file()->message_type_count(); ++i) order.push_back(lv->file()->message_type(i)->name());
  EXPECT_EQ(order, (std::vector<std::string>{"MultiLanguageValues", "LanguageValues", "LanguageValue"}));
  // A map field is encoded as repeated entry messages, which is why its table row says kRepeated
  // and TYPE_MESSAGE. The entry type is nested in its parent and so doesn't appear in the list of
  // top-level messages above.
  const FieldDescriptor* map = protobuf::MultiLanguageValues::descriptor()->FindFieldByName("values");
  ASSERT_TRUE(map->is_map());
  EXPECT_EQ(map->message_type()->map_key()->type(), FD::TYPE_STRING);
  EXPECT_EQ(map->message_type()->map_key()->number(), 1);
  EXPECT_EQ(map->message_type()->map_value()->message_type(), lv);
  EXPECT_EQ(map->message_type()->map_value()->number(), 2);

  EXPECT_EQ(protobuf::LocationCategory_Name(protobuf::CITY), "CITY");
  EXPECT_EQ(int(protobuf::CITY), 0);
  EXPECT_EQ(int(protobuf::CITY_DISTRICT), 1);
  // Points are two fixed32 floats.
  protobuf::Point p;
  p.set_lat(1.0f);
  // The accessor ends in an underscore because long is a C++ keyword; the schema name remains
  // "long".
  p.set_long_(-2.0f);
  // Tags 0d and 15 are fields 1 and 2 with the four-byte wire type 5: 1 times 8 plus 5 is 13, and
  // 2 times 8 plus 5 is 21.
  EXPECT_EQ(Hex(p.SerializeAsString()), "0d 00 00 80 3f 15 00 00 00 c0");
}

}  // namespace
