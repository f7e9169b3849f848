/*
 * Stores each entry the log hands over in a vector, and answers queries by scanning that vector,
 * all under one mutex. Each append wakes the waiting callers, which then search again from the
 * start.
 */
#include "support/log_capture.h"

#include "logx/logx.h"

namespace quarvel::testing {

LogCapture::LogCapture() {
  logx::SetOutput([this](std::string_view entry) {
    {
      std::lock_guard lk(mu_);
      lines_.emplace_back(entry);
    }
    // Notified after the lock is released, so a woken waiter need not block on mu_.
    cv_.notify_all();
  });
}

LogCapture::~LogCapture() {
  logx::SetOutput(nullptr);
}

void LogCapture::Clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::string LogCapture::Text() const {
  std::lock_guard lk(mu_);
  return textLocked();
}

std::string LogCapture::textLocked() const {
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

bool LogCapture::WaitFor(std::string_view text, std::chrono::nanoseconds timeout) const {
  std::unique_lock lk(mu_);
  // The search covers the joined entries, so a match may span two of them.
  return cv_.wait_for(lk, timeout,
                      [&] { return textLocked().find(text) != std::string::npos; });
}

size_t LogCapture::Count(std::initializer_list<std::string_view> parts) const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& l : lines_) {
    bool all = true;
    for (auto p : parts) all = all && l.find(p) != std::string::npos;
    n += all;
  }
  return n;
}

}  // namespace quarvel::testing
