#include "utils/error.h"

#include <exception>
#include <stdexcept>

namespace orvanta {

Error::Error(std::string text, ErrorKind kind) : node_(std::make_shared<Node>()) {
  node_->text = std::move(text);
  node_->kind = kind;
}

const std::string& Error::Text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

Error Wrap(const Error& cause, std::string_view prefix) {
  if (!cause) return {};
  return WrapAs(cause, fmt::format("{}: {}", prefix, cause.Text()));
}

Error WrapAs(const Error& cause, std::string text) {
  if (!cause) return {};
  Error e(std::move(text));
  e.node_->cause = cause;
  return e;
}

Error WrapText(const Error& cause, std::string_view prefix) {
  if (!cause) return {};
  return Error(fmt::format("{}: {}", prefix, cause.Text()));
}

bool Is(const Error& err, ErrorKind kind) {
  for (Error e = err; e; e = e.Cause()) {
    if (e.Kind() == kind) return true;
  }
  return false;
}

bool Is(const Error& err, const Error& target) {
  for (Error e = err; e; e = e.Cause()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

const Error& Cancelled() {
  static const Error e("context canceled", ErrorKind::Cancelled);
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e("context deadline exceeded", ErrorKind::DeadlineExceeded);
  return e;
}

Error PanicError(std::string_view what) {
  return Error(fmt::format("panic: {}", what), ErrorKind::Panic);
}

std::string CurrentExceptionText() {
  auto current = std::current_exception();
  if (!current) return "unknown exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "null";
  } catch (const Error& e) {
    return e.Text();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace orvanta
