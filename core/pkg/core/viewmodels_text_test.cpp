/*
 * Checks the log text of view-model messages by exact comparison, so that a secret showing through
 * or a change of format fails a case. One table pairs message builders with the wanted text and
 * runs them through a shared body, which also checks that the input stays as it was. A second
 * table does the same for plain strings that hold addresses. Separate tests cover a null message
 * and messages built at run time, whose result depends on whether their type has a form of its
 * own.
 */
#include "core/viewmodels_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <google/protobuf/dynamic_message.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "viewmodels/viewmodels.pb.h"

namespace orvanta::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The two constants must differ only in the token value. The cases build a message with the first
// and expect the second, so any other change to the address would fail them.
constexpr char kMediaAddress[] = "http://127.0.0.1:41234/api/v1/media/url?id=77&rep=1920le&token=MEDIASECRET";
constexpr char kMediaAddressShown[] = "http://127.0.0.1:41234/api/v1/media/url?id=77&rep=1920le&token=redacted";

// Holds a builder instead of a message, because test parameters are copied and a unique_ptr cannot
// be. Each run gets a fresh message.
struct TextCase {
  std::string name;
  std::function<std::unique_ptr<google::protobuf::Message>()> make;
  std::string want;
};

// M has to be named at the call, as in msg<LoginState>(...): it cannot be deduced from a lambda.
// The generic `auto&` parameter of the lambda then becomes M&.
template <class M>
std::unique_ptr<google::protobuf::Message> msg(const std::function<void(M&)>& fill) {
  auto m = std::make_unique<M>();
  fill(*m);
  return m;
}

// GoogleTest finds this by argument lookup and prints the case name on failure instead of the raw
// bytes of the struct.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class TextFormTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextFormTest, ShowsNoSecret) {
  const TextCase& c = GetParam();
  std::unique_ptr<google::protobuf::Message> m = c.make();
  // Serialized before the call and compared after it, which would catch a redaction made on the
  // message itself and not on a copy.
  const std::string before = m->SerializeAsString();
  EXPECT_EQ(viewModelMessageString(m.get()), c.want);
  EXPECT_EQ(m->SerializeAsString(), before) << "the live message was changed";
}

