// Errors as values.
//
// An `Error` is empty on success. Otherwise it carries its full text, an optional kind, an
// optional typed payload and the cause it wraps. Copies share one immutable node, so errors
// are cheap to pass around and safe to read from any thread.
//
//   if (auto err = DoThing(); err) return Wrap(err, "failed to do thing");
//   Result<int> r = Parse(s);  if (!r) return Fail(r.error());
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace orvanta {

// Kinds that callers test for with Is(). A kind belongs to the node that set it; wrapping keeps
// the cause, so Is() still finds it below any number of wraps.
enum class ErrorKind {
  None,
  Cancelled,             // "context canceled"
  DeadlineExceeded,      // "context deadline exceeded"
  NoRows,                // a single-row query found nothing
  Sqlite,                // payload: the SQLite codes and message (db component)
  RestStatus,            // payload: method, URL, status, body (api component)
  StorageQuotaExceeded,  // the service refuses new media for lack of space
  NotExist,              // a file or record that does not exist
  Panic,                 // an exception caught by a guard
  Unreachable,           // the peer could not be reached: name not resolved, no route
  ConnectionRefused,     // the peer's machine refused the connection
  Undecodable,           // a file's content cannot be decoded (a damaged or mislabelled image)
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  explicit Error(std::string text, ErrorKind kind = ErrorKind::None);

  // An error with a typed payload that As<P>() finds through any wrapping.
  template <class P>
  static Error WithPayload(std::string text, ErrorKind kind, P payload);

  // True when this is an error (Go's err != nil).
  explicit operator bool() const { return node_ != nullptr; }
  bool Ok() const { return node_ == nullptr; }

  // The full text, causes included ("a: b: context canceled"); empty on success.
  const std::string& Text() const;
  // The kind of this node only; Is() walks the chain.
  ErrorKind Kind() const;
  // The wrapped cause, or an empty error.
  Error Cause() const;
  // The errors of a JoinErrors result, in order; empty for any other error.
  std::span<const Error> Joined() const;

  // Payload of this node only when it has type P; As<P>() walks the chain.
  template <class P>
  const P* Payload() const;

  // Same node (not same text).
  bool SameAs(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node;
  std::shared_ptr<Node> node_;

  friend Error Wrap(const Error& cause, std::string_view prefix);
  friend Error WrapAs(const Error& cause, std::string text);
  friend Error JoinErrors(std::span<const Error> errs);
};

struct Error::Node {
  std::string text;
  ErrorKind kind = ErrorKind::None;
  Error cause;
  std::vector<Error> joined;
  std::type_index payloadType = typeid(void);
  std::shared_ptr<const void> payload;
};

inline ErrorKind Error::Kind() const { return node_ ? node_->kind : ErrorKind::None; }
inline Error Error::Cause() const { return node_ ? node_->cause : Error(); }
inline std::span<const Error> Error::Joined() const {
  return node_ ? std::span<const Error>(node_->joined) : std::span<const Error>();
}

template <class P>
Error Error::WithPayload(std::string text, ErrorKind kind, P payload) {
  Error e(std::move(text), kind);
  e.node_->payloadType = typeid(P);
  e.node_->payload = std::make_shared<const P>(std::move(payload));
  return e;
}

template <class P>
const P* Error::Payload() const {
  if (!node_ || !node_->payload || node_->payloadType != typeid(P)) return nullptr;
  return static_cast<const P*>(node_->payload.get());
}

// "prefix: cause" keeping the cause (Go's fmt.Errorf("prefix: %w", err)). An empty cause gives
// an empty error, so `return Wrap(f(), "x")` passes success through.
Error Wrap(const Error& cause, std::string_view prefix);
// A wrapped error whose whole text is given, for forms where the cause is not at the end
// ("... %w ..."); the cause is kept for Is()/As().
Error WrapAs(const Error& cause, std::string text);
// "prefix: cause" as plain text: the cause is dropped (Go's %v).
Error WrapText(const Error& cause, std::string_view prefix);

// Several failures as one error (Go's errors.Join): the errors that are not empty, their texts
// joined by "\n", one line each. Empty when all are empty; the error itself when only one is not.
// Is() and As() look into every joined error, in order; Cause() of the joined error is empty.
Error JoinErrors(std::span<const Error> errs);
inline Error JoinErrors(std::initializer_list<Error> errs) {
  return JoinErrors(std::span<const Error>(errs.begin(), errs.size()));
}

// A new error from a format (Go's errors.New / fmt.Errorf without %w).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// True when err or any cause (joined errors included) has the kind.
bool Is(const Error& err, ErrorKind kind);
// True when err or any cause (joined errors included) is the very node `target` (Go's errors.Is
// against a sentinel).
bool Is(const Error& err, const Error& target);

// The first payload of type P in the chain, joined errors searched in order, or nullptr.
template <class P>
const P* As(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    if (const P* p = e.Payload<P>()) return p;
    for (const Error& j : e.Joined()) {
      if (const P* p = As<P>(j)) return p;
    }
  }
  return nullptr;
}

// Common sentinels. Cancelled() and DeadlineExceeded() carry the texts of Go's context package.
const Error& Cancelled();
const Error& DeadlineExceeded();

// An error of kind Panic for an exception caught by a guard: "panic: <what>".
Error PanicError(std::string_view what);
// The text of the exception currently being handled (for catch (...) blocks).
std::string CurrentExceptionText();

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(Error err) : std::expected<T, Error>(std::unexpect, std::move(err)) {}  // NOLINT: implicit by design
};

// Turns an error into the failed form of any Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace orvanta

template <>
struct fmt::formatter<orvanta::Error> : fmt::formatter<std::string_view> {
  auto format(const orvanta::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Text()) : "<nil>", ctx);
  }
};
