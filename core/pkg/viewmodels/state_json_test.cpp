/*
 * Pins down the JSON that MarshalState writes for the view-model protobuf messages, byte for byte,
 * and checks that WriteState puts the same content into a JSON value. Hand-built messages are
 * paired with their exact text, and a second pass walks the schema by reflection, comparing keys
 * and values with what the field numbers predict. Further tests cover integers beyond double
 * precision, refused non-finite doubles and writing into a larger document. Json is the ordered
 * variant of the library, so key order survives parsing and takes part in the comparisons.
 */
#include "viewmodels/state_json.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "utils/error_testing.h"
#include "viewmodels/dtos.pb.h"
#include "viewmodels/schema_testing.h"
#include "viewmodels/viewmodels.pb.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using orvanta::viewmodels::schema_testing::AllSchemaMessages;
using orvanta::viewmodels::schema_testing::FilledMessage;
using orvanta::viewmodels::schema_testing::MakeMessage;
using orvanta::viewmodels::MarshalState;
using orvanta::viewmodels::WriteState;
using Json = nlohmann::ordered_json;

// build is a plain function pointer, so the lambdas in the table must not capture anything. The
// test calls it once per case and owns the message it gets back.
struct Case {
  const char* name;
  std::unique_ptr<Message> (*build)();
  const char* json;
};

