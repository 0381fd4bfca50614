// The JSON form of FFCodec: keys "flags", "codec", "description", "decoders", "encoders".
#pragma once

#include "api/json.h"
#include "platform/ff_probes.h"

namespace orvanta::platform {

inline auto JsonFields(std::type_identity<FFCodec>) {
  namespace json = api::json;
  return json::Record("FFCodec", json::Field("flags", &FFCodec::Flags), json::Field("codec", &FFCodec::Codec),
                      json::Field("description", &FFCodec::Description),
                      json::Field("decoders", &FFCodec::Decoders), json::Field("encoders", &FFCodec::Encoders));
}

}  // namespace orvanta::platform
