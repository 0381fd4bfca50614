/*
 * Pins the protobuf schema that the view models share with their hosts, so that a change in a
 * .proto file which alters names, numbers or encoding fails here. The first tests read the
 * generated descriptors: files, counts, field rules and enum values. The later ones compare exact
 * wire bytes, then decode and encode again to check presence, unknown values and full round trips.
 * Helpers supply the message list and filled messages, and convert between bytes and spaced hex
 * text.
 */
#include <cctype>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "viewmodels/dto/local_media.pb.h"
#include "viewmodels/dtos.pb.h"
#include "viewmodels/viewmodels.pb.h"
#include "viewmodels/schema_testing.h"
#include "protobuf/wire_testing.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;
using orvanta::viewmodels::schema_testing::AllSchemaMessages;
using orvanta::viewmodels::schema_testing::FilledMessage;
using orvanta::viewmodels::schema_testing::MakeMessage;
using orvanta::wire_testing::Hex;
using orvanta::wire_testing::Unhex;

// Builds the JSON name protobuf derives by default: an underscore is dropped and the next
// character raised, so "last_error" becomes "lastError". Other capitals are kept, so
// "remoteSyncInProgress" passes through unchanged.
std::string lowerCamel(const std::string& name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
    } else {
      // The cast is needed because toupper is undefined for a negative char.
      out += upper ? char(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
  }
  return out;
}

TEST(SchemaTest, EveryFileIsRegisteredWithItsMessagesEnumsAndOptions) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  // The lookup returns null for a file that is not linked into the binary, hence the ASSERTs
  // before the pointers are used.
  const FileDescriptor* vm = pool->FindFileByName("viewmodels/viewmodels.proto");
  const FileDescriptor* dto = pool->FindFileByName("viewmodels/dtos.proto");
  const FileDescriptor* shared = pool->FindFileByName("viewmodels/dto/local_media.proto");
  ASSERT_NE(vm, nullptr);
  ASSERT_NE(dto, nullptr);
  ASSERT_NE(shared, nullptr);

  // With no package, the generated types sit in the global namespace, which is why they are
  // written with a leading :: here.
  EXPECT_EQ(vm->package(), "");
  // The counts are exact, so a new message or enum has to be entered here. These 68 messages and
  // the 2 in dtos.proto make up the 70 expected by the next test.
  EXPECT_EQ(vm->message_type_count(), 68);
  EXPECT_EQ(vm->enum_type_count(), 20);
  EXPECT_EQ(vm->options().java_package(), "viewmodels");
  EXPECT_EQ(::AppState::descriptor()->full_name(), "AppState");

  EXPECT_EQ(dto->package(), "dto");
  EXPECT_EQ(dto->message_type_count(), 2);
  EXPECT_EQ(dto->enum_type_count(), 1);
  EXPECT_EQ(dto->options().java_package(), "Dtos");
  EXPECT_EQ(dto::SyncStateSnapshot::descriptor()->full_name(), "dto.SyncStateSnapshot");
  EXPECT_EQ(dto::SheetCommand::descriptor()->full_name(), "dto.SheetCommand");
  EXPECT_EQ(dto::SyncIcon_descriptor()->full_name(), "dto.SyncIcon");

  // The enum the platform shares: same package and options, a file of its own.
  EXPECT_EQ(shared->package(), "dto");
  EXPECT_EQ(shared->message_type_count(), 0);
  EXPECT_EQ(shared->enum_type_count(), 1);
  EXPECT_EQ(shared->options().java_package(), "Dtos");
  EXPECT_EQ(dto::LocalMediaAccessPermission_descriptor()->full_name(), "dto.LocalMediaAccessPermission");
  EXPECT_EQ(dto::LocalMediaAccessPermission_descriptor()->file(), shared);
  EXPECT_EQ(dto::LocalMediaAccessPermission_Name(dto::LIMITED), "LIMITED");
  EXPECT_EQ(int(dto::LIMITED), 1);
  EXPECT_EQ(int(dto::FULL), 2);

  for (const FileDescriptor* f : {vm, dto, shared}) {
    SCOPED_TRACE(f->name());
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
    // With no imports, no file can use a type declared in another.
    EXPECT_EQ(f->dependency_count(), 0);
    EXPECT_EQ(f->extension_count(), 0);
    EXPECT_EQ(f->service_count(), 0);
  }
}

