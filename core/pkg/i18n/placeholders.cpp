/*
 * Expands "%s" and "%d" in one left-to-right pass over the bytes of the text, appending literals
 * and arguments to an output string that is not scanned again.
 */
#include "i18n/placeholders.h"

#include <fmt/format.h>

namespace orvanta::i18n {

void FillArg::AppendTo(std::string& out) const {
  if (const auto* s = std::get_if<std::string_view>(&value_)) {
    out += *s;
  } else if (const auto* n = std::get_if<int64_t>(&value_)) {
    fmt::format_to(std::back_inserter(out), "{}", *n);
  } else {
    fmt::format_to(std::back_inserter(out), "{}", std::get<uint64_t>(value_));
  }
}

namespace detail {

std::string FillPlaceholders(std::string_view text, std::span<const FillArg> args) {
  std::string out;
  out.reserve(text.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c != '%' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    char verb = text[i + 1];
    if (verb == '%') {
      out += '%';
      i++;
    } else if (verb == 's' || verb == 'd') {
      if (next < args.size()) {
        // The sole place that consumes an argument, so "%%" leaves next alone: "100%% of %d" with
        // 5 gives "100% of 5".
        args[next++].AppendTo(out);
      } else {
        out += '%';
        out += verb;
      }
      i++;
    } else {
      // Copies the "%" alone and leaves i on it, so the character after it gets its own turn and
      // "%5d" comes out intact.
      out += c;
    }
  }
  return out;
}

}  // namespace detail
}  // namespace orvanta::i18n
