// The text in which the view-model registry logs states and events (its DEBUG lines only).
//
// Always built on a copy; the message given is never changed. A null message gives "<nil>".
// - LoginState: `password` and `twoFactorCode` read "redacted" when not empty; then the text
//   format.
// - LoginEvent: a text input for "password" or "2fa_code" with a value has it read "redacted".
// - ShareBottomSheetState: `link` and `link_display` read "redacted" and `qr_code` holds the bytes
//   of "redacted", each when not empty.
//   For these three, a message of the type's name that is not the compiled type (a dynamic one)
//   gives "<clone failed>".
// - GridViewSnapshot: a one-line summary, "visibleRange:{start:%d end:%d} columnCount:%d
//   entries:%d firstEntry:%d lastEntry:%d totalCount:%d showScrollbar:%t
//   scrollbarPreviewLabel:%q scrollbarPreviewIndex:%d pendingScrollIndex:%d pendingScrollSeq:%d
//   selectedCount:%d viewerOpen:%t" (absent range and no entries give 0s; the viewer is open when
//   its current page has a media id).
// - Any other message: the protobuf text format on one line, with SettingsState's
//   `support_token`, AppState's `receiveShareUrl`, ReceiveShareState's `shareUrl` and the `param`
//   of an AppEvent intent "open_receive_share" reading "redacted" when not empty, wherever such a
//   message is nested.
// In every text form, each loopback address (127.x.x.x, localhost, [::1]) that a text field
// holds has the value of its `token` query parameter replaced by "redacted": those are the local
// media service's addresses.
//
// Stateless and thread-safe, as long as nobody changes the message meanwhile.
#pragma once

#include <string>
#include <string_view>

namespace google::protobuf {
class Message;
}

namespace orvanta::core {

std::string viewModelMessageString(const google::protobuf::Message* message);

// text with the `token` value of every loopback http(s) address in it replaced by "redacted".
std::string redactMediaServiceTokens(std::string_view text);

}  // namespace orvanta::core
