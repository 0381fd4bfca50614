/*
 * Turns a view-model message into one log line with its secrets blanked out. The entry point picks
 * a form by message type: three types have their own fields blanked through the compiled class,
 * the grid snapshot becomes a fixed summary, and other messages are handled by reflection alone.
 * Apart from the summary, each form works on a private copy, runs the same recursive walk for
 * known fields and loopback tokens, and then prints. Redaction must come before printing, because
 * the printer shows whatever the copy still holds.
 */
#include "core/viewmodels_text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "utils/text.h"
#include "viewmodels/viewmodels.pb.h"

namespace orvanta::core {
namespace {

namespace pb = google::protobuf;

constexpr std::string_view kRedacted = "redacted";

// Ends an address: white space, quotes and angle brackets.
bool endsAddress(char c) {
  // Other punctuation counts as part of the address, so a comma right after a token value is
  // replaced along with it.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '"' || c == '\'' ||
         c == '<' || c == '>';
}

// Expects the host without user or port and with the brackets of an IPv6 address kept, as hostOf
// returns it.
bool isLoopbackHost(std::string_view host) {
  const std::string h = ToLowerAscii(host);
  if (h == "localhost" || h == "[::1]") return true;
  // The prefix alone is not enough: "127.0.0.1.example.org" also starts this way and is turned
  // down below at its first letter.
  if (!h.starts_with("127.")) return false;
  int dots = 0;
  for (char c : h) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

// The host of an authority "user@host:port".
std::string_view hostOf(std::string_view authority) {
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // An IPv6 host has colons of its own, so it is cut at the bracket instead: "[::1]:9" gives
  // "[::1]". Without a closing bracket the whole text comes back, which matches no loopback host.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

// One address (scheme included) with the value of each `token` parameter replaced when its host
// is a loopback one.
std::string redactAddress(std::string_view url, size_t schemeLen) {
  // schemeLen must be the length of the scheme with its slashes; otherwise the search for the end
  // of the authority would stop at those slashes.
  std::string_view rest = url.substr(schemeLen);
  const size_t authEnd = rest.find_first_of("/?#");
  if (!isLoopbackHost(hostOf(rest.substr(0, authEnd)))) return std::string(url);
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  // The query stops at the fragment, which is appended unchanged at the end.
  const size_t hash = url.find('#', q);
  const size_t queryEnd = hash == std::string_view::npos ? url.size() : hash;

  std::string out(url.substr(0, q + 1));
  std::string_view query = url.substr(q + 1, queryEnd - q - 1);
  bool first = true;
  // Copies the query one parameter at a time, keeping order and separators. For "id=1&token=abc"
  // the first pass appends "id=1" and the second "&token=redacted"; no further '&' then ends the
  // loop.
  while (true) {
    const size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const size_t eq = param.find('=');
    // The name must match exactly, so "mytoken" and "token_b" keep their values. An empty token
    // value is replaced too.
    if (eq != std::string_view::npos && param.substr(0, eq) == "token") {
      out.append(param.substr(0, eq + 1));
      out.append(kRedacted);
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  out.append(url.substr(queryEnd));
  return out;
}

// Most text holds no address, so this cheap test spares it the lowercase copy and the scan.
void redactString(std::string& s) {
  if (s.find("://") == std::string::npos) return;
  s = redactMediaServiceTokens(s);
}

const pb::FieldDescriptor* fieldNamed(const pb::Message& m, std::string_view name) {
  return m.GetDescriptor()->FindFieldByName(std::string(name));
}

// Sets a text field that is not empty to "redacted".
void redactTextField(pb::Message& m, std::string_view name) {
  // A missing, repeated or non-text field is skipped silently, so a renamed field in the schema
  // would end its redaction without an error. CPPTYPE_STRING covers bytes fields as well as
  // strings.
  const pb::FieldDescriptor* f = fieldNamed(m, name);
  if (!f || f->is_repeated() || f->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING) return;
  const pb::Reflection* r = m.GetReflection();
  if (!r->GetString(m, f).empty()) r->SetString(&m, f, std::string(kRedacted));
}

// The secrets that the text format of a message type would show.
void redactKnownFields(pb::Message& m) {
  // Matching by name instead of by class lets this work on dynamic messages too. The names carry
  // no package, so they match only while the schema declares none.
  const std::string& type = m.GetDescriptor()->full_name();
  if (type == "SettingsState") {
    redactTextField(m, "support_token");
  } else if (type == "AppState") {
    redactTextField(m, "receiveShareUrl");
  } else if (type == "ReceiveShareState") {
    redactTextField(m, "shareUrl");
  } else if (type == "AppEvent") {
    const pb::FieldDescriptor* f = fieldNamed(m, "onIntent");
    const pb::Reflection* r = m.GetReflection();
    // The HasField test comes before MutableMessage, which would otherwise create an empty intent
    // that then shows up in the text.
    if (!f || f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || !r->HasField(m, f)) return;
    pb::Message* intent = r->MutableMessage(&m, f);
    const pb::FieldDescriptor* name = fieldNamed(*intent, "name");
    if (name && name->cpp_type() == pb::FieldDescriptor::CPPTYPE_STRING && !name->is_repeated() &&
        intent->GetReflection()->GetString(*intent, name) == "open_receive_share") {
      redactTextField(*intent, "param");
    }
  }
}

// Walks the message and everything nested in it: known secret fields and media-service tokens.
void redactMessage(pb::Message& m) {
  // Runs at every level of the recursion, which is how a known type is caught wherever it is
  // nested.
  redactKnownFields(m);
  const pb::Reflection* r = m.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  // Lists only fields that are set, so the Mutable calls below never add a submessage to the copy.
  r->ListFields(m, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) redactMessage(*r->MutableRepeatedMessage(&m, f, i));
      } else {
        redactMessage(*r->MutableMessage(&m, f));
      }
    } else if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
      // Bytes fields do not get here, because their type is TYPE_BYTES.
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) {
          std::string s = r->GetRepeatedString(m, f, i);
          redactString(s);
          r->SetRepeatedString(&m, f, i, std::move(s));
        }
      } else {
        std::string s = r->GetString(m, f);
        redactString(s);
        r->SetString(&m, f, std::move(s));
      }
    }
  }
}

