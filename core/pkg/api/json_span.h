// Request bodies that are a view of a list, such as one batch of a longer list: written as a JSON
// array exactly like the std::vector of the same items, without copying the items first.
#pragma once

#include <span>
#include <string>

#include "api/json.h"

namespace orvanta::api::json {

template <class T>
struct Codec<std::span<const T>> {
  static Error Write(std::span<const T> v, Value& out) { return detail::WriteList<T>(v, out); }
  static bool IsEmpty(std::span<const T> v) { return v.empty(); }
  static std::string Name() { return "[]" + Codec<T>::Name(); }
};

}  // namespace orvanta::api::json
