#include "logx/logx.h"

#include <atomic>
#include <boost/stacktrace.hpp>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <pthread.h>
#endif

namespace quarvel::logx {

namespace {

std::mutex& outMu() {
  static std::mutex mu;
  return mu;
}
std::function<void(std::string_view)>& outFn() {
  static std::function<void(std::string_view)> fn;
  return fn;
}
std::function<long long()>& nowFn() {
  static std::function<long long()> fn;
  return fn;
}

// Unicode white space at s[i]: its byte length, or 0.
size_t spaceLen(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 &&
      (at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return at(2) >= 0x80 ? 3 : 0;                             // U+2000..200A, 2028, 2029, 202F
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Trims Unicode white space as Go's strings.TrimSpace.
std::string_view trim(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = spaceLen(s, i);
    if (n == 0) break;
    i += n;
  }
  s.remove_prefix(i);
  while (!s.empty()) {
    bool cut = false;
    for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      size_t pos = s.size() - back;
      if (spaceLen(s, pos) == back) {
        s.remove_suffix(back);
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  return s;
}

std::string header() {
  long long now = nowFn() ? nowFn()() : static_cast<long long>(::time(nullptr));
  // Entries come in bursts: the local time is worked out once per second and thread.
  thread_local long long cachedSecond = -1;
  thread_local std::string cached;
  if (now == cachedSecond) return cached;
  time_t t = static_cast<time_t>(now);
  struct tm tmv {};
  {
    // std::localtime fills one buffer shared by the process; nothing else here calls it.
    static std::mutex localtimeMu;
    std::lock_guard lk(localtimeMu);
    if (const struct tm* local = std::localtime(&t)) tmv = *local;
  }
  cached = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tmv.tm_year + 1900, tmv.tm_mon + 1,
                       tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  cachedSecond = now;
  return cached;
}

void writeEntry(std::string_view line) {
  std::string entry = header();
  entry.append(line);
  if (entry.empty() || entry.back() != '\n') entry.push_back('\n');
  std::lock_guard lk(outMu());
  if (outFn()) {
    outFn()(entry);
    return;
  }
  // The standard error stream is unbuffered, so the entry reaches the file in one write; a
  // failure is not reported (logging never fails its caller).
  std::fwrite(entry.data(), 1, entry.size(), stderr);
  std::fflush(stderr);
}

std::string prefixOf(std::string_view level, std::string_view component) {
  std::string prefix = "[";
  prefix.append(level);
  prefix.push_back(']');
  std::string_view c = trim(component);
  if (!c.empty()) {
    prefix.push_back('[');
    prefix.append(c);
    prefix.push_back(']');
  }
  return prefix;
}

}  // namespace

void Printf(std::string_view level, std::string_view component, std::string_view format,
            fmt::format_args args) {
  std::string prefix = prefixOf(level, component);
  if (trim(format).empty()) {
    writeEntry(prefix);
    return;
  }
  std::string msg;
  try {
    msg = fmt::vformat(format, args);
  } catch (const std::exception& e) {
    msg = std::string(format) + " (bad format: " + e.what() + ")";
  }
  writeEntry(prefix + " " + msg);
}

void Line(std::string_view level, std::string_view component, std::string_view message) {
  std::string prefix = prefixOf(level, component);
  if (trim(message).empty()) {
    writeEntry(prefix);
    return;
  }
  std::string line = prefix;
  line.push_back(' ');
  line.append(message);
  writeEntry(line);
}

namespace {

// Set once the symboliser is gone. Constant-initialised and trivially destructible, so it can be
// read at any point of static destruction.
constinit std::atomic<bool> symbolizerGone{false};

// Turning frame addresses into names, files and lines goes through libbacktrace, whose state
// Boost keeps per thread and never frees (tens of megabytes for a binary with debug info). Every
// trace is therefore symbolised on one long-lived thread, so that state exists once for the
// process however many threads format stacks. Capturing the frames stays on the caller's thread.
// The symboliser owns its thread and joins it when it is destroyed at the process's exit; a trace
// asked for after that (by another static object's destructor) is symbolised on the caller's
// thread.
class Symbolizer {
 public:
  // The process's symboliser, or nullptr once it was destroyed at exit.
  static Symbolizer* Instance() {
    if (symbolizerGone.load(std::memory_order_acquire)) return nullptr;
    static Symbolizer s;
    return &s;
  }

  ~Symbolizer() {
    symbolizerGone.store(true, std::memory_order_release);
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    // A caller still waking up from its answer leaves before the lock goes.
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return waiting_ == 0; });
  }

  std::string Format(const boost::stacktrace::stacktrace& trace) {
    if (onThread_) return formatHere(trace);  // a trace asked for while symbolising
    auto job = std::make_shared<Job>();
    job->trace = &trace;
    {
      std::unique_lock lk(mu_);
      if (!started_) start();
      if (!running_ || stopping_) {
        lk.unlock();
        return formatHere(trace);  // no thread could be started: pay the state once here
      }
      jobs_.push_back(job);
      ++waiting_;
    }
    cv_.notify_all();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return job->done; });
    if (--waiting_ == 0 && stopping_) cv_.notify_all();
    return std::move(job->out);
  }

