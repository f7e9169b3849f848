/*
 * Lets a test run the fake agent program in place of real agent commands and read back what it
 * saw. FakeAgentDir builds a temporary folder of symlinks ahead of PATH and points environment
 * variables at a scenario file and a record file inside it, for child processes to inherit.
 * Record() turns the tab-separated record file into a FakeRecord. The object changes variables
 * through setEnv, which saves the value found first, so the destructor can put the environment
 * back.
 */
#include "fakes/fake_agent_support.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace quarvel::testing {

namespace fs = std::filesystem;

namespace {

// Kept apart from the empty string, so a variable that was set but empty comes back as empty and
// not as unset.
const char* kUnset = "\x01";

std::string unescapeValue(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      // Takes the escape as a pair, so an escaped backslash followed by n gives a backslash and an
      // n, not a line feed. A lone backslash at the end is kept.
      char c = v[++i];
      out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
    } else {
      out += v[i];
    }
  }
  return out;
}

// Makes a program name fit for a variable name: "my-agent.v2" becomes "MY_AGENT_V2".
std::string upperName(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c == '-' || c == '.') c = '_';
  }
  return s;
}

}  // namespace

std::string FakeAgentPath() {
  return QUARVEL_FAKE_AGENT;
}

const std::string* FakeRecord::Env(std::string_view name) const {
  auto it = envMap.find(std::string(name));
  return it == envMap.end() ? nullptr : &it->second;
}

FakeAgentDir::FakeAgentDir(std::vector<std::string> names) : names_(std::move(names)) {
  std::string tmpl = (fs::temp_directory_path() / "quarvel-fake-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  for (const auto& n : names_) fs::create_symlink(FakeAgentPath(), fs::path(dir_) / n);
  record_ = (fs::path(dir_) / "record.txt").string();
  const char* path = std::getenv("PATH");
  // An empty PATH gets no trailing colon, since an empty entry would mean the current directory.
  setEnv("PATH", dir_ + (path && *path ? ":" + std::string(path) : ""));
  setEnv("QUARVEL_FAKE_RECORD", record_);
}

FakeAgentDir::~FakeAgentDir() {
  for (const auto& [name, value] : saved_) {
    if (value == kUnset) {
      ::unsetenv(name.c_str());
    } else {
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void FakeAgentDir::setEnv(const std::string& name, const std::string& value) {
  // Only the first change saves the old value; a later SetScenario must not save the object's own.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? old : kUnset;
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

std::string FakeAgentDir::ProgramPath(const std::string& name) const {
  return (fs::path(dir_) / name).string();
}

void FakeAgentDir::SetScenario(std::string_view steps, const std::string& name) {
  std::string file = (fs::path(dir_) / ("scenario-" + (name.empty() ? "all" : name))).string();
  std::ofstream(file, std::ios::trunc) << steps;
  setEnv(name.empty() ? "QUARVEL_FAKE_SCENARIO" : "QUARVEL_FAKE_SCENARIO_" + upperName(name), file);
  std::error_code ec;
  fs::remove(record_, ec);
}

std::vector<std::string> FakeRecord::Values(std::string_view kind) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries) {
    if (k == kind) out.push_back(v);
  }
  return out;
}

FakeRecord FakeAgentDir::Record() const {
  FakeRecord r;
  std::ifstream f(record_);
  std::string line;
  while (std::getline(f, line)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string kind = line.substr(0, tab);
    std::string value = unescapeValue(line.substr(tab + 1));
    r.entries.emplace_back(kind, value);
    if (kind == "arg") {
      r.args.push_back(value);
    } else if (kind == "cwd") {
      r.cwd = value;
    } else if (kind == "env") {
      r.env.push_back(value);
      auto eq = value.find('=');
      // Splits at the first "=", so the value may hold more of them; for a repeated name the last
      // entry wins.
      if (eq != std::string::npos) r.envMap[value.substr(0, eq)] = value.substr(eq + 1);
    } else if (kind == "input") {
      r.inputs.push_back(value);
    } else if (kind == "eof") {
      r.eof = true;
    } else if (kind == "pid") {
      r.pid = std::stoi(value);
    } else if (kind == "child") {
      r.children.push_back(std::stoi(value));
    }
  }
  return r;
}

}  // namespace quarvel::testing
