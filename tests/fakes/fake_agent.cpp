// Fake agent: a stand-in for claude, codex or any other program in tests. It plays a scenario
// file, one step per line, named by the environment variable QUARVEL_FAKE_SCENARIO_<NAME>
// (NAME = the upper-cased file name it was started as, e.g. QUARVEL_FAKE_SCENARIO_CLAUDE) or
// else QUARVEL_FAKE_SCENARIO. Without a scenario it exits with 0.
//
// What it records goes to the file named by QUARVEL_FAKE_RECORD (else the scenario path with
// ".record" appended), appended one "kind<TAB>value" line at a time, the value with "\\", "\n",
// "\r" and "\t" escaped: "arg" (each argv word, argv[0] first), "cwd", "env" (each entry),
// "input" (a line read from standard input), "eof" (end of input seen), "child" (pid of a
// started child), "pid" (its own pid).
//
// Steps (blank lines and lines starting with "#" are skipped):
//   out TEXT        TEXT and a line feed on standard output
//   err TEXT        TEXT and a line feed on standard error
//   outraw BYTES    BYTES on standard output, no line feed; escapes \n \r \t \e \\ \xNN
//   errraw BYTES    the same on standard error
//   readline        reads one line of standard input and records it ("eof" when none)
//   waiteof         reads standard input until its end, then records "eof"
//   record          records its pid, argv, the working directory and the environment
//   spawn SECONDS   starts a child process that sleeps SECONDS (it keeps the output open)
//   sleep MS        sleeps MS milliseconds
//   waitfile PATH   waits until the file PATH exists (the test lets the scenario go on), at
//                   most 60 seconds, then exits with 4
//   exit CODE       exits with CODE (the end of the scenario exits with 0)
// The steps that play a Codex app-server (rpc-...) are listed in fake_app_server.cpp.
// Output is written unbuffered, so the order of steps is the order a reader sees.
// The "claude-" steps that play a Claude Code stream-JSON session are in fake_claude.cpp.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "fake_claude.h"
#include "fakes/fake_agent_io.h"

extern char** environ;

namespace {

std::string recordPath;

std::string escapeValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

namespace quarvel::fake {

void record(const std::string& kind, const std::string& value) {
  if (recordPath.empty()) return;
  std::ofstream f(recordPath, std::ios::app);
  f << kind << '\t' << escapeValue(value) << '\n';
}

void writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) std::exit(141);  // the reader is gone
    done += static_cast<size_t>(n);
  }
}

// One line of standard input, read byte by byte so nothing after it is consumed.
bool readLine(std::string* line) {
  line->clear();
  char c;
  while (true) {
    ssize_t n = ::read(0, &c, 1);
    if (n <= 0) return !line->empty();
    if (c == '\n') return true;
    *line += c;
  }
}

void fail(const std::string& message) {
  std::fprintf(stderr, "fake agent: %s\n", message.c_str());
  record("fail", message);
  std::exit(3);
}

}  // namespace quarvel::fake

namespace {

using quarvel::fake::readLine;
using quarvel::fake::record;
using quarvel::fake::writeAll;

std::string unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'e':
        out += '\x1b';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x':
        if (i + 2 < s.size()) {
          out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
          i += 2;
        }
        break;
      default:
        out += '\\';
        out += c;
    }
  }
  return out;
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c == '-' || c == '.') c = '_';
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  if (auto slash = self.rfind('/'); slash != std::string::npos) self = self.substr(slash + 1);
  const char* scenario = std::getenv(("QUARVEL_FAKE_SCENARIO_" + upper(self)).c_str());
  if (!scenario || !*scenario) scenario = std::getenv("QUARVEL_FAKE_SCENARIO");
  if (!scenario || !*scenario) return 0;
  const char* rec = std::getenv("QUARVEL_FAKE_RECORD");
  recordPath = rec && *rec ? rec : std::string(scenario) + ".record";

  std::ifstream in(scenario);
  if (!in) {
    std::fprintf(stderr, "fake agent: cannot open scenario %s\n", scenario);
    return 2;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::string op = line, arg;
    if (auto sp = line.find(' '); sp != std::string::npos) {
      op = line.substr(0, sp);
      arg = line.substr(sp + 1);
    }
    if (op == "out") {
      writeAll(1, arg + "\n");
    } else if (op == "err") {
      writeAll(2, arg + "\n");
    } else if (op == "outraw") {
      writeAll(1, unescape(arg));
    } else if (op == "errraw") {
      writeAll(2, unescape(arg));
    } else if (op == "readline") {
      std::string got;
      if (readLine(&got)) {
        record("input", got);
      } else {
        record("eof", "");
      }
    } else if (op == "waiteof") {
      char buf[4096];
      while (::read(0, buf, sizeof buf) > 0) {
      }
      record("eof", "");
    } else if (op == "record") {
      record("pid", std::to_string(::getpid()));
      for (int i = 0; i < argc; ++i) record("arg", argv[i]);
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd)) record("cwd", cwd);
      for (char** e = environ; *e; ++e) record("env", *e);
    } else if (op == "spawn") {
      int seconds = std::atoi(arg.c_str());
      pid_t pid = ::fork();
      if (pid == 0) {
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        ::_exit(0);
      }
      record("child", std::to_string(pid));
    } else if (op == "waitfile") {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (::access(arg.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() > end) {
          std::fprintf(stderr, "fake agent: %s did not appear\n", arg.c_str());
          return 4;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    } else if (op == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(arg.c_str())));
    } else if (op == "exit") {
      return std::atoi(arg.c_str());
    } else if (quarvel::fake::runAppServerStep(op, arg)) {
    } else {
      static const quarvel::fakeagent::StepIO io{record,
                                                 [](const std::string& t) { writeAll(1, t); },
                                                 [](const std::string& t) { writeAll(2, t); },
                                                 readLine,
                                                 argc,
                                                 argv};
      int code = -1;
      if (!quarvel::fakeagent::RunClaudeStep(op, arg, io, &code)) {
        std::fprintf(stderr, "fake agent: unknown step %s\n", op.c_str());
        return 2;
      }
      if (code >= 0) return code;
    }
  }
  return 0;
}
