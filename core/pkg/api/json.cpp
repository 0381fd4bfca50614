#include "api/json.h"

#include <cmath>

#include <cctype>
#include <spanstream>

namespace orvanta::api::json {

namespace detail {

const char* JsonTypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

Error TypeError(const Value& v, std::string_view expected) {
  if (v.is_number()) return Errorf("json: cannot unmarshal number {} into value of type {}", v.dump(), expected);
  return Errorf("json: cannot unmarshal {} into value of type {}", JsonTypeName(v), expected);
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

Error WriteDouble(double d, Value& out) {
  if (!std::isfinite(d)) {
    return Errorf("json: unsupported value: {}", std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf");
  }
  // Integral values are written without a fraction ("0", "1"), as the service's own encoder
  // writes them; nlohmann would write "0.0".
  if (d == std::trunc(d) && !(d == 0 && std::signbit(d))) {
    if (d >= -9.2e18 && d <= 9.2e18) {
      out = static_cast<int64_t>(d);
      return {};
    }
    if (d > 0 && d < 1.8e19) {
      out = static_cast<uint64_t>(d);
      return {};
    }
  }
  out = d;
  return {};
}

Error ReadDouble(const Value& in, double& out) {
  if (!in.is_number()) return TypeError(in, "float64");
  out = in.get<double>();
  return {};
}

Error ReadSigned(const Value& in, int64_t min, int64_t max, std::string_view name, int64_t& out) {
  if (in.is_number_unsigned()) {
    auto u = in.get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) return TypeError(in, name);
    out = static_cast<int64_t>(u);
    return {};
  }
  if (!in.is_number_integer()) return TypeError(in, name);
  auto x = in.get<int64_t>();
  if (x < min || x > max) return TypeError(in, name);
  out = x;
  return {};
}

Error ReadUnsigned(const Value& in, uint64_t max, std::string_view name, uint64_t& out) {
  // The parser keeps non-negative integers unsigned; a signed one here is negative.
  if (!in.is_number_unsigned()) return TypeError(in, name);
  auto u = in.get<uint64_t>();
  if (u > max) return TypeError(in, name);
  out = u;
  return {};
}

}  // namespace detail

Error Codec<Bytes>::Read(const Value& in, Bytes& v) {
  if (in.is_null()) {
    v.clear();
    return {};
  }
  if (!in.is_string()) return detail::TypeError(in, Name());
  auto bytes = DecodeBinary(in.get_ref<const std::string&>());
  if (!bytes) return bytes.error();
  v = std::move(*bytes);
  return {};
}

Error Codec<ID>::Write(const ID& v, Value& out) {
  out = std::to_string(v.Int64());
  return {};
}

Error Codec<ID>::Read(const Value& in, ID& v) {
  if (in.is_string()) return v.UnmarshalJSON(fmt::format("\"{}\"", in.get_ref<const std::string&>()));
  return v.UnmarshalJSON(in.dump());
}

bool Codec<ID>::IsEmpty(const ID& v) { return v.Int64() == 0; }

Error Codec<Time>::Write(const Time& v, Value& out) {
  int64_t year = v.ToCivil().year;
  if (year < 0 || year > 9999) return Error("Time.MarshalJSON: year outside of range [0,9999]");
  out = v.RFC3339();
  return {};
}

Error Codec<Time>::Read(const Value& in, Time& v) {
  if (in.is_null()) return {};
  if (!in.is_string()) return detail::TypeError(in, Name());
  auto t = Time::ParseRFC3339(in.get_ref<const std::string&>());
  if (!t) return t.error();
  v = *t;
  return {};
}

Result<Value> ParseFirstValue(std::string_view text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return ErrEOF();
  // A stream parse reads one value and leaves what follows it alone.
  std::ispanstream in(std::span<const char>(text.data() + start, text.size() - start));
  Value v;
  try {
    in >> v;
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (what.starts_with("[json.exception.")) what.remove_prefix(std::min(what.size(), what.find("] ") + 2));
    return Error(fmt::format("json: {}", what));
  }
  return v;
}

}  // namespace orvanta::api::json