// The expected texts are compared as strings, so key order and spacing count as well as values.
// Plain fields that hold zero, false or an empty text leave no key.
const Case kCases[] = {
    {"all-zero sync state", [] { return MakeMessage<dto::SyncStateSnapshot>([](auto&) {}); }, "{}"},
    {"sync state in phase remote with a last error",
     [] {
       // The setters run in a different order from the keys in the expected text: last_error is
       // set first and written last. Keys keep the spelling of the schema, so remoteSyncInProgress
       // and last_error stand side by side.
       return MakeMessage<dto::SyncStateSnapshot>([](auto& m) {
         m.set_last_error("Error during sync: timeout");
         m.set_remotesyncinprogress(true);
         m.set_icon(dto::SYNC_ICON_WAITING);
         m.set_message("Syncing with the cloud");
       });
     },
     R"({"message":"Syncing with the cloud","icon":2,"remoteSyncInProgress":true,)"
     R"("last_error":"Error during sync: timeout"})"},
    {"finished sync state",
     [] { return MakeMessage<dto::SyncStateSnapshot>([](auto& m) { m.set_icon(dto::SYNC_ICON_FINISHED); }); },
     R"({"icon":1})"},
    {"login form keeps camelCase keys and leaves out the production environment",
     [] {
       return MakeMessage<::LoginState>([](auto& m) {
         m.set_email("a@b.example");
         m.set_password("pw");
         m.set_twofactorcode("123456");
         // This value is set, yet the expected text has no currentEnvironment key; the test
         // environment in the next case is written as 1.
         m.set_currentenvironment(::ENVIRONMENT_PROD);
         m.set_show2fa(true);
         m.set_loginbuttonenabled(true);
         m.set_registerlink("https://example.com/register");
       });
     },
     R"({"email":"a@b.example","password":"pw","twoFactorCode":"123456","show2FA":true,)"
     R"("loginButtonEnabled":true,"registerLink":"https://example.com/register"})"},
    {"login form in the test environment",
     [] {
       return MakeMessage<::LoginState>([](auto& m) {
         m.set_currentenvironment(::ENVIRONMENT_TEST);
         m.set_isloginloading(true);
         m.set_errormessage("login.invalid_credentials");
       });
     },
     R"({"currentEnvironment":1,"isLoginLoading":true,"errorMessage":"login.invalid_credentials"})"},
    {"onboarding with stages",
     [] {
       return MakeMessage<::OnboardingState>([](auto& m) {
         auto* media = m.add_stages();
         media->set_id("media");
         media->set_label("Media");
         media->set_status(::INITIAL_SYNC_STAGE_STATUS_IN_PROGRESS);
         media->set_count_label("1,204 media");
         auto* search = m.add_stages();
         search->set_id("search");
         search->set_label("Search");
         // Set explicitly, but the second stage has no status key in the expected text, while the
         // first stage's status is written as 1.
         search->set_status(::INITIAL_SYNC_STAGE_STATUS_PENDING);
         m.set_onboarding_phase(::ONBOARDING_PHASE_SYNCING);
         m.set_permission_status(::PERMISSION_STATUS_GRANTED_FULL);
       });
     },
     R"({"stages":[{"id":"media","label":"Media","status":1,"count_label":"1,204 media"},)"
     R"({"id":"search","label":"Search"}],"onboarding_phase":3,"permission_status":1})"},
    {"an empty element of a list is still an element",
     [] {
       return MakeMessage<::OnboardingState>([](auto& m) {
         // Leaving this element out would move the one with status 2 from index 1 to index 0, so
         // it has to appear as {}.
         m.add_stages();
         m.add_stages()->set_status(::INITIAL_SYNC_STAGE_STATUS_DONE);
       });
     },
     R"({"stages":[{},{"status":2}]})"},
    {"texts are escaped and non-ASCII stays as it is",
     [] {
       return MakeMessage<dto::SyncStateSnapshot>(
           [](auto& m) { m.set_message("a\"b\\c\n\t\x01 \xc3\xa9 \xe2\x9c\x93 </x>"); });
     },
     "{\"message\":\"a\\\"b\\\\c\\n\\t\\u0001 \xc3\xa9 \xe2\x9c\x93 </x>\"}"},
    {"invalid UTF-8 becomes U+FFFD per run of bad bytes",
     [] {
       return MakeMessage<::LoginState>([](auto& m) {
         // The literal is split because a hex escape takes in all hex digits that follow, and b is
         // one. The two bad bytes after a give a single U+FFFD; the lone lead byte after b gives
         // another.
         m.set_email(
             "a\xff\xfe"
             "b\xc3");
       });
     },
     "{\"email\":\"a\xef\xbf\xbd"
     "b\xef\xbf\xbd\"}"},
    {"64-bit numbers are exact plain numbers, negative enums are numbers",
     [] {
       return MakeMessage<::UploadItem>([](auto& m) {
         // This is 2^53 + 1, which a double cannot hold; a detour through double would print
         // 9007199254740992.
         m.set_id(9007199254740993);
         m.set_state(::UPLOAD_ITEM_STATE_FAILED);
         m.set_size(std::numeric_limits<int64_t>::max());
         m.set_finished_at(std::numeric_limits<int64_t>::min());
       });
     },
     R"({"id":9007199254740993,"state":-10,"size":9223372036854775807,"finished_at":-9223372036854775808})"},
    {"enum number outside the declared values",
     [] { return MakeMessage<dto::SyncStateSnapshot>([](auto& m) { m.set_icon(static_cast<dto::SyncIcon>(7)); }); },
     R"({"icon":7})"},
    {"closed viewer inside a grid is an empty object",
     [] { return MakeMessage<::GridViewSnapshot>([](auto& m) { m.mutable_viewer(); }); }, R"({"viewer":{}})"},
    {"present navigation command with zero fields",
     [] { return MakeMessage<::AppState>([](auto& m) { m.mutable_pendingnavigation(); }); }, R"({"pendingNavigation":{}})"},
    {"navigation state",
     [] {
       return MakeMessage<::AppState>([](auto& m) {
         m.set_initialroute("/login");
         auto* nav = m.mutable_pendingnavigation();
         nav->set_route("/onboarding");
         nav->set_reset_back_stack(true);
         nav->set_seq(3);
       });
     },
     R"({"initialRoute":"/login","pendingNavigation":{"route":"/onboarding","reset_back_stack":true,"seq":3}})"},
    {"viewer keys follow declaration order, not numbers",
     [] {
       return MakeMessage<::ViewerState>([](auto& m) {
         // Set first but expected last, while currentPage is set last and expected first, so
         // neither the order of the calls nor that of the field numbers decides the output.
         m.set_currentpageindex(1);
         m.add_pageitems()->set_mediaid(5);
         m.add_pageitems()->set_loading(true);
         m.set_uploadedbyname("Ann");
         m.set_pendingshare(1);
         m.mutable_currentpage()->set_mediaid(5);
       });
     },
     R"({"currentPage":{"mediaId":5},"pendingShare":1,"uploadedByName":"Ann",)"
     R"("pageItems":[{"mediaId":5},{"loading":true}],"currentPageIndex":1})"},
    {"set one-of member of value 0 is written",
     [] { return MakeMessage<::AppEvent>([](auto& m) { m.set_applifecycle(::APP_SUSPENDED); }); }, R"({"appLifecycle":0})"},
    {"trash action as one-of member",
     [] { return MakeMessage<::GridViewEvent>([](auto& m) { m.set_performaction(::TRASH); }); }, R"({"performAction":0})"},
    {"unset one-of", [] { return MakeMessage<::AppEvent>([](auto&) {}); }, "{}"},
    {"bytes are padded standard Base64",
     [] {
       return MakeMessage<::ShareBottomSheetState>([](auto& m) {
         // The length is passed explicitly. The bits 11111011 11111111 split into 62, 63 and 60,
         // which gives "+/8" and one padding sign; the first two characters differ in the URL-safe
         // alphabet.
         m.set_qr_code(std::string("\xfb\xff", 2));
         m.set_native_share_prepared_count(-1);
       });
     },
     R"({"qr_code":"+/8=","native_share_prepared_count":-1})"},
    {"lists of scalars keep zero elements",
     [] {
       return MakeMessage<::AlbumFolderItem>([](auto& m) {
         // Zero, an empty text and false are dropped as plain fields but kept as list elements,
         // since removing them would change the length and positions of the list.
         m.add_cover_media_ids(0);
         m.add_cover_media_ids(-4);
         m.add_cover_urls("");
         m.add_cover_media_blur(false);
         m.add_cover_media_blur(true);
       });
     },
     R"({"cover_media_ids":[0,-4],"cover_urls":[""],"cover_media_blur":[false,true]})"},
    {"doubles in shortest form, integral ones without a fraction",
     [] {
       return MakeMessage<::ViewerMetaData>([](auto& m) {
         m.set_hasgps(true);
         m.set_gpslatitude(52.520008);
         // Expected as 13 and not 13.0. It reads back as an integer and is dumped as 13 again,
         // which the round trip in the test below relies on.
         m.set_gpslongitude(13);
       });
     },
     R"({"hasGps":true,"gpsLatitude":52.520008,"gpsLongitude":13})"},
    {"settings with a nested switch and a reserved number",
     [] {
       return MakeMessage<::SettingsState>([](auto& m) {
         // An explicit zero leaves no key, just like a field that was not touched. The false
         // switch and the zero count below vanish in the same way, while the objects around them
         // stay.
         m.set_storage_usage_percent(0);
         m.set_notificationtimeonthisday("09:00");
         auto* b = m.mutable_backupnotifications();
         b->set_id("notification.backup");
         b->set_value(false);
         auto* c = m.add_media_counts();
         c->set_media_type("Photos");
         c->set_count(0);
       });
     },
     R"({"media_counts":[{"media_type":"Photos"}],"notificationTimeOnThisDay":"09:00",)"
     R"("backupNotifications":{"id":"notification.backup"}})"},
};

// Takes each case through both entry points: the text must match exactly, survive a parse and
// dump, and equal the value that WriteState fills in.
TEST(StateJSONTest, WritesTheFieldsAsDeclared) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = c.build();
    auto text = MarshalState(*m);
    ASSERT_OK(text);
    EXPECT_EQ(*text, c.json);
    // Valid JSON that reads back to the same text.
    Json parsed = Json::parse(*text);
    // Holds because the ordered variant keeps the keys as read; the library's default object type
    // would sort them.
    EXPECT_EQ(parsed.dump(), *text);

    Json value;
    ASSERT_OK(WriteState(*m, value));
    EXPECT_EQ(value, parsed);
  }
}

