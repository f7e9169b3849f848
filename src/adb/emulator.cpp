// Starting an emulator: the start-up log, the watch and the waiter that reaps it.

#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "adb/driver.h"
#include "config/environment.h"
#include "platform/child.h"
#include "platform/fs.h"
#include "util/task_runner.h"
#include "util/text.h"

namespace quarvel::adb {

namespace {

constexpr const char* kLogName = "quarvel_emulator_start.log";

// The log, open for writing by the copy threads: created 0600 and truncated, never through a
// symbolic link at its name; an existing file is brought to 0600.
class LogFile {
 public:
  // Opening can fail, so the caller gets either a log whose file is open or the error.
  static util::Result<std::shared_ptr<LogFile>> Create(const std::string& path) {
    QUARVEL_TRY_ASSIGN(auto file,
                       platform::OsFS().Open(path, platform::OpenMode::kCreatePrivate, 0600));
    auto f = std::make_shared<LogFile>();
    f->file_ = std::move(file);
    return f;
  }
  // Repeats until the file has taken all of data, since one write may accept only a part. A failed
  // or zero-length write drops the rest without a report, and after Close data is ignored because
  // file_ is null. The lock keeps the two copy threads from mixing inside a chunk.
  void Write(std::string_view data) {
    std::lock_guard lock(mu_);
    while (file_ && !data.empty()) {
      auto n = file_->Write(data);
      if (!n || *n == 0) return;
      data.remove_prefix(*n);
    }
  }
  // Can be called again, as the destructor does after an explicit Close: file_ is null by then.
  void Close() {
    std::lock_guard lock(mu_);
    if (file_) (void)file_->Close();
    file_.reset();
  }
  ~LogFile() { Close(); }

 private:
  std::mutex mu_;
  std::unique_ptr<platform::File> file_;
};

void copyInto(platform::PipeReader& pipe, LogFile& log) {
  char buf[8192];
  for (;;) {
    auto n = pipe.Read(buf, sizeof buf);
    if (!n || *n == 0) return;
    log.Write(std::string_view(buf, *n));
  }
}

// The one-slot result of the waiter: it never blocks, whether or not anybody still listens.
struct StartResult {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<util::Error> err;
};

// Searches from the end, so "a\n b \n\n" gives "b"; text of blank lines only gives an empty
// string.
std::string lastNonEmptyLine(std::string_view text) {
  auto lines = util::Split(text, "\n");
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (auto l = util::TrimSpace(*it); !l.empty()) return std::string(l);
  }
  return {};
}

}  // namespace

util::Result<std::string> emulatorLogPath() {
  const auto env = config::ProcessEnvironment();
  std::string dir = util::TrimSpaceCopy(env.Getenv ? env.Getenv("XDG_RUNTIME_DIR") : "");
  std::error_code ec;
  // The variable counts only when it names an existing directory; otherwise the log goes under the
  // home directory.
  if (dir.empty() || !std::filesystem::is_directory(dir, ec)) {
    if (!env.UserHomeDir) return util::Fail("home directory unknown");
    QUARVEL_TRY_ASSIGN(auto home, env.UserHomeDir());
    dir = (std::filesystem::path(home) / ".quarvel").string();
    std::filesystem::create_directories(dir, ec);
    if (ec) return util::Fail(util::Error::FromErrno(ec.value(), "mkdir", dir));
#ifndef _WIN32
    // Also narrows a directory that already existed, which create_directories leaves as it is. A
    // failure here is not reported and does not stop the start.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
#endif
  }
  return (std::filesystem::path(dir) / kLogName).string();
}

