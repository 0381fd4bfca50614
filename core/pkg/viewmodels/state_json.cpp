/*
 * Turns a protobuf message into JSON by reflection, so a new field in the schema needs no code
 * here. writeMessage picks the fields to write and writeValue converts one value, calling
 * writeMessage again for a nested message. The first error ends the whole walk and is passed up to
 * WriteState or MarshalState.
 */
#include "viewmodels/state_json.h"

#include <cstdint>
#include <span>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "api/base64.h"
#include "api/json.h"
#include "utils/text.h"

namespace orvanta::viewmodels {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using Value = nlohmann::ordered_json;

// Declared ahead because the two functions call each other.
Error writeMessage(const Message& m, Value& out);

// One value of field f: the singular value when index < 0, else element index of the list.
Error writeValue(const Message& m, const FieldDescriptor* f, int index, Value& out) {
  const Reflection* r = m.GetReflection();
  const bool one = index < 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      out = one ? r->GetInt32(m, f) : r->GetRepeatedInt32(m, f, index);
      return {};
    case FieldDescriptor::CPPTYPE_INT64:
      out = one ? r->GetInt64(m, f) : r->GetRepeatedInt64(m, f, index);
      return {};
    case FieldDescriptor::CPPTYPE_UINT32:
      out = one ? r->GetUInt32(m, f) : r->GetRepeatedUInt32(m, f, index);
      return {};
    case FieldDescriptor::CPPTYPE_UINT64:
      out = one ? r->GetUInt64(m, f) : r->GetRepeatedUInt64(m, f, index);
      return {};
    case FieldDescriptor::CPPTYPE_BOOL:
      out = one ? r->GetBool(m, f) : r->GetRepeatedBool(m, f, index);
      return {};
    case FieldDescriptor::CPPTYPE_ENUM:
      out = one ? r->GetEnumValue(m, f) : r->GetRepeatedEnumValue(m, f, index);
      return {};
    case FieldDescriptor::CPPTYPE_DOUBLE:
      // Floating-point values go through the codec, which can refuse one; the integer cases are
      // assigned directly and cannot fail.
      return api::json::Codec<double>::Write(one ? r->GetDouble(m, f) : r->GetRepeatedDouble(m, f, index), out);
    case FieldDescriptor::CPPTYPE_FLOAT:
      return api::json::Codec<float>::Write(one ? r->GetFloat(m, f) : r->GetRepeatedFloat(m, f, index), out);
    case FieldDescriptor::CPPTYPE_STRING: {
      // The returned reference may point into scratch, so scratch must live as long as s.
      std::string scratch;
      const std::string& s =
          one ? r->GetStringReference(m, f, &scratch) : r->GetRepeatedStringReference(m, f, index, &scratch);
      // Bytes and text share one C++ type and are told apart by the declared type. Bytes must not
      // pass through ToValidUTF8, which would alter them.
      if (f->type() == FieldDescriptor::TYPE_BYTES) {
        out = api::EncodeBinary(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
      } else {
        out = ToValidUTF8(s);
      }
      return {};
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return writeMessage(one ? r->GetMessage(m, f) : r->GetRepeatedMessage(m, f, index), out);
  }
  // Every case above returns, so only a type that none of them names gets here.
  return Errorf("json: unsupported field type of {}", f->full_name());
}

Error writeMessage(const Message& m, Value& out) {
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  // Starts as an object, so a message with no field to write gives {} and not null.
  Value obj = Value::object();
  // field(i) walks the fields in declaration order. HasField is false exactly for a field
  // without presence at its zero value, an absent message and an unset one-of member.
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    // Lists are handled first because HasField may be asked only about fields that are not
    // repeated.
    if (f->is_repeated()) {
      const int n = r->FieldSize(m, f);
      if (n == 0) continue;
      Value list = Value::array();
      for (int k = 0; k < n; ++k) {
        Value item;
        if (auto err = writeValue(m, f, k, item)) return err;
        list.push_back(std::move(item));
      }
      // The ordered JSON type keeps keys as inserted, which carries the walk's order into the
      // text.
      obj[f->name()] = std::move(list);
    } else if (r->HasField(m, f)) {
      Value v;
      if (auto err = writeValue(m, f, -1, v)) return err;
      obj[f->name()] = std::move(v);
    }
  }
  // out is assigned only after the last field, so an error on the way leaves it untouched.
  out = std::move(obj);
  return {};
}

}  // namespace

Error WriteState(const Message& state, Value& out) {
  Value v;
  if (auto err = writeMessage(state, v)) return err;
  out = std::move(v);
  return {};
}

Result<std::string> MarshalState(const Message& state) {
  Value v;
  if (auto err = writeMessage(state, v)) return Fail(err);
  // An indent of -1 gives a single line, and false keeps non-ASCII characters as they are. With
  // the replace handler, dump does not throw on invalid UTF-8.
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

}  // namespace orvanta::viewmodels
