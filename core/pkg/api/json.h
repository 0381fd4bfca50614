// JSON forms of the service's records.
//
// A record lists its fields once, with their keys, through an ADL-found function:
//
//   struct KdfSettings { std::string Algorithm; uint64_t Iterations = 0; };
//   inline auto JsonFields(std::type_identity<KdfSettings>) {
//     return json::Record("KdfSettings", json::Field("algorithm", &KdfSettings::Algorithm),
//                         json::Field("iterations", &KdfSettings::Iterations));
//   }
//
// and json::Marshal / json::Unmarshal<T> then write and read it. A record that starts with the
// members of another (such as the default fields of synced records) lists them with
// json::Extend(base record, name, own fields...).
//
// Writing: fields in the order listed; byte strings (Bytes) as padded standard Base64, `ID` as a
// quoted decimal (its codec is in api/id_json.h), times as RFC 3339 (fraction only as far as
// needed), float as its shortest form (1.3333334), absent optionals as null, maps as objects with
// sorted keys; fields made with json::OmitEmpty are left out when zero, false, empty or absent. Non-finite numbers are refused
// ("json: unsupported value: NaN"); invalid UTF-8 in texts becomes U+FFFD.
//
// Reading: one JSON value; what follows it is not examined; an empty input gives ErrEOF(); a
// value nested deeper than kMaxDepth arrays and objects is refused before anything reads it.
// Keys match a field exactly, or else without regard to ASCII case; unknown keys are ignored;
// null leaves a field as it was (an optional becomes absent). A value of the wrong type, an
// integer out of range, a malformed time, ID or Base64 text fails with an error that names the
// record, key and JSON type. No error text quotes the input: syntax errors name the line and
// column, value errors the type ("ID must be a quoted decimal, got array").
//
// Everything here is stateless and safe to use from any thread.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/base64.h"
#include "utils/error.h"
#include "utils/bytes.h"
#include "utils/reader.h"
#include "utils/text.h"
#include "utils/time.h"