// Each case name becomes part of a test name through the generator at the end, so names must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Messages, TextFormTest,
    ::testing::Values(
        TextCase{"LoginStateSecrets",
                 [] {
                   return msg<LoginState>([](auto& s) {
                     s.set_email("ann@example.org");
                     s.set_password("hunter2");
                     // Both secrets are set, while the email beside them must stay readable.
                     s.set_twofactorcode("654321");
                   });
                 },
                 R"(email: "ann@example.org" password: "redacted" twoFactorCode: "redacted")"},
        TextCase{"LoginStateEmptySecretsStayEmpty",
                 [] {
                   // Password and code are left unset. Writing "redacted" into them anyway would
                   // make them appear in the text, so the wanted text also guards the check for
                   // empty values.
                   return msg<LoginState>([](auto& s) {
                     s.set_email("ann@example.org");
                     s.set_isloginloading(true);
                   });
                 },
                 R"(email: "ann@example.org" isLoginLoading: true)"},
        TextCase{"LoginEventPassword",
                 [] {
                   return msg<LoginEvent>([](auto& e) {
                     // The field name decides whether the value is a secret; the same value under
                     // "email" would be shown, as a later case does.
                     e.mutable_textinput()->set_field("password");
                     e.mutable_textinput()->set_value("hunter2");
                   });
                 },
                 R"(textInput { field: "password" value: "redacted" })"},
        TextCase{"LoginEventTwoFactorCode",
                 [] {
                   return msg<LoginEvent>([](auto& e) {
                     // The second field name that marks a secret; it has to match the string in
                     // the code exactly.
                     e.mutable_textinput()->set_field("2fa_code");
                     e.mutable_textinput()->set_value("654321");
                   });
                 },
                 R"(textInput { field: "2fa_code" value: "redacted" })"},
        TextCase{"LoginEventEmailUnchanged",
                 [] {
                   return msg<LoginEvent>([](auto& e) {
                     // Neither of the two secret names, so the value passes through unchanged.
                     e.mutable_textinput()->set_field("email");
                     e.mutable_textinput()->set_value("ann@example.org");
                   });
                 },
                 R"(textInput { field: "email" value: "ann@example.org" })"},
        TextCase{"LoginEventEmptyPassword",
                 [] { return msg<LoginEvent>([](auto& e) { e.mutable_textinput()->set_field("password"); }); },
                 R"(textInput { field: "password" })"},
        TextCase{"LoginEventButton",
                 [] { return msg<LoginEvent>([](auto& e) { e.mutable_buttonpressed()->set_button("login"); }); },
                 R"(buttonPressed { button: "login" })"},
        TextCase{"ShareSheetLinkAndCode",
                 [] {
                   return msg<ShareBottomSheetState>([](auto& s) {
                     s.set_phase(SHARE_BOTTOM_SHEET_PHASE_RESULT);
                     s.set_name("Trip");
                     // Not a loopback address, so the token scan would leave it alone; only the
                     // redaction by field hides it.
                     s.set_link("https://share.example/s/abc#key");
                     s.set_link_display("share.example/s/abc");
                     // The length is given because the data contains a zero byte, at which a plain
                     // C string would end: one byte 0x89, three letters, a zero and a one make 6.
                     s.set_qr_code(std::string("\x89PNG\0\1", 6));
                   });
                 },
                 R"(phase: SHARE_BOTTOM_SHEET_PHASE_RESULT name: "Trip" link: "redacted" )"
                 R"(link_display: "redacted" qr_code: "redacted")"},
        TextCase{"ShareSheetEmptyLink", [] { return msg<ShareBottomSheetState>([](auto& s) { s.set_name("Trip"); }); },
                 R"(name: "Trip")"},
        TextCase{"SettingsSupportToken",
                 [] {
                   return msg<SettingsState>([](auto& s) {
                     s.set_email("ann@example.org");
                     // This type has no form of its own, so the case goes through the generic walk
                     // and its list of known fields.
                     s.set_support_token("SUPPORT-42");
                   });
                 },
                 R"(email: "ann@example.org" support_token: "redacted")"},
        TextCase{"AppStateShareUrl",
                 [] {
                   return msg<AppState>([](auto& s) {
                     s.set_initialroute("/maingrid");
                     // The field is spelled receiveShareUrl in the schema and in the text; only
                     // the generated setter is in lower case.
                     s.set_receiveshareurl("https://share.example/s/abc#key");
                   });
                 },
                 R"(initialRoute: "/maingrid" receiveShareUrl: "redacted")"},
        TextCase{"AppEventShareIntent",
                 [] {
                   return msg<AppEvent>([](auto& e) {
                     // Together with the next case this shows that the intent name decides: here
                     // param is blanked, and under another name it is kept.
                     e.mutable_onintent()->set_name("open_receive_share");
                     e.mutable_onintent()->set_param("https://share.example/s/abc#key");
                   });
                 },
                 R"(onIntent { name: "open_receive_share" param: "redacted" })"},
        TextCase{"AppEventOtherIntentUnchanged",
                 [] {
                   return msg<AppEvent>([](auto& e) {
                     // An intent with another name keeps its param, so the log still shows which
                     // item was opened.
                     e.mutable_onintent()->set_name("open_widget_media");
                     e.mutable_onintent()->set_param("liked|7");
                   });
                 },
                 R"(onIntent { name: "open_widget_media" param: "liked|7" })"},
        TextCase{"ReceiveShareUrl",
                 [] {
                   return msg<ReceiveShareState>([](auto& s) {
                     s.set_phase(RECEIVE_SHARE_PHASE_LOADING);
                     // The same link as in the app state, but held by another type and field,
                     // which needs its own entry among the known fields.
                     s.set_shareurl("https://share.example/s/abc#key");
                   });
                 },
                 R"(phase: RECEIVE_SHARE_PHASE_LOADING shareUrl: "redacted")"},
        TextCase{"WidgetMediaToken",
                 [] {
                   return msg<WidgetState>([](auto& s) {
                     // No field of this type is known as a secret. The token is found only because
                     // the walk enters the repeated items and scans their strings.
                     auto* item = s.add_items();
                     item->set_media_id(77);
                     item->set_image_url(kMediaAddress);
                   });
                 },
                 std::string(R"(items { media_id: 77 image_url: ")") + kMediaAddressShown + R"(" })"},
        TextCase{"AlbumCoverTokensNested",
                 [] {
                   return msg<AlbumState>([](auto& s) {
                     // Covers the remaining paths of the walk: from a repeated message into a
                     // single one, then into a repeated string.
                     auto* c = s.add_items()->mutable_collection();
                     c->set_id(3);
                     c->add_cover_urls(kMediaAddress);
                     // The parameter has the right name but the host is public, so the value must
                     // stay.
                     c->add_cover_urls("https://cdn.example.org/a.jpg?token=keep");
                   });
                 },
                 std::string(R"(items { collection { id: 3 cover_urls: ")") + kMediaAddressShown +
                     R"(" cover_urls: "https://cdn.example.org/a.jpg?token=keep" } })"},
        TextCase{"GridSnapshotSummary",
                 [] {
                   return msg<GridViewSnapshot>([](auto& s) {
                     s.mutable_visiblerange()->set_start(10);
                     s.mutable_visiblerange()->set_end(40);
                     s.set_columncount(4);
                     // Three entries with a gap in their indexes: the summary must give the count
                     // 3, first 12 and last 19, which a count derived from the indexes would miss.
                     for (int i : {12, 13, 19}) s.add_entries()->set_index(i);
                     s.set_totalcount(500);
                     s.set_showscrollbar(true);
                     // The quote inside the label must come out escaped, so that the end of the
                     // label stays clear in the line.
                     s.set_scrollbarpreviewlabel("May \"24");
                     s.set_scrollbarpreviewindex(9);
                     // A negative value must be printed with its sign.
                     s.set_pendingscrollindex(-1);
                     s.set_pendingscrollseq(3);
                     s.set_selectedcount(2);
                     // A media id other than 0 is what makes viewerOpen true; the empty case below
                     // has a current page without an id and expects false.
                     s.mutable_viewer()->mutable_currentpage()->set_mediaid(8);
                     // Adds an address with a token, although the wanted text has no place for it:
                     // the summary must not pick it up.
                     s.mutable_viewer()->mutable_currentpage()->set_mediaurl(kMediaAddress);
                   });
                 },
                 R"(visibleRange:{start:10 end:40} columnCount:4 entries:3 firstEntry:12 lastEntry:19 )"
                 R"(totalCount:500 showScrollbar:true scrollbarPreviewLabel:"May \"24" scrollbarPreviewIndex:9 )"
                 R"(pendingScrollIndex:-1 pendingScrollSeq:3 selectedCount:2 viewerOpen:true)"},
        TextCase{"GridSnapshotEmpty",
                 [] { return msg<GridViewSnapshot>([](auto& s) { s.mutable_viewer()->mutable_currentpage(); }); },
                 R"(visibleRange:{start:0 end:0} columnCount:0 entries:0 firstEntry:0 lastEntry:0 totalCount:0 )"
                 R"(showScrollbar:false scrollbarPreviewLabel:"" scrollbarPreviewIndex:0 pendingScrollIndex:0 )"
                 R"(pendingScrollSeq:0 selectedCount:0 viewerOpen:false)"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; });

