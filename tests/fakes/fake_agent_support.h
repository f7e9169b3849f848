#pragma once
// Test helpers around the fake agent program (see fake_agent.cpp for its scenario steps).
//
//   FakeAgentDir agents({"claude", "codex"});    // a temporary folder ahead of PATH
//   agents.SetScenario("out hello\nexit 0\n");    // QUARVEL_FAKE_SCENARIO for every name
//   ... run "claude -p hi" ...
//   FakeRecord rec = agents.Record();             // argv, cwd, environment, input seen

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel::testing {

// The built fake agent program.
std::string FakeAgentPath();

struct FakeRecord {
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::string> env;
  std::vector<std::string> inputs;
  bool eof = false;
  std::vector<int> children;
  int pid = 0;  // the fake's own pid, once it ran a "record" step
  // The value of an environment entry, or nullptr.
  const std::string* Env(std::string_view name) const;
  std::map<std::string, std::string> envMap;
  // Every entry in order, and the values of one kind (e.g. "claude-user", "claude-control").
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<std::string> Values(std::string_view kind) const;
};

// A temporary folder holding the fake agent under each name, put ahead of PATH for the life of
// the object (PATH, the scenario and record variables are restored afterwards). One at a time.
class FakeAgentDir {
 public:
  explicit FakeAgentDir(std::vector<std::string> names = {"claude", "codex"});
  ~FakeAgentDir();
  FakeAgentDir(const FakeAgentDir&) = delete;
  FakeAgentDir& operator=(const FakeAgentDir&) = delete;

  const std::string& Dir() const { return dir_; }
  // Full path of the fake under one of its names.
  std::string ProgramPath(const std::string& name) const;
  // Writes the scenario for every name (name empty) or for one name, and clears the record.
  void SetScenario(std::string_view steps, const std::string& name = "");
  // What the fake recorded so far.
  FakeRecord Record() const;
  const std::string& RecordPath() const { return record_; }

 private:
  std::string dir_;
  std::string record_;
  std::vector<std::string> names_;
  std::map<std::string, std::string> saved_;  // variables to restore ("\x01" = unset)
  void setEnv(const std::string& name, const std::string& value);
};

}  // namespace quarvel::testing
