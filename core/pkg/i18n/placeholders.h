// Filling the printf-style placeholders of translated texts ("%d items waiting", "Share from %s").
//
// FillPlaceholders(text, args...) replaces each "%s" and "%d" of text, from left to right, with
// the next argument: a text as it is, an integer in decimal, whichever of the two placeholders
// it meets. "%%" gives "%"; any other "%" is copied as it is. The result is defined whatever the
// text holds:
//   - a placeholder left without an argument stays in the result as written ("%d");
//   - arguments left over after the last placeholder are not shown.
// The text is only scanned, never handed to a formatting function, so a key shown as itself or a
// table text whose placeholders do not match its arguments cannot misbehave. Pure functions.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace orvanta::i18n {

// One argument of FillPlaceholders: a text or an integer. It refers to the text it was made
// from, so it lives only for the call.
class FillArg {
 public:
  FillArg(std::string_view s) : value_(s) {}
  FillArg(const char* s) : value_(std::string_view(s)) {}
  FillArg(const std::string& s) : value_(std::string_view(s)) {}
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FillArg(T n) {
    if constexpr (std::signed_integral<T>) {
      value_ = static_cast<int64_t>(n);
    } else {
      value_ = static_cast<uint64_t>(n);
    }
  }

  void AppendTo(std::string& out) const;

 private:
  std::variant<std::string_view, int64_t, uint64_t> value_;
};

namespace detail {
std::string FillPlaceholders(std::string_view text, std::span<const FillArg> args);
}  // namespace detail

template <typename... Args>
std::string FillPlaceholders(std::string_view text, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::FillPlaceholders(text, {});
  } else {
    const FillArg list[] = {FillArg(args)...};
    return detail::FillPlaceholders(text, list);
  }
}

}  // namespace orvanta::i18n
