// Generic helpers over lists and maps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace orvanta {

// f applied to every element, in input order.
template <class T, class F>
auto Map(const std::vector<T>& in, F&& f) {
  std::vector<std::decay_t<std::invoke_result_t<F&, const T&>>> out;
  out.reserve(in.size());
  for (const auto& v : in) out.push_back(f(v));
  return out;
}

// f (giving a Result) applied in order; the first error stops the walk and is returned.
template <class T, class F>
auto MapError(const std::vector<T>& in, F&& f) -> Result<std::vector<typename std::invoke_result_t<F&, const T&>::value_type>> {
  std::vector<typename std::invoke_result_t<F&, const T&>::value_type> out;
  out.reserve(in.size());
  for (const auto& v : in) {
    auto r = f(v);
    if (!r) return Fail(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// A map of the same kind with the same keys and f of each value.
template <template <class...> class M, class K, class V, class... Rest, class F>
auto MapMap(const M<K, V, Rest...>& in, F&& f) {
  M<K, std::decay_t<std::invoke_result_t<F&, const V&>>> out;
  for (const auto& [k, v] : in) out.emplace(k, f(v));
  return out;
}

// The values of a map, in its iteration order.
template <class M>
auto MapToSlice(const M& in) {
  std::vector<typename M::mapped_type> out;
  out.reserve(in.size());
  for (const auto& [k, v] : in) out.push_back(v);
  return out;
}

// The last element, or nullptr for an empty list.
template <class T>
const T* Last(const std::vector<T>& in) {
  return in.empty() ? nullptr : &in.back();
}

// The elements from offset up to offset + size or the end, whichever comes first; empty when
// offset is at or past that end. A view into `in`.
template <class T>
std::span<const T> SliceWindow(const std::vector<T>& in, size_t offset, size_t size) {
  if (offset >= in.size()) return {};
  return std::span<const T>(in).subspan(offset, std::min(size, in.size() - offset));
}

// Calls Close() on every value (pointer-like), ignoring results.
template <class M>
void CloseAllMap(M& values) {
  for (auto& [k, v] : values) {
    if (v) (void)v->Close();
  }
}

// base raised to exp with 64-bit wrap-around; 1 for exp <= 0.
constexpr int64_t IntPow(int64_t base, int64_t exp) {
  uint64_t result = 1;
  for (int64_t i = 0; i < exp; i++) result *= static_cast<uint64_t>(base);
  return static_cast<int64_t>(result);
}

}  // namespace orvanta
