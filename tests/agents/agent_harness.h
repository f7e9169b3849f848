#pragma once
// Tests that drive a real agent CLI (claude, codex) against a fake model server on loopback.
//
// The test binary runs inside the loopback-only network namespace of agents/netns.sh (CMake
// sets it as the binary's launcher), so nothing the CLIs try can leave the machine. An
// AgentSandbox gives each test fresh folders: a HOME, a project folder outside any git
// repository, and for Codex a CODEX_HOME (outside the system temporary folder, where Codex
// refuses to set up its helpers) whose config.toml points at the fake server. It starts the
// fake model server, points the process environment at all of it (children inherit it), and
// undoes everything when it goes.
//
//   AgentSandbox box(AgentKind::kCodex);        // fails the test when the CLI is missing
//   ... start the agent with box.CLIPath() in box.ProjectDir() ...
//   auto requests = box.Requests();              // what the fake server was asked

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child.h"

namespace quarvel::testing {

enum class AgentKind { kClaude, kCodex };

// The installed CLI of the pinned version, or empty when it is not installed.
std::string AgentCLIPath(AgentKind kind);

class AgentSandbox {
 public:
  explicit AgentSandbox(AgentKind kind);
  ~AgentSandbox();
  AgentSandbox(const AgentSandbox&) = delete;
  AgentSandbox& operator=(const AgentSandbox&) = delete;

  // False (with a test failure already recorded) when the CLI or the fake server is missing.
  bool Ready() const { return ready_; }
  const std::string& CLIPath() const { return cli_; }
  const std::string& HomeDir() const { return home_; }
  const std::string& ProjectDir() const { return project_; }
  const std::string& CodexHome() const { return codexHome_; }
  int Port() const { return port_; }
  // Every request the fake model server logged so far, one JSON text each.
  std::vector<std::string> Requests() const;
  // The environment variables the sandbox set, with their values: what a child started with an
  // environment of its own (the server binary) must be given.
  std::map<std::string, std::string> Environment() const;

 private:
  void setEnv(const std::string& name, const std::string& value);

  AgentKind kind_;
  bool ready_ = false;
  std::string cli_, root_, runRoot_, home_, project_, codexHome_, log_;
  int port_ = 0;
  std::unique_ptr<platform::Child> server_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace quarvel::testing
