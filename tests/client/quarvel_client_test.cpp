// quarvel-client against the real server on loopback: what it says and how it ends when the
// token is missing or wrong and when the command it starts cannot run.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "support/e2e_server.h"
#include "support/temp_dir.h"

namespace {

using namespace quarvel::testing;

// Each test starts its own server, runs the client binary as a separate process through runClient,
// and judges it only by the exit status and the two output streams gathered in an Outcome. The
// server's ready line is awaited first, since the client tries to connect just once. A status of
// -1 means no normal exit was seen.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the client with args (words without single quotes) and AUTH_TOKEN unset.
Outcome runClient(const std::vector<std::string>& args) {
  TempDir dir("quarvel-client");
  // The client takes AUTH_TOKEN as its default token, so a value inherited from the test's
  // environment would hide the missing-token case.
  std::string cmd = "env -u AUTH_TOKEN '" + std::string(QUARVEL_CLIENT_BIN) + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >'" + dir.File("out") + "' 2>'" + dir.File("err") + "' </dev/null";
  Outcome o;
  int raw = std::system(cmd.c_str());
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  o.out = ReadAll(dir.File("out"));
  o.err = ReadAll(dir.File("err"));
  return o;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa"
  // occurs twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(QuarvelClient, SaysWhatIsWrongWithTheTokenAndFails) {
  e2e::Server server({}, {});
  ASSERT_TRUE(server.WaitFor("Ready: addr=")) << server.Output();
  const std::string port = std::to_string(server.port());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string errHas;  // "" when stderr must stay empty
    std::string errLacks;
  };
  // An empty --token overwrites the default and ends like a missing one, with 64 before any
  // connection is tried. The wrong token must not yield "declined", the wording the client keeps
  // for refusals other than 401.
  const std::vector<Case> cases = {
      {"no token", {"--port", port, "--list"}, 64, "the access token is missing", ""},
      {"empty token", {"--token", "", "--port", port, "--list"}, 64,
       "the access token is missing", ""},
      {"wrong token", {"--token", "not-the-token", "--port", port, "--list"}, 1,
       "refused the connection with 401 Unauthorized: the token is wrong", "declined"},
      {"right token", {"--token", e2e::kToken, "--port", port, "--list"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = runClient(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.errHas.empty()) {
      EXPECT_EQ(o.err, "");
      EXPECT_NE(o.out.find("session_list_result"), std::string::npos) << o.out;
    } else {
      EXPECT_NE(o.err.find(c.errHas), std::string::npos) << o.err;
    }
    if (!c.errLacks.empty()) {
      EXPECT_EQ(o.err.find(c.errLacks), std::string::npos) << o.err;
    }
  }
}

// The count of one relies on the client dropping later error events of the same session once it
// has stored the first. In the last case the program exists and only the folder is missing. A run
// that never came to rest would end with 2 after 60 seconds, not with the expected 1.
TEST(QuarvelClient, ACommandThatCannotStartFailsAndIsReportedOnce) {
  e2e::Server server({}, {});
  ASSERT_TRUE(server.WaitFor("Ready: addr=")) << server.Output();
  TempDir cwd("quarvel-client-cwd");
  struct Case {
    const char* mode;
    std::string cmd, dir;
  };
  const Case cases[] = {
      {"exec", "/nonexistent/quarvel-no-such-program", cwd.path()},
      {"pty", "/nonexistent/quarvel-no-such-program", cwd.path()},
      {"exec", "ls", cwd.path() + "/no-such-folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.cmd + " in " + c.dir);
    Outcome o = runClient({"--token", e2e::kToken, "--port", std::to_string(server.port()),
                           "--cwd", c.dir, "--mode", c.mode, "--cmd", c.cmd, "--timeout", "60",
                           "hello"});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_EQ(count(o.out, "\"type\":\"error\""), 1u) << o.out;
    EXPECT_EQ(o.err, "quarvel-client: the command failed (its error is above)\n");
  }
}

}  // namespace