// Reads the numbers back as int64_t, so a value rounded on the way out or in would differ. (1 <<
// 53) + 1 is the first positive integer a double cannot represent.
TEST(StateJSONTest, LargeIntegersReadBackExactly) {
  ::UploadItem item;
  item.set_id((int64_t{1} << 53) + 1);
  item.set_total_bytes(std::numeric_limits<int64_t>::max());
  auto text = MarshalState(item);
  ASSERT_OK(text);
  Json parsed = Json::parse(*text);
  EXPECT_EQ(parsed["id"].get<int64_t>(), (int64_t{1} << 53) + 1);
  EXPECT_EQ(parsed["total_bytes"].get<int64_t>(), std::numeric_limits<int64_t>::max());
}

// Needs no expected texts: the filling helper derives values from field numbers, and the test
// computes the same values again. For field number 7 that means 1007 for an int32, 2^53 + 7 for an
// int64, 7.5 for a double and "v7" for a string. A value written under another field's name
// therefore shows up in most types.
TEST(StateJSONTest, EveryFieldOfEveryMessageIsWrittenUnderItsName) {
  for (const auto* d : AllSchemaMessages()) {
    SCOPED_TRACE(d->full_name());
    auto m = FilledMessage(d);
    auto text = MarshalState(*m);
    ASSERT_OK(text);
    Json parsed = Json::parse(*text);
    ASSERT_TRUE(parsed.is_object());

    std::vector<std::string> want, got;
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      // Of a one-of only the last member is set.
      if (const auto* o = f->containing_oneof(); o && o->field(o->field_count() - 1) != f) continue;
      want.push_back(f->name());
      // On a non-const Json, operator[] adds a null for a key that is missing. A field that was
      // not written is therefore caught by the value checks below.
      const Json& v = parsed[f->name()];
      const Json& one = f->is_repeated() ? v.at(0) : v;
      if (f->is_repeated()) {
        EXPECT_EQ(v.size(), 2u) << f->name();
      }
      const int n = f->number();
      // Strings and bytes share one C++ type, so the string case tells them apart by the declared
      // type.
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          EXPECT_EQ(one, n + 1000) << f->name();
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          EXPECT_EQ(one.get<int64_t>(), (int64_t{1} << 53) + n) << f->name();
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          EXPECT_EQ(one, true) << f->name();
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
          // Exact comparison is fine here, as a small integer plus one half has an exact binary
          // form.
          EXPECT_EQ(one.get<double>(), 0.5 + n) << f->name();
          break;
        case FieldDescriptor::CPPTYPE_ENUM:
          EXPECT_EQ(one, f->enum_type()->value(f->enum_type()->value_count() - 1)->number()) << f->name();
          break;
        case FieldDescriptor::CPPTYPE_STRING:
          EXPECT_EQ(one, f->type() == FieldDescriptor::TYPE_BYTES ? "+/8A" : "v" + std::to_string(n)) << f->name();
          break;
        case FieldDescriptor::CPPTYPE_MESSAGE:
          // Looks no deeper than this: the nested object must contain something, but its keys are
          // not compared here.
          EXPECT_TRUE(one.is_object()) << f->name();
          EXPECT_FALSE(one.empty()) << f->name();
          break;
        default:
          // A schema field of another type, such as float or an unsigned integer, fails here until
          // it gets a case of its own.
          ADD_FAILURE() << "type not in the schema: " << f->name();
      }
    }
    for (const auto& [key, value] : parsed.items()) got.push_back(key);
    // Comparing the lists in sequence catches extra keys and a wrong order as well as wrong names.
    EXPECT_EQ(got, want);
  }
}

