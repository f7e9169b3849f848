// Windows children on CreateProcessW: the console window hidden (CREATE_NO_WINDOW), only the
// child's own three pipe ends inherited (an explicit handle list), and the child placed in a
// job object that kills every process of the tree when Kill runs or the last handle closes.

#include <windows.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "platform/child.h"
#include "platform/win_text.h"
#include "platform/windows_cmdline.h"

namespace quarvel::platform {

const util::ErrorKind kErrExitStatus{"exit status"};

namespace {

HANDLE asHandle(NativeHandle h) {
  return reinterpret_cast<HANDLE>(h);
}
NativeHandle asNative(HANDLE h) {
  return reinterpret_cast<NativeHandle>(h);
}

util::Error lastError(std::string_view op) {
  return util::Wrap(op, util::Error(win::ErrorText(GetLastError())));
}

}  // namespace

struct Child::State {
  util::ContextPtr ctx;
  ChildSpec spec;

  std::mutex mu;
  std::condition_variable cv;
  HANDLE childEnd[3] = {nullptr, nullptr, nullptr};
  bool started = false;
  HANDLE process = nullptr;
  HANDLE job = nullptr;
  DWORD pid = 0;
  bool waiting = false;
  bool exited = false;
  int exitCode = 0;
  std::optional<util::Error> waitErr;
  uint64_t ctxCallback = 0;

  ~State() {
    if (ctx && ctxCallback) ctx->RemoveCallback(ctxCallback);
    for (HANDLE h : childEnd) {
      if (h) CloseHandle(h);
    }
    if (process) CloseHandle(process);
    // Closing the job (kill on close) ends whatever of the tree still runs.
    if (job) CloseHandle(job);
  }

  void killGroup() {
    std::lock_guard lk(mu);
    if (!started || !job) return;
    TerminateJobObject(job, 1);
  }
};

Child::Child(util::ContextPtr ctx, ChildSpec spec) : st_(std::make_shared<State>()) {
  st_->ctx = std::move(ctx);
  st_->spec = std::move(spec);
}

Child::~Child() = default;

ChildSpec& Child::Spec() {
  return st_->spec;
}
const ChildSpec& Child::Spec() const {
  return st_->spec;
}

namespace {

// A pipe whose child end is inheritable and whose parent end is not.
util::Status makePipe(bool parentWrites, HANDLE* parentEnd, HANDLE* childEnd) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) return util::Fail(lastError("pipe"));
  *parentEnd = parentWrites ? w : r;
  *childEnd = parentWrites ? r : w;
  SetHandleInformation(*parentEnd, HANDLE_FLAG_INHERIT, 0);
  return util::Ok();
}

}  // namespace

util::Result<std::shared_ptr<PipeWriter>> Child::StdinPipe() {
  std::lock_guard lk(st_->mu);
  if (st_->started) return util::Fail("exec: StdinPipe after process started");
  if (st_->childEnd[0]) return util::Fail("exec: Stdin already set");
  HANDLE parent = nullptr;
  if (auto s = makePipe(true, &parent, &st_->childEnd[0]); !s) return util::Fail(s.error());
  return std::make_shared<PipeWriter>(asNative(parent));
}

util::Result<std::shared_ptr<PipeReader>> Child::StdoutPipe() {
  std::lock_guard lk(st_->mu);
  if (st_->started) return util::Fail("exec: StdoutPipe after process started");
  if (st_->childEnd[1]) return util::Fail("exec: Stdout already set");
  HANDLE parent = nullptr;
  if (auto s = makePipe(false, &parent, &st_->childEnd[1]); !s) return util::Fail(s.error());
  return std::make_shared<PipeReader>(asNative(parent));
}

util::Result<std::shared_ptr<PipeReader>> Child::StderrPipe() {
  std::lock_guard lk(st_->mu);
  if (st_->started) return util::Fail("exec: StderrPipe after process started");
  if (st_->childEnd[2]) return util::Fail("exec: Stderr already set");
  HANDLE parent = nullptr;
  if (auto s = makePipe(false, &parent, &st_->childEnd[2]); !s) return util::Fail(s.error());
  return std::make_shared<PipeReader>(asNative(parent));
}

