#pragma once
// Error values: a message, an optional wrapped cause and an optional identity.
// Wrap("open index", cause) reads "open index: <cause>" and keeps the cause's identity
// testable through any number of wraps (Is), like Go's "%w".

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quarvel::util {

// Identity of an error: a sentinel compared by address. Define one per fixed error value:
//   inline const ErrorKind ErrInputNotSupported{"input not supported"};
struct ErrorKind {
  const char* text;
};

// Well-known identities.
extern const ErrorKind kErrNotExist;          // the file or folder does not exist
extern const ErrorKind kErrExist;             // the file or folder already exists
extern const ErrorKind kErrPermission;        // permission denied
extern const ErrorKind kErrEOF;               // "EOF"
extern const ErrorKind kErrContextCanceled;   // "context canceled"
extern const ErrorKind kErrDeadlineExceeded;  // "context deadline exceeded"
extern const ErrorKind kErrBrokenPipe;        // "broken pipe"

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}
  Error(std::string message, const ErrorKind* kind) : msg_(std::move(message)), kind_(kind) {}
  // An error whose text is the kind's own text.
  static Error Of(const ErrorKind& kind) { return Error(kind.text, &kind); }
  // An OS error from errno: text is strerror-like ("no such file or directory"), with the
  // matching identity (not-exist, exist, permission, broken pipe) when there is one.
  static Error FromErrno(int err);
  // "op path: text" in Go's *PathError form, keeping the errno identity.
  static Error FromErrno(int err, std::string_view op, std::string_view path);

  // Full text: own message, then ": " and the cause's text when wrapping.
  std::string Message() const;
  const std::string& OwnMessage() const { return msg_; }
  const ErrorKind* Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }
  int Errno() const { return errno_; }

  // True when this error or any error it wraps has the identity.
  bool Is(const ErrorKind& kind) const;
  // The errno of the first OS error in the chain, or 0.
  int FindErrno() const;

  friend Error Wrap(std::string_view context, Error cause);

 private:
  std::string msg_;
  const ErrorKind* kind_ = nullptr;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

// "context: cause" with the cause kept inspectable.
Error Wrap(std::string_view context, Error cause);
// A plain error with a fixed text and no identity (Go's errors.New / fmt.Errorf without %w).
inline Error Errorf(std::string message) {
  return Error(std::move(message));
}

inline bool Is(const Error& err, const ErrorKind& kind) {
  return err.Is(kind);
}
inline bool IsNotExist(const Error& err) {
  return err.Is(kErrNotExist);
}

// A value or an error. The type is [[nodiscard]]: a call whose Result or Status is dropped does
// not compile with -Werror, so every error is either handled or dropped on purpose with (void).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const ErrorKind& kind) {
  return std::unexpected<Error>(Error::Of(kind));
}
inline Status Ok() {
  return {};
}

}  // namespace quarvel::util

// Return on error: QUARVEL_TRY(expr) evaluates a Status or Result and returns its error from
// the enclosing function (which returns a Status or Result) when it failed; the value, if any,
// is dropped. QUARVEL_TRY_ASSIGN(decl, expr) also binds the value: QUARVEL_TRY_ASSIGN(auto f,
// Open(path)); QUARVEL_TRY_ASSIGN(text, ReadFile(path)).
#define QUARVEL_TRY_CONCAT_INNER(a, b) a##b
#define QUARVEL_TRY_CONCAT(a, b) QUARVEL_TRY_CONCAT_INNER(a, b)
#define QUARVEL_TRY(expr)                                                  \
  do {                                                                     \
    if (auto quarvel_try_result = (expr); !quarvel_try_result)             \
      return ::quarvel::util::Fail(std::move(quarvel_try_result).error()); \
  } while (false)
#define QUARVEL_TRY_ASSIGN(decl, expr) \
  QUARVEL_TRY_ASSIGN_IMPL(QUARVEL_TRY_CONCAT(quarvel_try_result_, __LINE__), decl, expr)
#define QUARVEL_TRY_ASSIGN_IMPL(tmp, decl, expr)                  \
  auto tmp = (expr);                                              \
  if (!tmp) return ::quarvel::util::Fail(std::move(tmp).error()); \
  decl = std::move(*tmp)