// JSON has no notation for NaN or the infinities, so both entry points must report an error
// instead of writing something.
TEST(StateJSONTest, NonFiniteNumbersAreRefused) {
  struct NonFinite {
    double value;
    const char* text;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ::GridViewSnapshot grid;  // nested two levels down
    grid.set_columncount(4);
    grid.mutable_viewer()->mutable_metadata()->set_gpslongitude(c.value);
    auto text = MarshalState(grid);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().Text(), c.text);

    // The target starts with content so that the last check can show that a failed write leaves it
    // as it was.
    Json kept = {{"kept", true}};
    auto err = WriteState(grid, kept);
    ASSERT_TRUE(err);
    EXPECT_EQ(kept.dump(), R"({"kept":true})");
  }
}

TEST(StateJSONTest, EmbedsInALargerDocument) {
  dto::SyncStateSnapshot state;
  state.set_icon(dto::SYNC_ICON_IN_PROGRESS);
  Json event = Json::object();
  event["name"] = "sync_viewmodel_changed";
  // event["data"] creates a null member in place, and WriteState turns that into the object. The
  // key is created after name, hence its position in the text.
  ASSERT_OK(WriteState(state, event["data"]));
  EXPECT_EQ(event.dump(), R"({"name":"sync_viewmodel_changed","data":{"icon":3}})");
}

}  // namespace