util::Status Child::Start() {
  State& s = *st_;
  std::unique_lock lk(s.mu);
  if (s.started) return util::Fail("exec: already started");
  if (s.ctx) {
    if (auto err = s.ctx->Err()) return util::Fail(*err);
  }
  const ChildSpec& spec = s.spec;
  std::string program = spec.Path;
  if (program.find('/') == std::string::npos && program.find('\\') == std::string::npos &&
      !(program.size() >= 2 && program[1] == ':')) {
    auto found = LookPath(program);
    if (!found) return util::Fail(found.error());
    program = *found;
  }
  if (!spec.Dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(win::Widen(spec.Dir), ec)) {
      return util::Fail(util::Wrap("chdir " + spec.Dir, util::Error("The system cannot find the "
                                                                    "path specified.")));
    }
  }

  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE nul[3] = {nullptr, nullptr, nullptr};
  HANDLE std3[3];
  for (int i = 0; i < 3; ++i) {
    if (s.childEnd[i]) {
      std3[i] = s.childEnd[i];
      continue;
    }
    nul[i] = CreateFileW(L"NUL", i == 0 ? GENERIC_READ : GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    std3[i] = nul[i];
  }
  auto closeNul = [&] {
    for (HANDLE h : nul) {
      if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  };

  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    closeNul();
    return util::Fail(lastError("fork/exec " + program));
  }
  // Only the child's own ends are inherited; duplicates in the list are not allowed.
  HANDLE inherit[3];
  DWORD nInherit = 0;
  for (HANDLE h : std3) {
    bool dup = false;
    for (DWORD j = 0; j < nInherit; ++j) dup = dup || inherit[j] == h;
    if (!dup) inherit[nInherit++] = h;
  }
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                            nInherit * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std3[0];
  si.StartupInfo.hStdOutput = std3[1];
  si.StartupInfo.hStdError = std3[2];
  si.lpAttributeList = attrs;

  std::wstring cmdline = win::Widen(WindowsCommandLine(spec.Path, spec.Args));
  std::wstring envBlock;
  if (spec.Env) {
    for (const auto& e : *spec.Env) {
      envBlock += win::Widen(e);
      envBlock.push_back(L'\0');
    }
    if (spec.Env->empty()) envBlock.push_back(L'\0');
    envBlock.push_back(L'\0');
  }
  std::wstring dir = win::Widen(spec.Dir);
  std::wstring app = win::Widen(program);

  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
  if (spec.HideWindow) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION pi{};
  BOOL ok = CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags,
                           spec.Env ? envBlock.data() : nullptr,
                           dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  util::Error startErr = ok ? util::Error() : lastError("fork/exec " + program);
  DeleteProcThreadAttributeList(attrs);
  closeNul();
  for (HANDLE& h : s.childEnd) {
    if (h) CloseHandle(h);
    h = nullptr;
  }
  if (!ok) return util::Fail(startErr);

  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info);
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
      CloseHandle(job);
      job = nullptr;
    }
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  s.started = true;
  s.process = pi.hProcess;
  s.pid = pi.dwProcessId;
  s.job = job;
  lk.unlock();

  if (s.ctx) {
    std::weak_ptr<State> weak = st_;
    uint64_t id = s.ctx->OnDone([weak] {
      if (auto st = weak.lock()) st->killGroup();
    });
    std::lock_guard relock(s.mu);
    s.ctxCallback = id;
  }
  return util::Ok();
}

util::Status Child::Wait() {
  State& s = *st_;
  std::unique_lock lk(s.mu);
  if (!s.started) return util::Fail("exec: not started");
  if (s.waiting) s.cv.wait(lk, [&] { return s.exited; });
  if (!s.exited) {
    s.waiting = true;
    HANDLE process = s.process;
    lk.unlock();
    DWORD rc = WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    bool gotCode = rc == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code);
    lk.lock();
    s.waiting = false;
    s.exited = true;
    if (!gotCode) {
      s.exitCode = -1;
      s.waitErr = lastError("wait");
    } else {
      s.exitCode = static_cast<int>(code);
      if (code != 0) {
        s.waitErr = util::Error("exit status " + std::to_string(code), &kErrExitStatus);
      }
    }
    s.cv.notify_all();
  }
  if (s.waitErr) return util::Fail(*s.waitErr);
  return util::Ok();
}

util::Status Child::Kill() {
  {
    std::lock_guard lk(st_->mu);
    if (!st_->started) return util::Fail("exec: not started");
    if (!st_->job) {
      TerminateProcess(st_->process, 1);
      return util::Ok();
    }
  }
  st_->killGroup();
  return util::Ok();
}

bool Child::Started() const {
  std::lock_guard lk(st_->mu);
  return st_->started;
}

int Child::Pid() const {
  std::lock_guard lk(st_->mu);
  return static_cast<int>(st_->pid);
}

std::optional<int> Child::ExitCode() const {
  std::lock_guard lk(st_->mu);
  if (!st_->exited) return std::nullopt;
  return st_->exitCode;
}

}  // namespace quarvel::platform