TEST(TextFormTest, AbsentMessage) { EXPECT_EQ(viewModelMessageString(nullptr), "<nil>"); }

// A message of a redacted type that is not the compiled class cannot be redacted by its fields:
// nothing of it is shown.
TEST(TextFormTest, DynamicMessageOfRedactedTypeIsNotShown) {
  // Declared before the messages so that it is destroyed after them; a dynamic message must not
  // outlive its factory.
  google::protobuf::DynamicMessageFactory factory;
  for (const google::protobuf::Descriptor* d :
       {LoginState::descriptor(), LoginEvent::descriptor(), ShareBottomSheetState::descriptor()}) {
    std::unique_ptr<google::protobuf::Message> m(factory.GetPrototype(d)->New());
    // Fills the first declared field only when it holds text. For a type whose first field is
    // something else the message stays empty, and the expected result is the same.
    const google::protobuf::FieldDescriptor* f = d->field(0);
    if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
      m->GetReflection()->SetString(m.get(), f, "hunter2");
    }
    // Comparing the whole text also proves that the value set above does not appear.
    EXPECT_EQ(viewModelMessageString(m.get()), "<clone failed>") << d->full_name();
  }
}

// The generic form works by reflection, so it redacts dynamic messages too.
TEST(TextFormTest, DynamicSettingsStateIsRedacted) {
  google::protobuf::DynamicMessageFactory factory;
  // Has the same type name as the compiled message but a different class, so the fields can be
  // reached only through reflection.
  std::unique_ptr<google::protobuf::Message> m(factory.GetPrototype(SettingsState::descriptor())->New());
  m->GetReflection()->SetString(m.get(), SettingsState::descriptor()->FindFieldByName("support_token"), "SUPPORT-42");
  const std::string text = viewModelMessageString(m.get());
  // Looks for parts of the text and not the whole: the field must still be there with its
  // replacement, and the original value must be gone.
  EXPECT_THAT(text, HasSubstr(R"(support_token: "redacted")"));
  EXPECT_THAT(text, Not(HasSubstr("SUPPORT-42")));
}