std::string textFormat(const pb::Message& m) {
  // Single-line mode leaves a space at the end, which is trimmed below. UTF-8 escaping keeps
  // non-ASCII letters readable instead of printing octal codes.
  pb::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  std::string out;
  printer.PrintToString(m, &out);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::unique_ptr<pb::Message> copyOf(const pb::Message& m) {
  // New() makes an object of the same concrete class, dynamic ones included; the caller owns it.
  std::unique_ptr<pb::Message> copy(m.New());
  copy->CopyFrom(m);
  return copy;
}

// The copy as the compiled type T, or null when the message is not one (a dynamic message).
template <class T>
std::unique_ptr<T> typedCopy(const pb::Message& m) {
  std::unique_ptr<pb::Message> copy = copyOf(m);
  if (auto* typed = dynamic_cast<T*>(copy.get())) {
    // Ownership is given up only after the cast succeeds; on failure the first pointer still frees
    // the copy.
    copy.release();
    return std::unique_ptr<T>(typed);
  }
  return nullptr;
}

std::string redactedLoginStateString(const pb::Message& m) {
  auto s = typedCopy<LoginState>(m);
  // Without the compiled type the setters below cannot be used, so a fixed text is returned and
  // none of the message is shown.
  if (!s) return "<clone failed>";
  if (!s->password().empty()) s->set_password(std::string(kRedacted));
  if (!s->twofactorcode().empty()) s->set_twofactorcode(std::string(kRedacted));
  redactMessage(*s);
  return textFormat(*s);
}

std::string redactedLoginEventString(const pb::Message& m) {
  auto e = typedCopy<LoginEvent>(m);
  if (!e) return "<clone failed>";
  // Asking first matters, since mutable_textinput would add a text input to an event that has
  // none.
  if (e->has_textinput()) {
    TextInput* in = e->mutable_textinput();
    if ((in->field() == "password" || in->field() == "2fa_code") && !in->value().empty()) {
      in->set_value(std::string(kRedacted));
    }
  }
  redactMessage(*e);
  return textFormat(*e);
}

std::string redactedShareBottomSheetStateString(const pb::Message& m) {
  auto s = typedCopy<ShareBottomSheetState>(m);
  if (!s) return "<clone failed>";
  // The walk below replaces only loopback tokens and would leave a public share link readable, so
  // these fields are blanked here by name.
  if (!s->link().empty()) s->set_link(std::string(kRedacted));
  if (!s->link_display().empty()) s->set_link_display(std::string(kRedacted));
  if (!s->qr_code().empty()) s->set_qr_code(std::string(kRedacted));
  redactMessage(*s);
  return textFormat(*s);
}

// Reads the message without a copy or a redaction walk: only numbers, flags and the preview label
// go into the text, and the viewer's media address is left out.
std::string gridViewSnapshotString(const GridViewSnapshot& s) {
  const int64_t start = s.has_visiblerange() ? s.visiblerange().start() : 0;
  const int64_t end = s.has_visiblerange() ? s.visiblerange().end() : 0;
  // First and last go by position in the list, not by smallest and largest index.
  const int64_t firstEntry = s.entries().empty() ? 0 : s.entries(0).index();
  const int64_t lastEntry = s.entries().empty() ? 0 : s.entries(s.entries_size() - 1).index();
  const bool viewerOpen = s.has_viewer() && s.viewer().has_currentpage() && s.viewer().currentpage().mediaid() != 0;
  return fmt::format(
      "visibleRange:{{start:{} end:{}}} columnCount:{} entries:{} firstEntry:{} lastEntry:{} totalCount:{} "
      "showScrollbar:{} scrollbarPreviewLabel:{} scrollbarPreviewIndex:{} pendingScrollIndex:{} "
      "pendingScrollSeq:{} selectedCount:{} viewerOpen:{}",
      start, end, s.columncount(), s.entries_size(), firstEntry, lastEntry, s.totalcount(), s.showscrollbar(),
      Quote(s.scrollbarpreviewlabel()), s.scrollbarpreviewindex(), s.pendingscrollindex(), s.pendingscrollseq(),
      s.selectedcount(), viewerOpen);
}

}  // namespace

