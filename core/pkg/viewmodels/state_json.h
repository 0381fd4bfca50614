// The JSON form in which the desktop shell hands view states to its front end.
//
// Any message of the view-state schema is written field by field, walking its descriptor:
// - keys are the field names exactly as declared ("last_error", "remoteSyncInProgress",
//   "show2FA"), never the descriptor's camelCase JSON names, in declaration order (which is not
//   number order in every message);
// - a field at its zero value (false, 0, empty text or bytes, empty list, enum value 0) is left
//   out, so an all-zero state is "{}"; a nested message that is present is written even when all
//   its fields are zero; a one-of member that is set is written even at its zero value;
// - enums as their numbers (numbers outside the declared values too), 64-bit integers as plain
//   exact JSON numbers, bytes as padded standard Base64, lists as arrays, messages as objects;
// - floating-point numbers in their shortest form, integral ones without a fraction; NaN and
//   infinities are refused ("json: unsupported value: NaN"), nothing is written then;
// - texts that are not valid UTF-8 have each run of invalid bytes replaced by U+FFFD.
// Unknown fields kept from decoding are not written. The text has no insignificant white space.
//
// Stateless; any thread, as long as no other thread changes the message meanwhile.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "utils/error.h"

namespace google::protobuf {
class Message;
}

namespace orvanta::viewmodels {

// The JSON text of state.
Result<std::string> MarshalState(const google::protobuf::Message& state);

// The same form as a JSON value, for embedding in a larger document. On error out is unchanged.
Error WriteState(const google::protobuf::Message& state, nlohmann::ordered_json& out);

}  // namespace orvanta::viewmodels
