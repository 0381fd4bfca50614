// The JSON form of `ID`: the signed decimal in double quotes ("42"). Reading refuses anything
// else with an error that names the JSON type or the fault, never the value: "ID must be a
// quoted decimal, got array", "ID: invalid syntax", "ID: value out of range". null leaves the id
// as it was.
#pragma once

#include <string>

#include "api/id.h"
#include "api/json.h"

namespace orvanta::api::json {

template <>
struct Codec<ID> {
  static Error Write(const ID& v, Value& out);
  static Error Read(const Value& in, ID& v);
  static bool IsEmpty(const ID& v) { return v.Int64() == 0; }
  static std::string Name() { return "ID"; }
};

}  // namespace orvanta::api::json