TEST(SchemaTest, FieldsFollowTheSchemaRules) {
  // Every message is top-level; no field declares a JSON name of its own; fields are declared in
  // ascending number order except in ViewerState; only SettingsState reserves a number.
  int messages = 0;
  for (const Descriptor* d : AllSchemaMessages()) {
    SCOPED_TRACE(d->full_name());
    ++messages;
    // This also rules out map fields, whose entry types are nested messages. Map order could
    // otherwise make the byte comparisons of the round-trip test unstable.
    EXPECT_EQ(d->nested_type_count(), 0);
    EXPECT_EQ(d->enum_type_count(), 0);
    EXPECT_EQ(d->extension_range_count(), 0);
    // Real one-ofs leave out the synthetic ones protobuf creates for fields marked optional.
    EXPECT_LE(d->real_oneof_decl_count(), 1);
    if (d->real_oneof_decl_count() == 1) {
      EXPECT_EQ(d->oneof_decl(0)->name(), "payload");
    }
    std::vector<int> numbers;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      SCOPED_TRACE(f->name());
      numbers.push_back(f->number());
      EXPECT_FALSE(f->has_json_name());
      EXPECT_EQ(f->json_name(), lowerCamel(f->name()));
      // Without the optional keyword, a scalar outside a one-of cannot tell "set to zero" from
      // "not set". The wire cases below rely on this.
      EXPECT_FALSE(f->has_optional_keyword());
      // Strings and messages cannot be packed, so the check is limited to packable types.
      if (f->is_repeated() && f->is_packable()) {
        EXPECT_TRUE(f->is_packed());
      }
    }
    if (d == ::ViewerState::descriptor()) {
      // The declared order is compared in full, so moving a field is noticed as well as
      // renumbering one.
      EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 5, 6, 14, 15, 16, 19, 20, 17, 18}));
    } else {
      EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    }
    const bool settings = d == ::SettingsState::descriptor();
    EXPECT_EQ(d->reserved_range_count(), settings ? 1 : 0);
    EXPECT_EQ(d->reserved_name_count(), 0);
  }
  // Guards the loop itself: a message absent from the list would otherwise skip the checks
  // unnoticed.
  EXPECT_EQ(messages, 70);
  // The reservation makes the protobuf compiler refuse a new field with number 1, so data still
  // carrying it cannot be read as something else.
  EXPECT_TRUE(::SettingsState::descriptor()->IsReservedNumber(1));
  EXPECT_FALSE(::SettingsState::descriptor()->IsReservedNumber(2));
  EXPECT_EQ(::SettingsState::descriptor()->FindFieldByNumber(1), nullptr);
}

TEST(SchemaTest, MixedCaseNamesAndEnumValuesAreAsDeclared) {
  const Descriptor* sync = dto::SyncStateSnapshot::descriptor();
  // field(i) counts declarations from 0, so it is not the field number: field(3) is the fourth
  // field and has number 4.
  EXPECT_EQ(sync->field(2)->name(), "remoteSyncInProgress");
  EXPECT_EQ(sync->field(3)->name(), "last_error");
  EXPECT_EQ(sync->field(3)->number(), 4);
  EXPECT_EQ(sync->field(3)->json_name(), "lastError");
  EXPECT_EQ(::LoginState::descriptor()->FindFieldByNumber(8)->name(), "show2FA");
  EXPECT_EQ(::LoginState::descriptor()->FindFieldByNumber(13), nullptr);
  EXPECT_EQ(::OnboardingState::descriptor()->FindFieldByName("onboarding_phase")->number(), 20);
  EXPECT_EQ(::OnboardingStage::descriptor()->FindFieldByName("count_label")->number(), 5);
  // item_count sits beside the one-of and can accompany any event, while refreshQuery is one of
  // its members.
  EXPECT_EQ(::WidgetEvent::descriptor()->FindFieldByName("item_count")->containing_oneof(), nullptr);
  EXPECT_NE(::WidgetEvent::descriptor()->FindFieldByName("refreshQuery")->containing_oneof(), nullptr);

  // Value 0 is a real value in these enums, not a marker.
  EXPECT_EQ(::AppLifecycle_Name(::APP_SUSPENDED), "APP_SUSPENDED");
  EXPECT_EQ(int(::APP_SUSPENDED), 0);
  EXPECT_EQ(int(::TRASH), 0);
  EXPECT_EQ(int(::UPLOADED), 0);
  EXPECT_EQ(int(::ENVIRONMENT_PROD), 0);
  EXPECT_EQ(int(dto::NONE), 0);
  // The declaration order of UploadItemState is not number order.
  const auto* state = ::UploadItemState_descriptor();
  // Walks the values as declared; sorting them first would hide a change of order.
  std::vector<int> values;
  for (int i = 0; i < state->value_count(); ++i) values.push_back(state->value(i)->number());
  EXPECT_EQ(values, (std::vector<int>{0, -10, -5, -4, -3, -2, 1}));
  ::UploadItemState parsed;
  ASSERT_TRUE(::UploadItemState_Parse("UPLOAD_ITEM_STATE_FAILED", &parsed));
  EXPECT_EQ(int(parsed), -10);
}