struct AddressCase {
  std::string in;
  std::string want;
};

// Prints the input quoted and escaped, so that quotes and the empty string can be told apart in a
// failure message.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.in); }

class MediaTokenTest : public ::testing::TestWithParam<AddressCase> {};

// One body serves both directions: for a string that must not change, the wanted text equals the
// input.
TEST_P(MediaTokenTest, RedactsLoopbackTokensOnly) {
  EXPECT_EQ(redactMediaServiceTokens(GetParam().in), GetParam().want);
}

// The first seven rows must change: the token in last and first place, two addresses in one text,
// a fragment, an upper-case scheme, a user part and surrounding quotes. The other six must come
// back unchanged, among them a public host that merely begins like a loopback one and parameters
// whose names only contain "token". No name generator is given, so cases are numbered from 0.
INSTANTIATE_TEST_SUITE_P(
    Addresses, MediaTokenTest,
    ::testing::Values(
        AddressCase{"http://127.0.0.1:8080/api/v1/hls/rep?id=1&token=abc",
                    "http://127.0.0.1:8080/api/v1/hls/rep?id=1&token=redacted"},
        AddressCase{"http://127.0.0.1:8080/api/v1/face?token=abc&id=4",
                    "http://127.0.0.1:8080/api/v1/face?token=redacted&id=4"},
        AddressCase{"see http://localhost:1/a?token=x&id=2 and http://127.0.0.5:2/b?token=y end",
                    "see http://localhost:1/a?token=redacted&id=2 and http://127.0.0.5:2/b?token=redacted end"},
        AddressCase{"http://[::1]:9/a?id=1&token=x#frag", "http://[::1]:9/a?id=1&token=redacted#frag"},
        AddressCase{"HTTP://127.0.0.1/a?token=x", "HTTP://127.0.0.1/a?token=redacted"},
        AddressCase{"http://user@127.0.0.1:3/?token=x", "http://user@127.0.0.1:3/?token=redacted"},
        AddressCase{"\"http://127.0.0.1:3/a?token=x\"", "\"http://127.0.0.1:3/a?token=redacted\""},
        AddressCase{"https://api.example.org/a?token=x", "https://api.example.org/a?token=x"},
        AddressCase{"http://127.0.0.1.example.org/a?token=x", "http://127.0.0.1.example.org/a?token=x"},
        AddressCase{"http://127.0.0.1:3/a?mytoken=x&token_b=y", "http://127.0.0.1:3/a?mytoken=x&token_b=y"},
        AddressCase{"http://127.0.0.1:3/a", "http://127.0.0.1:3/a"},
        AddressCase{"no address token=x", "no address token=x"}, AddressCase{"", ""}));

}  // namespace
}  // namespace orvanta::core
