/*
 * Carries ids in JSON values as signed decimal strings; reading goes through ParseIDDecimal and
 * assigns the id only once that has succeeded.
 */
#include "api/id_json.h"

namespace orvanta::api::json {

Error Codec<ID>::Write(const ID& v, Value& out) {
  out = std::to_string(v.Int64());
  return {};
}

Error Codec<ID>::Read(const Value& in, ID& v) {
  if (in.is_null()) return {};
  if (!in.is_string()) return Errorf("ID must be a quoted decimal, got {}", detail::JsonTypeName(in));
  auto id = ParseIDDecimal(in.get_ref<const std::string&>());
  if (!id) return id.error();
  v = *id;
  return {};
}

}  // namespace orvanta::api::json
