/*
 * Builds and combines error values whose state sits in a shared node, with no node at all meaning
 * success. Wrapping puts a new node above the cause, joining lists several failures in one node,
 * and both forms of Is search the resulting tree through anyInChain. The code here writes to a
 * node only before it returns the new Error, which is why copies can share it without a lock.
 */
#include "utils/error.h"

#include <exception>
#include <stdexcept>

namespace orvanta {

Error::Error(std::string text, ErrorKind kind) : node_(std::make_shared<Node>()) {
  node_->text = std::move(text);
  node_->kind = kind;
}

// For a failure the reference points into the shared node, so it lasts as long as some copy of the
// error does.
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

Error JoinErrors(std::span<const Error> errs) {
  std::vector<Error> failures;
  for (const Error& e : errs) {
    if (e) failures.push_back(e);
  }
  if (failures.empty()) return {};
  // Handing back the failure itself keeps its node, so SameAs still matches it.
  if (failures.size() == 1) return failures.front();
  std::string text;
  for (const Error& e : failures) {
    if (!text.empty()) text += '\n';
    text += e.Text();
  }
  Error joined(std::move(text));
  joined.node_->joined = std::move(failures);
  return joined;
}

namespace {

template <class Match>
bool anyInChain(const Error& err, const Match& match) {
  // Depth first: a node, then its joined errors with all below them, then its cause. Holding e by
  // value keeps the current node alive during the step.
  for (Error e = err; e; e = e.Cause()) {
    if (match(e)) return true;
    for (const Error& j : e.Joined()) {
      if (anyInChain(j, match)) return true;
    }
  }
  return false;
}

}  // namespace

bool Is(const Error& err, ErrorKind kind) {
  return anyInChain(err, [kind](const Error& e) { return e.Kind() == kind; });
}

bool Is(const Error& err, const Error& target) {
  return anyInChain(err, [&target](const Error& e) { return e.SameAs(target); });
}

// Never destroyed: a context may still be cancelled while the program's statics are destroyed
// (a service closed by a static's destructor), and copies of these share their node.
const Error& Cancelled() {
  static const Error& e = *new Error("context canceled", ErrorKind::Cancelled);
  return e;
}

const Error& DeadlineExceeded() {
  static const Error& e = *new Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
  return e;
}

Error PanicError(std::string_view what) {
  return Error(fmt::format("panic: {}", what), ErrorKind::Panic);
}

std::string CurrentExceptionText() {
  auto current = std::current_exception();
  if (!current) return "unknown exception";
  try {
    // Rethrowing recovers the type of the exception, so the handlers below can pick its text.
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
