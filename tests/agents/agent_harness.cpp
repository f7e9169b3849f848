/*
 * Builds and tears down the surroundings a real agent CLI needs to run against a local fake model
 * server. The constructor works in a fixed order: find the CLI, make the folders, start the
 * server, wait for its port, then change the process environment. A failure on the way records a
 * test failure and returns with ready_ still false, before any variable was changed. The
 * destructor relies on the saved old values and folder paths to undo whatever was reached.
 */
#include "agents/agent_harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quarvel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// PORT in base_url is a placeholder that the constructor replaces once the server's port is known.
// It must stay the first "PORT" in this text, since only the first match is replaced.
const char kCodexConfig[] = R"(model = "gpt-5.5"
model_provider = "fake"
approval_policy = "on-request"
sandbox_mode = "workspace-write"
check_for_update_on_startup = false

[model_providers.fake]
name = "Fake loopback"
base_url = "http://127.0.0.1:PORT/v1"
wire_api = "responses"
env_key = "FAKE_OPENAI_KEY"
request_max_retries = 0
stream_max_retries = 0

[analytics]
enabled = false

[feedback]
enabled = false

[features]
plugins = false
remote_plugin = false
apps = false
)";

std::string makeTempDir(const fs::path& base, const std::string& prefix) {
  fs::create_directories(base);
  // mkdtemp needs the template to end in XXXXXX and overwrites those characters in place, so tmpl
  // holds the real folder name afterwards. On failure the caller gets an empty string.
  std::string tmpl = (base / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

// A file that cannot be opened reads as an empty string, which lets the constructor poll for a
// port file that does not exist yet.
std::string readAll(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

std::string AgentCLIPath(AgentKind kind) {
  fs::path p = fs::path(QUARVEL_AGENT_CLI_DIR) / "node_modules" / ".bin" /
               (kind == AgentKind::kCodex ? "codex" : "claude");
  std::error_code ec;
  return fs::exists(p, ec) ? p.string() : std::string();
}

AgentSandbox::AgentSandbox(AgentKind kind) : kind_(kind) {
  cli_ = AgentCLIPath(kind);
  if (cli_.empty()) {
    ADD_FAILURE() << "the pinned " << (kind == AgentKind::kCodex ? "codex" : "claude")
                  << " CLI is not installed in " << QUARVEL_AGENT_CLI_DIR
                  << "/node_modules/.bin (scripts/deps-agents installs it with npm)";
    return;
  }
  root_ = makeTempDir(fs::temp_directory_path(), "quarvel-agent-");
  runRoot_ = makeTempDir(QUARVEL_AGENT_RUN_DIR, "run-");
  if (root_.empty() || runRoot_.empty()) {
    ADD_FAILURE() << "cannot create the test folders";
    return;
  }
  home_ = root_ + "/home";
  project_ = root_ + "/proj";
  codexHome_ = runRoot_ + "/codex-home";
  log_ = root_ + "/requests.jsonl";
  fs::create_directories(home_);
  fs::create_directories(project_);
  fs::create_directories(codexHome_);

  std::string script =
      std::string(QUARVEL_AGENTS_SHARED_DIR) +
      (kind == AgentKind::kCodex ? "/codex/fake_openai.py" : "/claude/fake_anthropic.py");
  // The server is started with port 0 and tells the port it really uses through this file.
  std::string portFile = root_ + "/port";
  platform::ChildOptions opts;
  opts.Path = "python3";
  opts.Args = {script, "--port", "0", "--port-file", portFile, "--log", log_};
  server_ = std::make_unique<platform::Child>(nullptr, std::move(opts));
  if (auto st = server_->Start(); !st) {
    ADD_FAILURE() << "start the fake model server " << script << ": " << st.error().Message();
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // A missing or empty file, or one without a leading number, leaves port_ at 0 and is read again
  // after 5 ms, until the 30 seconds are over.
  while (port_ == 0) {
    std::string text = readAll(portFile);
    if (!text.empty()) port_ = std::atoi(text.c_str());
    if (port_ != 0) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the fake model server did not report its port";
      return;
    }
    std::this_thread::sleep_for(5ms);
  }

  setEnv("HOME", home_);
  if (kind == AgentKind::kCodex) {
    std::string config = kCodexConfig;
    config.replace(config.find("PORT"), 4, std::to_string(port_));
    std::ofstream(codexHome_ + "/config.toml") << config;
    setEnv("CODEX_HOME", codexHome_);
    setEnv("FAKE_OPENAI_KEY", "test");
    setEnv("QUARVEL_CODEX_EXECUTABLE", cli_);
  } else {
    setEnv("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(port_));
    setEnv("ANTHROPIC_API_KEY", "test");
    setEnv("DISABLE_TELEMETRY", "1");
    setEnv("DISABLE_ERROR_REPORTING", "1");
    setEnv("DISABLE_AUTOUPDATER", "1");
    setEnv("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
  }
  // Set last, so that Ready() is true only when the server has a port and the environment points
  // at it.
  ready_ = true;
}

AgentSandbox::~AgentSandbox() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // The server goes before the folders, because its request log lies inside root_. Waiting after
  // the kill makes sure the process has ended.
  if (server_ && server_->Started()) {
    (void)server_->Kill();
    (void)server_->Wait();
  }
  server_.reset();
  // With an error code remove_all reports a failed deletion instead of throwing, which would end
  // the program inside a destructor.
  std::error_code ec;
  if (!root_.empty()) fs::remove_all(root_, ec);
  if (!runRoot_.empty()) fs::remove_all(runRoot_, ec);
}

void AgentSandbox::setEnv(const std::string& name, const std::string& value) {
  // Only the first call for a name saves the old value; a second one would otherwise save the
  // sandbox's own value as the original. An empty optional means the variable was not set and must
  // be removed again.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::map<std::string, std::string> AgentSandbox::Environment() const {
  std::map<std::string, std::string> out;
  // saved_ supplies only the names, while the values are read from the process as they are now. A
  // variable changed with a direct setenv call, such as PATH in the Claude tests, is therefore not
  // included.
  for (const auto& [name, old] : saved_) {
    if (const char* v = std::getenv(name.c_str())) out[name] = v;
  }
  return out;
}

std::vector<std::string> AgentSandbox::Requests() const {
  std::vector<std::string> out;
  std::ifstream f(log_);
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

}  // namespace quarvel::testing
