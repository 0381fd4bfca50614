/*
 * Pins down the schema and the encoded bytes of the protobuf message bridge.LocalMediaItem. One
 * test reads the generated descriptors and compares them with a fixed table; the others encode and
 * decode messages and compare the bytes as hex text. Each test builds its own messages, so they
 * share no state and can run in any order.
 */
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "core/bridge/bridge.pb.h"
#include "protobuf/wire_testing.h"

namespace {

using google::protobuf::FieldDescriptor;
using orvanta::wire_testing::Hex;
using orvanta::wire_testing::Unhex;

// Field numbers and types decide the encoded bytes, and names decide the JSON form, so a change to
// one of them breaks data exchanged with code built from the earlier schema.
TEST(BridgeSchemaTest, NamesNumbersAndTypesAreFixed) {
  const auto* d = bridge::LocalMediaItem::descriptor();
  EXPECT_EQ(d->full_name(), "bridge.LocalMediaItem");
  EXPECT_EQ(d->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  struct Field {
    const char* name;
    int number;
    FieldDescriptor::Type type;
    bool repeated;
  };
  const Field fields[] = {
      {"uri", 1, FieldDescriptor::TYPE_STRING, false},
      {"name", 2, FieldDescriptor::TYPE_STRING, false},
      {"timestamp", 3, FieldDescriptor::TYPE_STRING, false},
      {"collections", 4, FieldDescriptor::TYPE_STRING, true},
      {"type", 5, FieldDescriptor::TYPE_ENUM, false},
      {"hidden", 6, FieldDescriptor::TYPE_BOOL, false},
      {"liked", 7, FieldDescriptor::TYPE_BOOL, false},
  };
  // Catches an added field, which the lookups by name below would not notice.
  ASSERT_EQ(d->field_count(), static_cast<int>(std::size(fields)));
  for (const Field& f : fields) {
    SCOPED_TRACE(f.name);
    const FieldDescriptor* fd = d->FindFieldByName(f.name);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->number(), f.number);
    EXPECT_EQ(fd->type(), f.type);
    EXPECT_EQ(fd->json_name(), f.name);
    EXPECT_EQ(fd->is_repeated(), f.repeated);
    if (!f.repeated) {
      // Fails if a field is marked optional: without presence, a default value and an unset field
      // cannot be told apart.
      EXPECT_FALSE(fd->has_presence());
    }
  }
  const auto* e = bridge::LocalMediaItemType_descriptor();
  EXPECT_EQ(e->full_name(), "bridge.LocalMediaItemType");
  ASSERT_EQ(e->value_count(), 3);
  EXPECT_EQ(e->FindValueByNumber(0)->name(), "LOCAL_MEDIA_ITEM_TYPE_PHOTO");
  EXPECT_EQ(e->FindValueByNumber(1)->name(), "LOCAL_MEDIA_ITEM_TYPE_VIDEO");
  EXPECT_EQ(e->FindValueByNumber(2)->name(), "LOCAL_MEDIA_ITEM_TYPE_MOTION_PHOTO");
}

TEST(BridgeRecordTest, EmptyBytesAreARecordWithEveryDefault) {
  bridge::LocalMediaItem item;
  // Shows that parsing clears the message first; a merge would leave this text in place.
  item.set_uri("left over");
  ASSERT_TRUE(item.ParseFromString(""));
  EXPECT_EQ(item.uri(), "");
  EXPECT_EQ(item.name(), "");
  EXPECT_EQ(item.timestamp(), "");
  EXPECT_EQ(item.collections_size(), 0);
  EXPECT_EQ(item.type(), bridge::LOCAL_MEDIA_ITEM_TYPE_PHOTO);
  EXPECT_FALSE(item.hidden());
  EXPECT_FALSE(item.liked());
  // Defaults are not written.
  EXPECT_EQ(item.SerializeAsString(), "");
}

// The albums go in as "y" then "x", so a sorted result would fail.
TEST(BridgeRecordTest, MotionPhotoWithTwoAlbumsRoundTripsInOrder) {
  bridge::LocalMediaItem item;
  item.set_uri("a");
  item.add_collections("y");
  item.add_collections("x");
  item.set_type(bridge::LOCAL_MEDIA_ITEM_TYPE_MOTION_PHOTO);
  item.set_liked(true);
  const std::string wire = item.SerializeAsString();
  // Each tag is the field number times 8 plus the wire type: 22 is 4 * 8 + 2 (length-delimited)
  // and appears once per album, 28 is 5 * 8 + 0 (varint) followed by 2. Name, timestamp and hidden
  // hold defaults and leave no bytes.
  EXPECT_EQ(Hex(wire), "0a 01 61 22 01 79 22 01 78 28 02 38 01");

  bridge::LocalMediaItem back;
  ASSERT_TRUE(back.ParseFromString(wire));
  EXPECT_EQ(back.uri(), "a");
  ASSERT_EQ(back.collections_size(), 2);
  EXPECT_EQ(back.collections(0), "y");
  EXPECT_EQ(back.collections(1), "x");
  EXPECT_EQ(back.type(), 2);
  EXPECT_FALSE(back.hidden());
  EXPECT_TRUE(back.liked());
}

TEST(BridgeRecordTest, UnknownFieldsAndEnumNumbersSurviveADecode) {
  // uri "r", an undefined field 9 (varint 5), type 7, an undefined field 20 (text "zz"), hidden.
  const std::string wire = Unhex("0a 01 72 48 05 28 07 a2 01 02 7a 7a 30 01");
  bridge::LocalMediaItem item;
  ASSERT_TRUE(item.ParseFromString(wire));
  EXPECT_EQ(item.uri(), "r");
  // Proto3 enums are open, so the undeclared number 7 stays in the field itself and is written
  // back among the known fields as 28 07. Field 20 needs a two-byte tag: 20 * 8 + 2 is 162,
  // encoded as a2 01.
  EXPECT_EQ(item.type(), 7);
  EXPECT_TRUE(item.hidden());
  EXPECT_FALSE(item.liked());
  // Known fields first, in number order; the undefined ones follow as they came.
  EXPECT_EQ(Hex(item.SerializeAsString()), "0a 01 72 28 07 30 01 48 05 a2 01 02 7a 7a");
}

}  // namespace
