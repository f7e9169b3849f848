#pragma once
// Collects the process log's entries while it lives, for tests that check what was logged or
// keep a noisy component's lines out of the test output.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quarvel::testing {

class LogCapture {
 public:
  // Takes the log's output from here on; the destructor gives it back to standard error.
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void Clear();
  // The entries so far, each as written (header, message and line end).
  std::vector<std::string> Lines() const;
  // Every entry so far, one after the other.
  std::string Text() const;
  // How many entries contain every one of the parts.
  size_t Count(std::initializer_list<std::string_view> parts) const;
  bool Contains(std::string_view part) const { return Count({part}) > 0; }
  // Waits until the entries so far hold the text; false after the timeout.
  bool WaitFor(std::string_view text,
               std::chrono::nanoseconds timeout = std::chrono::seconds(10)) const;

 private:
  std::string textLocked() const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace quarvel::testing
