#pragma once
// The process-wide log: one stream of lines on standard error, each
//   YYYY/MM/DD HH:MM:SS [LEVEL][component] message
// (local time). Every entry is one write under one process-wide lock, so lines of concurrent
// tasks never interleave. Formats use fmt's syntax ("{}"); "%q"-style quoting comes from
// util::Quote at the call site.

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace quarvel::logx {

// The one writer behind Info, Warn and Error. A blank format writes the header and the bare
// prefix, ignoring the arguments; otherwise the prefix, one blank and the message.
void Printf(std::string_view level, std::string_view component, std::string_view format,
            fmt::format_args args);

inline std::string_view sv(fmt::string_view v) {
  return {v.data(), v.size()};
}

template <class... Args>
void Info(std::string_view component, fmt::format_string<Args...> format, Args&&... args) {
  Printf("INFO", component, sv(static_cast<fmt::string_view>(format)),
         fmt::make_format_args(args...));
}
template <class... Args>
void Warn(std::string_view component, fmt::format_string<Args...> format, Args&&... args) {
  Printf("WARN", component, sv(static_cast<fmt::string_view>(format)),
         fmt::make_format_args(args...));
}
template <class... Args>
void Error(std::string_view component, fmt::format_string<Args...> format, Args&&... args) {
  Printf("ERROR", component, sv(static_cast<fmt::string_view>(format)),
         fmt::make_format_args(args...));
}
// A message written as it is (no format directives).
void Line(std::string_view level, std::string_view component, std::string_view message);

// An exception that records the stack where it was thrown, so a recovered failure shows the
// frames that raised it. Throw it (or a subclass) for "panics" of our own.
class Panic : public std::exception {
 public:
  explicit Panic(std::string message);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Stack() const { return stack_; }

 private:
  std::string message_;
  std::string stack_;
};

// The calling thread's current stack, one frame per line, trimmed.
std::string StackTrace();

// For use inside a catch block at a task boundary: logs the exception being handled at ERROR
// for the component as "<context>: <value>\n<stack>" (context trimmed, "panic recovered" when
// empty) and returns, so the task ends normally.
void LogCurrentException(std::string_view component, std::string_view context);

// The text form of the exception being handled ("unknown panic" for non-standard values).
std::string CurrentExceptionText();

// Runs fn as a task boundary: whatever escapes it is logged as LogCurrentException does.
// Returns false when fn failed.
bool Recover(std::string_view component, std::string_view context, const std::function<void()>& fn);

// "configured" when the token trimmed of white space is non-empty, else "not configured".
std::string AuthTokenSummary(std::string_view token);

// Test hooks: where entries go (nullptr restores standard error) and the header's clock
// (Unix seconds; nullptr restores the real clock).
void SetOutput(std::function<void(std::string_view entry)> out);
void SetNowForTest(std::function<long long()> unixSeconds);

}  // namespace quarvel::logx