  static std::string formatHere(const boost::stacktrace::stacktrace& trace) {
    std::ostringstream os;
    os << trace;
    return os.str();
  }

 private:
  struct Job {
    const boost::stacktrace::stacktrace* trace = nullptr;
    std::string out;
    bool done = false;
  };

  // Called with mu_ held.
  void start() {
    started_ = true;
    try {
      thread_ = std::thread([this] { run(); });
      running_ = true;
    } catch (const std::system_error&) {
      running_ = false;
    }
  }

  // Symbolises the queued traces until the symboliser stops; a stop waits for the queue to
  // empty, so no caller is left waiting.
  void run() {
#if defined(__linux__)
    (void)pthread_setname_np(pthread_self(), "q-log");
#endif
    onThread_ = true;
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !jobs_.empty() || stopping_; });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      std::string out;
      try {
        out = formatHere(*job->trace);
      } catch (...) {
        out = "(stack trace unavailable)";
      }
      lk.lock();
      job->out = std::move(out);
      job->done = true;
      cv_.notify_all();
    }
  }

  static thread_local bool onThread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> jobs_;
  std::thread thread_;
  bool started_ = false;
  bool running_ = false;
  bool stopping_ = false;
  int waiting_ = 0;  // callers whose job is queued or not yet taken back
};

thread_local bool Symbolizer::onThread_ = false;

// The stack below the caller's `skip` innermost frames (this helper included).
[[gnu::noinline]] std::string stackFrom(size_t skip) {
  boost::stacktrace::stacktrace trace(skip + 1, static_cast<size_t>(-1));
  Symbolizer* symbolizer = Symbolizer::Instance();
  return std::string(trim(symbolizer ? symbolizer->Format(trace) : Symbolizer::formatHere(trace)));
}

}  // namespace

std::string StackTrace() {
  return stackFrom(1);
}

// The trace starts at the frame that raised the panic.
Panic::Panic(std::string message) : message_(std::move(message)), stack_(stackFrom(1)) {}

std::string CurrentExceptionText() {
  auto ep = std::current_exception();
  if (!ep) return "unknown panic";
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "unknown panic";
  } catch (...) {
    return "unknown panic";
  }
}

void LogCurrentException(std::string_view component, std::string_view context) {
  std::string ctx(trim(context));
  if (ctx.empty()) ctx = "panic recovered";
  std::string value = CurrentExceptionText();
  std::string stack;
  try {
    std::rethrow_exception(std::current_exception());
  } catch (const Panic& p) {
    stack = p.Stack();
  } catch (...) {
    stack = StackTrace();
  }
  Line("ERROR", component, ctx + ": " + value + "\n" + stack);
}

bool Recover(std::string_view component, std::string_view context,
             const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (...) {
    LogCurrentException(component, context);
    return false;
  }
}

std::string AuthTokenSummary(std::string_view token) {
  return trim(token).empty() ? "not configured" : "configured";
}

void SetOutput(std::function<void(std::string_view)> out) {
  std::lock_guard lk(outMu());
  outFn() = std::move(out);
}

void SetNowForTest(std::function<long long()> unixSeconds) {
  nowFn() = std::move(unixSeconds);
}

}  // namespace quarvel::logx