std::string redactMediaServiceTokens(std::string_view text) {
  const std::string lower = ToLowerAscii(text);
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t http = lower.find("http://", pos);
    const size_t https = lower.find("https://", pos);
    // npos is the largest size_t, so the minimum is the nearer match, or npos when neither scheme
    // is left.
    const size_t start = std::min(http, https);
    if (start == std::string::npos) break;
    const size_t schemeLen = start == http ? 7 : 8;
    size_t end = start + schemeLen;
    while (end < text.size() && !endsAddress(text[end])) ++end;
    out.append(text.substr(pos, start - pos));
    out.append(redactAddress(text.substr(start, end - start), schemeLen));
    // Goes on behind the original address; the replaced one may have another length, but it exists
    // only in the output.
    pos = end;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

std::string viewModelMessageString(const pb::Message* message) {
  if (!message) return "<nil>";
  const std::string& type = message->GetDescriptor()->full_name();
  if (type == "LoginState") return redactedLoginStateString(*message);
  if (type == "LoginEvent") return redactedLoginEventString(*message);
  if (type == "ShareBottomSheetState") return redactedShareBottomSheetStateString(*message);
  // Chosen by class and not by name, so a dynamic grid message falls through to the generic form
  // below.
  if (const auto* grid = dynamic_cast<const GridViewSnapshot*>(message)) return gridViewSnapshotString(*grid);
  std::unique_ptr<pb::Message> copy = copyOf(*message);
  redactMessage(*copy);
  return textFormat(*copy);
}

}  // namespace orvanta::core
