// Test support: every message of the view-state schema, and instances with every field set.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "viewmodels/dtos.pb.h"
#include "viewmodels/viewmodels.pb.h"

namespace orvanta::viewmodels::schema_testing {

// The messages of both schema files, in declaration order.
inline std::vector<const google::protobuf::Descriptor*> AllSchemaMessages() {
  std::vector<const google::protobuf::Descriptor*> out;
  for (const auto* file : {::AppState::descriptor()->file(), dto::SyncStateSnapshot::descriptor()->file()}) {
    for (int i = 0; i < file->message_type_count(); ++i) out.push_back(file->message_type(i));
  }
  return out;
}

// Fills every field of m with a value that is not its zero value: number n of a field gives the
// integer 2^53 + n (int64) or n + 1000 (int32), the text "v<n>", the bytes 0xfb 0xff 0x00, the
// enum's last declared value, true, 0.5 + n, and nested messages filled alike; lists get two
// elements. Of a one-of only the last member stays set.
inline void FillMessage(google::protobuf::Message& m) {
  using google::protobuf::FieldDescriptor;
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    const int n = f->number();
    const int times = f->is_repeated() ? 2 : 1;
    for (int k = 0; k < times; ++k) {
      const bool rep = f->is_repeated();
      switch (f->cpp_type()) {
        case FieldDescriptor::CPPTYPE_INT32:
          rep ? r->AddInt32(&m, f, n + 1000 + k) : r->SetInt32(&m, f, n + 1000);
          break;
        case FieldDescriptor::CPPTYPE_INT64:
          rep ? r->AddInt64(&m, f, (int64_t{1} << 53) + n + k) : r->SetInt64(&m, f, (int64_t{1} << 53) + n);
          break;
        case FieldDescriptor::CPPTYPE_UINT32:
          rep ? r->AddUInt32(&m, f, n) : r->SetUInt32(&m, f, n);
          break;
        case FieldDescriptor::CPPTYPE_UINT64:
          rep ? r->AddUInt64(&m, f, n) : r->SetUInt64(&m, f, n);
          break;
        case FieldDescriptor::CPPTYPE_BOOL:
          rep ? r->AddBool(&m, f, true) : r->SetBool(&m, f, true);
          break;
        case FieldDescriptor::CPPTYPE_DOUBLE:
          rep ? r->AddDouble(&m, f, 0.5 + n) : r->SetDouble(&m, f, 0.5 + n);
          break;
        case FieldDescriptor::CPPTYPE_FLOAT:
          rep ? r->AddFloat(&m, f, 0.5f + n) : r->SetFloat(&m, f, 0.5f + n);
          break;
        case FieldDescriptor::CPPTYPE_ENUM: {
          const auto* e = f->enum_type();
          const int v = e->value(e->value_count() - 1)->number();
          rep ? r->AddEnumValue(&m, f, v) : r->SetEnumValue(&m, f, v);
          break;
        }
        case FieldDescriptor::CPPTYPE_STRING: {
          std::string s =
              f->type() == FieldDescriptor::TYPE_BYTES ? std::string("\xfb\xff\x00", 3) : "v" + std::to_string(n);
          rep ? r->AddString(&m, f, s) : r->SetString(&m, f, s);
          break;
        }
        case FieldDescriptor::CPPTYPE_MESSAGE:
          FillMessage(rep ? *r->AddMessage(&m, f) : *r->MutableMessage(&m, f));
          break;
      }
    }
  }
}

inline std::unique_ptr<google::protobuf::Message> FilledMessage(const google::protobuf::Descriptor* d) {
  std::unique_ptr<google::protobuf::Message> m(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
  FillMessage(*m);
  return m;
}

// A message of type M set up by fill, as the base type (tables of cases hold many types).
template <class M>
std::unique_ptr<google::protobuf::Message> MakeMessage(void (*fill)(M&)) {
  auto m = std::make_unique<M>();
  fill(*m);
  return m;
}

}  // namespace orvanta::viewmodels::schema_testing
