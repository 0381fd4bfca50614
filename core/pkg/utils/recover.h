// The exception guard of functions that run on threads of their own.
//
//   try { Work(); } catch (...) { return RecoverFunction(); }
//   Error err = RunRecovering([&] { return Work(); });
//
// A recovered exception is never reported as success: it comes back as an error of kind Panic.
#pragma once

#include <type_traits>
#include <utility>

#include "utils/error.h"

namespace orvanta {

// Inside a catch block: logs "💥💥💥 recovering from panic" at ERROR with `err` (the
// exception's text) through the default logger, writes the current thread's stack to standard
// error and returns PanicError(text). Outside a catch block: returns an empty error.
Error RecoverFunction();

// Runs fn and returns its error (when it returns one), or the recovered error of an exception
// that left it.
template <class F>
Error RunRecovering(F&& fn) {
  try {
    if constexpr (std::is_same_v<std::invoke_result_t<F>, Error>) {
      return std::forward<F>(fn)();
    } else {
      std::forward<F>(fn)();
      return {};
    }
  } catch (...) {
    return RecoverFunction();
  }
}

}  // namespace orvanta