// Looks for a reason in a fixed order: the last log line starting with ERROR, then the wait error
// with its kind, then the last non-empty line, then a bare message. With "ERROR: a\nINFO b" the
// first rule picks "ERROR: a". An unreadable log counts as empty. The result is an error even for
// exit status 0.
util::Error buildEmulatorStartupError(const util::Status& waitResult, std::string_view avd,
                                      const std::string& logPath) {
  std::string log;
  {
    std::ifstream in(logPath, std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      log = ss.str();
    }
  }
  const std::string trimmed = util::TrimSpaceCopy(log);
  if (!trimmed.empty()) {
    auto lines = util::Split(trimmed, "\n");
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      auto l = util::TrimSpace(*it);
      if (util::HasPrefix(l, "ERROR")) return util::Error(fmt::format("启动模拟器 {} 失败：{}", avd, l));
    }
  }
  if (!waitResult) {
    return util::Error(fmt::format("启动模拟器 {} 失败：{}", avd, waitResult.error().Message()),
                       waitResult.error().Kind());
  }
  if (!trimmed.empty()) {
    return util::Error(fmt::format("启动模拟器 {} 后立即退出：{}", avd, lastNonEmptyLine(trimmed)));
  }
  return util::Error(fmt::format("启动模拟器 {} 后立即退出", avd));
}

util::Status StartEmulator(std::string_view avd) {
  QUARVEL_TRY_ASSIGN(auto emulator, resolveEmulatorPath());
  QUARVEL_TRY_ASSIGN(auto name, ResolveAVD(util::Background(), avd));
  // Comes after both lookups, so an unknown emulator or AVD fails before the previous log is
  // truncated.
  auto logPath = emulatorLogPath();
  if (!logPath) return util::Fail(util::Wrap("create emulator startup log failed", logPath.error()));
  auto log = LogFile::Create(*logPath);
  if (!log) return util::Fail(util::Wrap("create emulator startup log failed", log.error()));

  // Bound to no context: the emulator outlives the call.
  platform::ChildOptions opts;
  opts.Path = emulator;
  opts.Args = {"-avd", name};
  platform::Child child(nullptr, std::move(opts));
  auto out = child.StdoutPipe();
  auto err = child.StderrPipe();
  // Start runs only once both pipes exist; otherwise the first pipe error stands in for the start
  // error.
  util::Status started = !out ? util::Status(util::Fail(out.error()))
                         : !err ? util::Status(util::Fail(err.error()))
                                : child.Start();
  if (!started) {
    (*log)->Close();
    return util::Fail(util::Wrap("start emulator failed", started.error()));
  }

  auto result = std::make_shared<StartResult>();
  // The waiter outlives this call (the emulator runs on); it only ever fills the one-slot result.
  auto owned = std::make_shared<platform::Child>(std::move(child));
  util::TaskRunner::Default().Spawn("emulator waiter", [owned, out = *out, err = *err, log = *log,
                                                        result, name, path = *logPath] {
    platform::Child& child = *owned;
    // Both pipes are drained while the process runs; a full pipe would block the emulator on its
    // next write.
    std::thread errCopy([&] { copyInto(*err, *log); });
    std::thread outCopy([&] { copyInto(*out, *log); });
    util::Status waited = child.Wait();
    // Helpers the emulator left behind may keep the pipes open: take what they hold and stop.
    out->StopWaiting();
    err->StopWaiting();
    outCopy.join();
    errCopy.join();
    child.Close();
    // The copy threads are joined and the log closed before the file is read back for the error
    // text.
    log->Close();
    auto e = buildEmulatorStartupError(waited, name, path);
    std::lock_guard lock(result->mu);
    result->err = std::move(e);
    result->cv.notify_all();
  });

  std::unique_lock lock(result->mu);
  // The predicate also covers a waiter that finished before the wait began. Any exit within the
  // watch is a failure; running out of time means the emulator is still up, and the shared result
  // stays alive for the waiter.
  if (result->cv.wait_for(lock, CurrentTimings().EmulatorWatch, [&] { return result->err.has_value(); })) {
    return util::Fail(*result->err);
  }
  return util::Ok();
}

}  // namespace quarvel::adb
