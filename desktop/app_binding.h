// The binding table: the methods of App that the front end calls by name, each with its
// positional JSON arguments, answering its JSON result or a failure text.
//
// Each area of App adds its methods with its own bind function (bindAppMethods in app.cpp); the
// table (BoundMethods) is built once from all of them. A method is usually bound with Method,
// which reads each argument by the parameter's type (api/json.h: strings, booleans, integers,
// reals, records; `Json` takes any value; null gives the zero value) and writes the result:
//   void -> null; Error -> null, or the failure; Result<T> -> T or the failure; std::optional<T>
//   -> T or null; a view state (a protobuf message, or a shared pointer to one) -> its JSON form
//   (viewmodels::WriteState); anything else by its json::Codec.
//
// Failure texts name the method: "<method>: wants 2 arguments, got 1", "<method>: argument 2
// (on): json: cannot unmarshal string into value of type bool", "<method>: arguments must be a
// list"; an error value's own text; "unknown method: <name>". Call catches an exception escaping
// a method, logs it at ERROR ("bound method raised", `method`, `err`) and answers its text; a
// method bound as raising (Raises) also logs its error value so.
//
// Stateless apart from the table, which is read-only once built; any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/message.h>

#include "api/json.h"
#include "desktop/app.h"
#include "desktop/app_json.h"
#include "utils/error.h"
#include "viewmodels/state_json.h"

namespace orvanta::desktop {

// One bound method: App, the argument list (a JSON array) -> the result.
using BoundMethod = std::function<Result<Json>(App& app, const Json& args)>;

struct Binding {
  BoundMethod call;
  // The method "raises" on error: its failure is logged like an escaped exception.
  bool raises = false;
};

class Bindings {
 public:
  // Adds a method; a name bound twice is a broken invariant (std::logic_error).
  void Add(std::string name, BoundMethod method, bool raises = false);
  // The method, or null for an unknown name.
  const Binding* Find(std::string_view name) const;
  // The bound names, sorted.
  std::vector<std::string> Names() const;
  // Calls the method name with args (a JSON array) on app; see the file comment.
  Result<Json> Call(App& app, std::string_view name, const Json& args) const;

 private:
  std::map<std::string, Binding, std::less<>> methods_;
};

// Marks a method as raising on error (Bindings::Add).
inline constexpr bool Raises = true;

// The areas' bind functions, each in its area's file.
void bindAppMethods(Bindings& table);
void bindBackupMethods(Bindings& table);
void bindEventMethods(Bindings& table);
void bindImportMethods(Bindings& table);
void bindExportMethods(Bindings& table);
void bindTaskMethods(Bindings& table);
void bindDoctorMethods(Bindings& table);

// Every bound method of App.
const Bindings& BoundMethods();

// BoundMethods().Call.
Result<Json> Call(App& app, std::string_view name, const Json& args);

namespace binding_detail {

// A shared pointer to a view state.
template <class T>
struct isSharedState : std::false_type {};
template <class T>
struct isSharedState<std::shared_ptr<T>> : std::is_base_of<google::protobuf::Message, std::remove_cv_t<T>> {};
template <class T>
struct isResult : std::false_type {};
template <class T>
struct isResult<Result<T>> : std::true_type {};

template <class T>
Result<Json> toJson(const T& value) {
  if constexpr (std::is_same_v<T, Error>) {
    if (value) return Fail(value);
    return Json(nullptr);
  } else if constexpr (isResult<T>::value) {
    if (!value) return Fail(value.error());
    if constexpr (std::is_void_v<typename T::value_type>) {
      return Json(nullptr);
    } else {
      return toJson(*value);
    }
  } else if constexpr (std::is_base_of_v<google::protobuf::Message, T>) {
    Json out;
    if (Error err = viewmodels::WriteState(value, out)) return Fail(err);
    return out;
  } else if constexpr (isSharedState<T>::value) {
    if (!value) return Json(nullptr);
    return toJson(*value);
  } else {
    Json out;
    if (Error err = api::json::Codec<T>::Write(value, out)) return Fail(err);
    return out;
  }
}

// The i-th parameter's name for failure texts: the given name, else its position.
inline std::string argName(const std::vector<std::string>& names, size_t i) {
  return i < names.size() ? fmt::format("{} ({})", i + 1, names[i]) : fmt::format("{}", i + 1);
}

template <class... Args, size_t... I>
Error readArgs(std::string_view method, const std::vector<std::string>& names, const Json& args,
               std::tuple<Args...>& out, std::index_sequence<I...>) {
  Error err;
  auto readOne = [&](size_t i, auto& slot) {
    using T = std::remove_cvref_t<decltype(slot)>;
    if (Error e = api::json::Codec<T>::Read(args[i], slot)) {
      err = Errorf("{}: argument {}: {}", method, argName(names, i), e.Text());
      return false;
    }
    return true;
  };
  (void)readOne;
  (void)(readOne(I, std::get<I>(out)) && ...);
  return err;
}

}  // namespace binding_detail

// Binds a member function of App; names are its parameters' names for failure texts.
template <class R, class... Params>
BoundMethod Method(std::string method, R (App::*fn)(Params...), std::vector<std::string> names = {}) {
  return [method = std::move(method), fn, names = std::move(names)](App& app, const Json& args) -> Result<Json> {
    if (!args.is_array()) return Fail(Errorf("{}: arguments must be a list", method));
    if (args.size() != sizeof...(Params)) {
      return Fail(Errorf("{}: wants {} argument{}, got {}", method, sizeof...(Params),
                         sizeof...(Params) == 1 ? "" : "s", args.size()));
    }
    std::tuple<std::remove_cvref_t<Params>...> values;
    if (Error err = binding_detail::readArgs(method, names, args, values, std::index_sequence_for<Params...>{})) {
      return Fail(err);
    }
    if constexpr (std::is_void_v<R>) {
      std::apply([&](auto&... v) { (app.*fn)(v...); }, values);
      return Json(nullptr);
    } else {
      return binding_detail::toJson(std::apply([&](auto&... v) { return (app.*fn)(v...); }, values));
    }
  };
}

// Adds name bound to fn (Method) to table.
template <class R, class... Params>
void Bind(Bindings& table, const std::string& name, R (App::*fn)(Params...), std::vector<std::string> names = {},
          bool raises = false) {
  table.Add(name, Method(name, fn, std::move(names)), raises);
}

}  // namespace orvanta::desktop
