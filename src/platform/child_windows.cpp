// Windows children on CreateProcessW: the console window hidden (CREATE_NO_WINDOW), only the
// child's own three pipe ends inherited (an explicit handle list), and the child placed in a
// job object that kills every process of the tree when Kill runs or the last handle closes.

#include <windows.h>

#include <filesystem>

#include "platform/child_state.h"
#include "platform/win_text.h"
#include "platform/windows_cmdline.h"

namespace quarvel::platform {

namespace {

HANDLE asHandle(NativeHandle h) {
  return reinterpret_cast<HANDLE>(h);
}
NativeHandle asNative(HANDLE h) {
  return reinterpret_cast<NativeHandle>(h);
}

// Has to run before any other Win32 call, since such a call may overwrite the thread's last error
// code.
util::Error lastError(std::string_view op) {
  return util::Wrap(op, util::Error(win::ErrorText(GetLastError())));
}

}  // namespace

// Closing the process handle does not end the process; ending the tree is the job's part.
Child::State::~State() {
  for (NativeHandle h : childEnd) CloseNativeHandle(h);
  CloseNativeHandle(process);
  // Closing the job (kill on close) ends whatever of the tree still runs.
  CloseNativeHandle(job);
}

// The job holds every process of the tree, wherever it moved, so the pipe holders need no
// search of their own.
void Child::State::killTree(bool) {
  // Until Spawn succeeds there is no process or job to end, so the call returns at once. Without a
  // job only the child itself is terminated. Both branches give exit code 1, which AwaitExit
  // reports as "exit status 1".
  std::lock_guard lk(mu);
  if (!started) return;
  if (job != kInvalidHandle) {
    TerminateJobObject(asHandle(job), 1);
  } else {
    TerminateProcess(asHandle(process), 1);
  }
}

// Nothing to collect here: Windows keeps no zombies, and the process object goes away once its
// last handle is closed.
void Child::State::reap() {}

namespace native {

util::Status Spawn(Child::State& s, const std::string& program) {
  const ChildOptions& opts = s.opts;
  // Checked up front so that the error names the folder; CreateProcessW's own failure would be
  // labelled with the program. This return, like the later ones, closes the child's pipe ends, or
  // a reader of the other end would never see the end of the stream.
  if (!opts.Dir.empty()) {
    std::error_code ec;
    if (!std::filesystem::is_directory(win::Widen(opts.Dir), ec)) {
      s.closeChildEnds();
      return util::Fail(util::Wrap("chdir " + opts.Dir,
                                   util::Error("the system cannot find the path specified")));
    }
  }

  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.bInheritHandle = TRUE;
  HANDLE nul[3] = {nullptr, nullptr, nullptr};
  HANDLE std3[3];
  for (int i = 0; i < 3; ++i) {
    if (s.childEnd[i] != kInvalidHandle) {
      std3[i] = asHandle(s.childEnd[i]);
      continue;
    }
    // A stream without a pipe gets the NUL device. The handle is opened inheritable through sa, as
    // the handle list accepts only inheritable handles.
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
  // This first call is expected to fail; it only stores the needed buffer size in attrSize.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
    util::Error err = lastError("fork/exec " + program);
    closeNul();
    s.closeChildEnds();
    return util::Fail(err);
  }
  // Only the child's own ends are inherited; the list may not hold a handle twice.
  HANDLE inherit[3];
  DWORD nInherit = 0;
  for (HANDLE h : std3) {
    bool dup = false;
    // For handles {A, B, B} the loop keeps {A, B} and nInherit ends at 2.
    for (DWORD j = 0; j < nInherit; ++j) dup = dup || inherit[j] == h;
    if (!dup) inherit[nInherit++] = h;
  }
  // The list stores a pointer to inherit, not a copy, so the array must stay alive until the list
  // is deleted.
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                            nInherit * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std3[0];
  si.StartupInfo.hStdOutput = std3[1];
  si.StartupInfo.hStdError = std3[2];
  si.lpAttributeList = attrs;

  std::wstring cmdline = win::Widen(opts.RawArgs ? WindowsRawCommandLine(opts.Path, opts.Args)
                                                 : WindowsCommandLine(opts.Path, opts.Args));
  // Every entry ends in a NUL and one more NUL ends the block: {"A=1", "B=2"} becomes
  // A=1\0B=2\0\0. An empty list still needs two NULs. With Env unset a null pointer is passed and
  // the child inherits this process's environment.
  std::wstring envBlock;
  if (opts.Env) {
    for (const auto& e : *opts.Env) {
      envBlock += win::Widen(e);
      envBlock.push_back(L'\0');
    }
    if (opts.Env->empty()) envBlock.push_back(L'\0');
    envBlock.push_back(L'\0');
  }
  std::wstring dir = win::Widen(opts.Dir);
  std::wstring app = win::Widen(program);

  // Started suspended so that the child cannot create processes before it is in the job; those
  // would stay outside it and survive killTree.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
  if (opts.HideWindow) flags |= CREATE_NO_WINDOW;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, hence the mutable buffer. Handle inheritance
  // must be TRUE for the handle list to work.
  BOOL ok = CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, TRUE, flags,
                           opts.Env ? envBlock.data() : nullptr,
                           dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  // Taken before the cleanup below, whose calls can change the last error.
  util::Error startErr = ok ? util::Error() : lastError("fork/exec " + program);
  DeleteProcThreadAttributeList(attrs);
  closeNul();
  s.closeChildEnds();
  if (!ok) return util::Fail(startErr);

  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info);
    // A failed assignment does not fail the start: the child runs without a job and killTree falls
    // back to the single process.
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
      CloseHandle(job);
      job = nullptr;
    }
  }
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  s.started = true;
  s.process = asNative(pi.hProcess);
  s.pid = static_cast<int>(pi.dwProcessId);
  s.job = job ? asNative(job) : kInvalidHandle;
  return util::Ok();
}

ExitResult AwaitExit(Child::State& s) {
  HANDLE process;
  {
    // The lock covers only the copy of the handle. Holding it during the endless wait would block
    // killTree, which takes the same mutex.
    std::lock_guard lk(s.mu);
    process = asHandle(s.process);
  }
  ExitResult r;
  DWORD code = 0;
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(process, &code)) {
    r.err = lastError("wait");
    return r;
  }
  // The code is unsigned on Windows, so large values turn negative here: 0xC0000005 gives
  // -1073741819, while the message below shows 3221225477.
  r.code = static_cast<int>(code);
  if (code != 0) r.err = util::Error("exit status " + std::to_string(code), &kErrExitStatus);
  return r;
}

}  // namespace native
}  // namespace quarvel::platform