// build is a plain function pointer, so the lambdas in the table must not capture anything.
struct WireCase {
  const char* name;
  std::unique_ptr<Message> (*build)();
  const char* bytes;
};

TEST(SchemaTest, EncodesPresenceAndNegativeNumbersExactly) {
  // Each field starts with a tag, number * 8 + wire type: field 2 as a varint gives 10, field 16
  // with a length gives 130, written as "82 01". A set one-of member is written even at value 0,
  // which is how a suspension differs from an empty event. A negative enum is extended to 64 bits,
  // so -10 takes ten bytes after its tag.
  const WireCase cases[] = {
      {"all-zero sync state", [] { return MakeMessage<dto::SyncStateSnapshot>([](auto&) {}); }, ""},
      {"zero fields are not written",
       [] {
         // Setting a plain proto3 field to its default leaves no trace, so this message encodes
         // like an untouched one.
         return MakeMessage<::LoginState>([](auto& m) {
           m.set_currentenvironment(::ENVIRONMENT_PROD);
           m.set_show2fa(false);
           m.set_email("");
         });
       },
       ""},
      {"suspension is a set one-of member of value 0",
       [] { return MakeMessage<::AppEvent>([](auto& m) { m.set_applifecycle(::APP_SUSPENDED); }); }, "10 00"},
      {"trash is a set one-of member of value 0",
       [] { return MakeMessage<::GridViewEvent>([](auto& m) { m.set_performaction(::TRASH); }); }, "20 00"},
      {"empty route as one-of member", [] { return MakeMessage<::AppEvent>([](auto& m) { m.set_navigationroute(""); }); },
       "0a 00"},
      {"failed upload is the ten-byte varint of -10",
       [] { return MakeMessage<::UploadItem>([](auto& m) { m.set_state(::UPLOAD_ITEM_STATE_FAILED); }); },
       "18 f6 ff ff ff ff ff ff ff ff 01"},
      {"closed viewer encodes to nothing", [] { return MakeMessage<::ViewerState>([](auto&) {}); }, ""},
      {"closed viewer inside a grid is an empty message",
       [] { return MakeMessage<::GridViewSnapshot>([](auto& m) { m.mutable_viewer(); }); }, "82 01 00"},
      {"widget query outside and inside the one-of",
       [] {
         // Both values are defaults, but just the one-of member is written: "0a 00" is
         // refreshQuery with length 0, and item_count vanishes.
         return MakeMessage<::WidgetEvent>([](auto& m) {
           m.set_refreshquery("");
           m.set_item_count(0);
         });
       },
       "0a 00"},
      {"packed ids",
       [] {
         // One tag and a length of 3 cover both ids: 1 takes one byte, and 300 takes two, ac 02,
         // as 44 + 2 * 128.
         return MakeMessage<::SearchCategoryDetailState>([](auto& m) {
           m.add_selected_ids(1);
           m.add_selected_ids(300);
         });
       },
       "2a 03 01 ac 02"},
      {"packed enums with zero",
       [] {
         // Inside a repeated field a zero is an element like any other, so TRASH is kept as 00.
         return MakeMessage<::GridViewSnapshot>([](auto& m) {
           m.add_availableactions(::TRASH);
           m.add_availableactions(::DELETE_FOREVER);
         });
       },
       "22 02 00 0b"},
      {"seq of a navigation command",
       [] {
         return MakeMessage<::NavigationCommand>([](auto& m) {
           m.set_route("/album");
           m.set_reset_back_stack(true);
           m.set_seq(1);
         });
       },
       "0a 06 2f 61 6c 62 75 6d 18 01 20 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = c.build();
    const std::string wire = m->SerializeAsString();
    EXPECT_EQ(Hex(wire), c.bytes);
    // New() makes an empty message of the same concrete type, so the loop needs no type names; the
    // unique_ptr takes ownership.
    std::unique_ptr<Message> back(m->New());
    ASSERT_TRUE(back->ParseFromString(wire));
    EXPECT_TRUE(MessageDifferencer::Equals(*m, *back));
  }
}

TEST(SchemaTest, DecodingKeepsPresenceOfOneOfMembers) {
  ::AppEvent suspended;
  ASSERT_TRUE(suspended.ParseFromString(Unhex("10 00")));
  EXPECT_EQ(suspended.payload_case(), ::AppEvent::kAppLifecycle);
  EXPECT_EQ(suspended.applifecycle(), ::APP_SUSPENDED);

  ::AppEvent none;
  // Empty input is a valid message with nothing set, so parsing succeeds.
  ASSERT_TRUE(none.ParseFromString(""));
  EXPECT_EQ(none.payload_case(), ::AppEvent::PAYLOAD_NOT_SET);
  // The getter alone cannot tell an absent event from a suspension; callers have to look at
  // payload_case() first.
  EXPECT_EQ(none.applifecycle(), ::APP_SUSPENDED);  // the zero value, though not set
  EXPECT_EQ(none.onintent().name(), "");            // an absent message reads as empty

  ::GridViewEvent trash;
  ASSERT_TRUE(trash.ParseFromString(Unhex("20 00")));
  EXPECT_EQ(trash.payload_case(), ::GridViewEvent::kPerformAction);
  EXPECT_EQ(trash.performaction(), ::TRASH);

  ::GridViewSnapshot grid;
  ASSERT_TRUE(grid.ParseFromString(Unhex("82 01 00")));
  EXPECT_TRUE(grid.has_viewer());
  EXPECT_FALSE(grid.viewer().has_currentpage());

  // The last member on the wire wins.
  ::LoginEvent login;
  // Two members of the same one-of follow each other: an empty field 1, then field 2 holding the
  // button "login". Reading the second clears the first.
  ASSERT_TRUE(login.ParseFromString(Unhex("0a 00 12 07 0a 05 6c 6f 67 69 6e")));
  EXPECT_EQ(login.payload_case(), ::LoginEvent::kButtonPressed);
  EXPECT_EQ(login.buttonpressed().button(), "login");
}

TEST(SchemaTest, UnknownEnumNumbersAndFieldsSurviveDecodeAndEncode) {
  struct Case {
    const char* name;
    std::unique_ptr<Message> (*blank)();
    const char* bytes;
  } cases[] = {
      {"upload state 7", [] { return std::unique_ptr<Message>(new ::UploadItem); }, "18 07"},
      {"upload state -1", [] { return std::unique_ptr<Message>(new ::UploadItem); },
       "18 ff ff ff ff ff ff ff ff ff 01"},
      {"network one-of member 9", [] { return std::unique_ptr<Message>(new ::AppEvent); }, "18 09"},
      {"sync icon 42", [] { return std::unique_ptr<Message>(new dto::SyncStateSnapshot); }, "10 2a"},
      {"packed album actions with 77", [] { return std::unique_ptr<Message>(new ::AlbumItem); }, "22 03 01 4d 07"},
      {"reserved settings number", [] { return std::unique_ptr<Message>(new ::SettingsState); }, "0a 03 61 62 63"},
      {"unknown field in an event", [] { return std::unique_ptr<Message>(new ::SearchBarEvent); }, "f8 06 05"},
  };
  // The bytes can be compared exactly because each input holds a single field. Unknown fields are
  // written after the known ones, so a mixed input could come back in another order.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = c.blank();
    ASSERT_TRUE(m->ParseFromString(Unhex(c.bytes)));
    EXPECT_EQ(Hex(m->SerializeAsString()), c.bytes);
  }

  ::UploadItem item;
  ASSERT_TRUE(item.ParseFromString(Unhex("18 07")));
  EXPECT_EQ(int(item.state()), 7);
  ::AppEvent event;
  ASSERT_TRUE(event.ParseFromString(Unhex("18 09")));
  EXPECT_EQ(event.payload_case(), ::AppEvent::kNetworkChanged);
  EXPECT_EQ(int(event.networkchanged()), 9);
  ::AlbumItem album;
  ASSERT_TRUE(album.ParseFromString(Unhex("22 03 01 4d 07")));
  ASSERT_EQ(album.actions_size(), 3);
  // The unknown value keeps its place between the known ones, so positions in the list do not
  // shift.
  EXPECT_EQ(int(album.actions(1)), 77);
}

TEST(SchemaTest, EveryMessageRoundTripsWithEveryFieldSet) {
  for (const Descriptor* d : AllSchemaMessages()) {
    SCOPED_TRACE(d->full_name());
    // A one-of holds a single member at a time, so a filled message covers just one of them; the
    // others need cases of their own, as above.
    auto m = FilledMessage(d);
    const std::string wire = m->SerializeAsString();
    EXPECT_FALSE(wire.empty());
    std::unique_ptr<Message> back(m->New());
    ASSERT_TRUE(back->ParseFromString(wire));
    EXPECT_TRUE(MessageDifferencer::Equals(*m, *back));
    // Comparing the bytes as well as the messages shows that encoding the decoded copy is stable.
    EXPECT_EQ(back->SerializeAsString(), wire);
    back->Clear();
    EXPECT_EQ(back->ByteSizeLong(), 0u);
  }
}

}  // namespace