namespace orvanta::api {

namespace json {

using Value = nlohmann::ordered_json;

// The deepest nesting of arrays and objects a parsed document may have.
inline constexpr size_t kMaxDepth = 128;

// ---- record descriptions ---------------------------------------------------------------------

template <class C, class M>
struct FieldDef {
  std::string_view key;
  M C::*member;
  bool omitEmpty;
};

template <class C, class M>
constexpr FieldDef<C, M> Field(std::string_view key, M C::*member) {
  return {key, member, false};
}
template <class C, class M>
constexpr FieldDef<C, M> OmitEmpty(std::string_view key, M C::*member) {
  return {key, member, true};
}

template <class... Fs>
struct RecordDef {
  std::string_view name;
  std::tuple<Fs...> fields;
};

template <class... Fs>
constexpr RecordDef<Fs...> Record(std::string_view name, Fs... fields) {
  return {name, std::tuple<Fs...>(fields...)};
}

template <class... Bs, class... Fs>
constexpr RecordDef<Bs..., Fs...> Extend(const RecordDef<Bs...>& base, std::string_view name, Fs... fields) {
  return {name, std::tuple_cat(base.fields, std::tuple<Fs...>(fields...))};
}

template <class T>
concept IsRecord = requires { JsonFields(std::type_identity<T>{}); };

// ---- value codecs ----------------------------------------------------------------------------

// Codec<T> has Write(const T&, Value&) -> Error, Read(const Value&, T&) -> Error,
// IsEmpty(const T&) and Name() (the type's name in error texts). Read fills the member of the
// record being read in place, so that null can leave it as it was; callers outside the mapping
// use Marshal and Unmarshal<T>.
template <class T, class = void>
struct Codec;

namespace detail {
Error TypeError(const Value& v, std::string_view expected);
const char* JsonTypeName(const Value& v);
Error WriteDouble(double d, Value& out);
Result<double> ReadDouble(const Value& in);
Result<int64_t> ReadSigned(const Value& in, int64_t min, int64_t max, std::string_view name);
Result<uint64_t> ReadUnsigned(const Value& in, uint64_t max, std::string_view name);
}  // namespace detail

template <>
struct Codec<std::string> {
  static Error Write(const std::string& v, Value& out) {
    out = v;
    return {};
  }
  static Error Read(const Value& in, std::string& v) {
    if (in.is_null()) return {};
    if (!in.is_string()) return detail::TypeError(in, Name());
    v = in.get_ref<const std::string&>();
    return {};
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static std::string Name() { return "string"; }
};

template <>
struct Codec<bool> {
  static Error Write(bool v, Value& out) {
    out = v;
    return {};
  }
  static Error Read(const Value& in, bool& v) {
    if (in.is_null()) return {};
    if (!in.is_boolean()) return detail::TypeError(in, Name());
    v = in.get<bool>();
    return {};
  }
  static bool IsEmpty(bool v) { return !v; }
  static std::string Name() { return "bool"; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Error Write(T v, Value& out) {
    out = v;
    return {};
  }
  static Error Read(const Value& in, T& v) {
    if (in.is_null()) return {};
    if constexpr (std::is_signed_v<T>) {
      auto x = detail::ReadSigned(in, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), Name());
      if (!x) return x.error();
      v = static_cast<T>(*x);
    } else {
      auto x = detail::ReadUnsigned(in, std::numeric_limits<T>::max(), Name());
      if (!x) return x.error();
      v = static_cast<T>(*x);
    }
    return {};
  }
  static bool IsEmpty(T v) { return v == 0; }
  static std::string Name() { return fmt::format("{}int{}", std::is_signed_v<T> ? "" : "u", sizeof(T) * 8); }
};

// Enumerations travel as their underlying integer.
template <class T>
struct Codec<T, std::enable_if_t<std::is_enum_v<T>>> {
  using U = std::underlying_type_t<T>;
  static Error Write(T v, Value& out) { return Codec<U>::Write(static_cast<U>(v), out); }
  static Error Read(const Value& in, T& v) {
    U x = static_cast<U>(v);
    if (auto err = Codec<U>::Read(in, x)) return err;
    v = static_cast<T>(x);
    return {};
  }
  static bool IsEmpty(T v) { return v == T{}; }
  static std::string Name() { return Codec<U>::Name(); }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static Error Write(T v, Value& out) {
    if constexpr (std::is_same_v<T, float>) {
      // The shortest text that reads back as this float, carried as the double it spells, so
      // 1.3333334f is written as 1.3333334 and not as 1.3333333730697632.
      if (std::isfinite(v)) return detail::WriteDouble(std::stod(fmt::format("{}", v)), out);
    }
    return detail::WriteDouble(static_cast<double>(v), out);
  }
  static Error Read(const Value& in, T& v) {
    if (in.is_null()) return {};
    auto d = detail::ReadDouble(in);
    if (!d) return d.error();
    if (std::is_same_v<T, float> && std::isfinite(*d) && !std::isfinite(static_cast<float>(*d))) {
      return Error("json: number overflows float32");
    }
    v = static_cast<T>(*d);
    return {};
  }
  static bool IsEmpty(T v) { return v == 0; }
  static std::string Name() { return std::is_same_v<T, float> ? "float32" : "float64"; }
};

template <>
struct Codec<Bytes> {
  static Error Write(const Bytes& v, Value& out) {
    out = EncodeBinary(v);
    return {};
  }
  static Error Read(const Value& in, Bytes& v);
  static bool IsEmpty(const Bytes& v) { return v.empty(); }
  static std::string Name() { return "[]byte"; }
};

template <>
struct Codec<Time> {
  static Error Write(const Time& v, Value& out);
  static Error Read(const Value& in, Time& v);
  static bool IsEmpty(const Time& v) { return v.IsZero(); }
  static std::string Name() { return "time.Time"; }
};

template <class T>
struct Codec<std::optional<T>> {
  static Error Write(const std::optional<T>& v, Value& out) {
    if (!v) {
      out = nullptr;
      return {};
    }
    return Codec<T>::Write(*v, out);
  }
  static Error Read(const Value& in, std::optional<T>& v) {
    if (in.is_null()) {
      v.reset();
      return {};
    }
    T x{};
    if (auto err = Codec<T>::Read(in, x)) return err;
    v = std::move(x);
    return {};
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
  static std::string Name() { return "*" + Codec<T>::Name(); }
};

namespace detail {
// Writes the items of any list as a JSON array.
template <class T, class List>
Error WriteList(const List& items, Value& out) {
  out = Value::array();
  for (const T& x : items) {
    Value item;
    if (auto err = Codec<T>::Write(x, item)) return err;
    out.push_back(std::move(item));
  }
  return {};
}
}  // namespace detail

template <class T>
struct Codec<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static Error Write(const std::vector<T>& v, Value& out) { return detail::WriteList<T>(v, out); }
  static Error Read(const Value& in, std::vector<T>& v) {
    if (in.is_null()) {
      v.clear();
      return {};
    }
    if (!in.is_array()) return detail::TypeError(in, Name());
    v.clear();
    v.reserve(in.size());
    for (const Value& item : in) {
      T x{};
      if (auto err = Codec<T>::Read(item, x)) return err;
      v.push_back(std::move(x));
    }
    return {};
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
  static std::string Name() { return "[]" + Codec<T>::Name(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static Error Write(const std::map<std::string, T>& v, Value& out) {
    out = Value::object();
    for (const auto& [k, x] : v) {  // std::map keeps its keys sorted
      Value item;
      if (auto err = Codec<T>::Write(x, item)) return err;
      out[k] = std::move(item);
    }
    return {};
  }
  static Error Read(const Value& in, std::map<std::string, T>& v) {
    if (in.is_null()) return {};
    if (!in.is_object()) return detail::TypeError(in, Name());
    for (auto it = in.begin(); it != in.end(); ++it) {
      T x{};
      if (auto err = Codec<T>::Read(it.value(), x)) return err;
      v[it.key()] = std::move(x);
    }
    return {};
  }
  static bool IsEmpty(const std::map<std::string, T>& v) { return v.empty(); }
  static std::string Name() { return "map[string]" + Codec<T>::Name(); }
};

template <class T>
  requires IsRecord<T>
struct Codec<T> {
  static Error Write(const T& v, Value& out) {
    out = Value::object();
    Error err;
    std::apply(
        [&](const auto&... f) {
          (void)((err = writeField(f, v, out), !err) && ...);
        },
        def().fields);
    return err;
  }

  static Error Read(const Value& in, T& v) {
    if (in.is_null()) return {};
    if (!in.is_object()) return detail::TypeError(in, Name());
    for (auto it = in.begin(); it != in.end(); ++it) {
      if (auto err = readKey(it.key(), it.value(), v)) return err;
    }
    return {};
  }

  static bool IsEmpty(const T&) { return false; }
  static std::string Name() { return std::string(def().name); }

 private:
  static auto def() { return JsonFields(std::type_identity<T>{}); }

  template <class F>
  static Error writeField(const F& f, const T& v, Value& out) {
    using M = std::remove_cvref_t<decltype(v.*(f.member))>;
    const M& member = v.*(f.member);
    if (f.omitEmpty && Codec<M>::IsEmpty(member)) return {};
    Value item;
    if (auto err = Codec<M>::Write(member, item)) return err;
    out[std::string(f.key)] = std::move(item);
    return {};
  }

  // The field whose key equals `key`, else the first whose key equals it without regard to case.
  static Error readKey(const std::string& key, const Value& in, T& v) {
    Error err;
    bool found = false;
    auto tryField = [&](const auto& f, bool exact) {
      if (found || !(exact ? f.key == key : EqualFoldAscii(f.key, key))) return;
      found = true;
      using M = std::remove_cvref_t<decltype(v.*(f.member))>;
      if (auto e = Codec<M>::Read(in, v.*(f.member))) err = Wrap(e, fmt::format("{}.{}", def().name, f.key));
    };
    std::apply([&](const auto&... f) { (tryField(f, true), ...); }, def().fields);
    std::apply([&](const auto&... f) { (tryField(f, false), ...); }, def().fields);
    return err;
  }
};

// ---- whole documents -------------------------------------------------------------------------

// The JSON text of v, or the encoder's error.
template <class T>
Result<std::string> Marshal(const T& v) {
  Value doc;
  if (auto err = Codec<T>::Write(v, doc)) return Fail(err);
  return doc.dump(-1, ' ', false, Value::error_handler_t::replace);
}

// Parses the first JSON value of text (ErrEOF() when there is none).
Result<Value> ParseFirstValue(std::string_view text);
// Parses text that is one JSON value, blanks around it allowed; anything after it is an error.
Result<Value> ParseValue(std::string_view text);

// The record read from the first JSON value of text, starting from T{}.
template <class T>
Result<T> Unmarshal(std::string_view text) {
  auto doc = ParseFirstValue(text);
  if (!doc) return Fail(doc.error());
  T out{};
  if (auto err = Codec<T>::Read(*doc, out)) return Fail(err);
  return out;
}

// The name of T in error texts ("KdfRequest", "[]ID").
template <class T>
std::string TypeName() {
  return Codec<T>::Name();
}

}  // namespace json
}  // namespace orvanta::api
