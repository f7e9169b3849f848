// The store's record files and side files as the store reads them back. A store holding one
// session (made through the store itself) has one of its files replaced by the input (the first
// byte picks which), then is opened and read the ways the server reads it. A read that fails
// changes no file (a bad file is reported, never half-applied), and a read that succeeds gives
// the same answer when it is made again, after whatever the first one rebuilt.
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "data/file_store.h"
#include "fuzz_check.h"
#include "util/context.h"
#include "util/json.h"

namespace {

using namespace quarvel;
namespace fs = std::filesystem;

using Files = std::map<std::string, std::string>;

constexpr std::array<std::string_view, 15> kFiles{
    "index.json",
    "session-1.json",
    "session-1.log_entries.json",
    "session-1.log_entries.idx.json",
    "session-1.runtime_meta.json",
    "session-1.context.json",
    "session-1.permission.json",
    "session-1.diffs.json",
    "session-1.terminal.json",
    "session-1.terminal_executions.json",
    "skills.catalog.json",
    "memory.catalog.json",
    "permissions.rules.json",
    "push_tokens.json",
    "session-2.json",
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

Files snapshot(const fs::path& dir) {
  Files out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file()) out[e.path().filename().string()] = readFile(e.path());
  return out;
}

fs::path scratchRoot() {
  static const fs::path root = [] {
    std::error_code ec;
    fs::path base = fs::exists("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    fs::path p = base / ("quarvel-fuzz-store-" + std::to_string(getpid()));
    fs::remove_all(p, ec);
    fs::create_directories(p);
    return p;
  }();
  return root;
}

// The files of a store that holds session-1 (from the store tests' record), its catalogs, a
// permission rule and a push token, all written by the store.
const Files& templateFiles() {
  static const Files files = [] {
    fs::path dir = scratchRoot() / "template";
    fs::create_directories(dir);
    auto store = data::NewFileStore(dir.string());
    FUZZ_CHECK(store.has_value());
    auto ctx = util::Background();
    auto record = util::json::Decode<data::SessionRecord>(
        readFile(fs::path(QUARVEL_SOURCE_DIR) / "src/data/testdata/record_session-1.json"));
    FUZZ_CHECK(record.has_value());
    FUZZ_CHECK((*store)->UpsertSession(ctx, *record).has_value());
    data::PermissionRuleSnapshot rules;
    data::PermissionRule rule;
    rule.ID = "global|claude|shell|go|";
    rule.Scope = "global";
    rule.Engine = "claude";
    rule.Kind = "shell";
    rule.CommandHead = "go";
    rule.Enabled = true;
    rules.Items.push_back(rule);
    FUZZ_CHECK((*store)->SavePermissionRuleSnapshot(ctx, rules).has_value());
    FUZZ_CHECK((*store)->SavePushToken(ctx, "session-1", "token-1", "android").has_value());
    data::SkillCatalogSnapshot skills;
    data::SkillDefinition skill;
    skill.Name = "code-review";
    skills.Items.push_back(skill);
    FUZZ_CHECK((*store)->SaveSkillCatalogSnapshot(ctx, skills).has_value());
    Files out = snapshot(dir);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return out;
  }();
  return files;
}

using util::json::Encode;

template <class T>
std::string show(const T& v) {
  return Encode(v);
}
std::string show(const data::PushToken& v) {
  return v.Token + "|" + v.Platform;
}
std::string show(const data::SessionRuntimeMetadata& v) {
  return Encode(v.Record) + Encode(v.Latest);
}
std::string show(const data::SessionHistoryWindow& v) {
  return Encode(v.Record) + Encode(v.LogEntries) + Encode(v.LogEntryStart) + Encode(v.LogEntryTotal);
}
std::string show(const data::SessionDiffPage& v) {
  return Encode(v.Record) + Encode(v.Latest) + Encode(v.Diffs) + Encode(v.DiffStart) +
         Encode(v.DiffTotal) + (v.AllDiffs ? Encode(*v.AllDiffs) : "-");
}
std::string show(const data::SessionTerminalRange& v) {
  return Encode(v.Record) + Encode(v.Latest) + v.Stream + Encode(v.Start) + Encode(v.End) +
         Encode(v.Total) + Encode(v.Content);
}
std::string show(const data::SessionTerminalExecutionPage& v) {
  return Encode(v.Record) + Encode(v.Latest) + Encode(v.TerminalExecutions) +
         Encode(v.ExecutionStart) + Encode(v.ExecutionTotal);
}

template <class T>
std::string describe(const util::Result<T>& r) {
  if (!r) return "error: " + r.error().Message();
  return show(*r);
}

// Runs one read twice: a failure must leave the files as they were, a success must repeat.
template <class F>
void readTwice(const fs::path& dir, const char* what, F&& read) {
  Files before = snapshot(dir);
  auto first = read();
  if (!first) {
    if (snapshot(dir) != before) quarvel::fuzz::Broken(__FILE__, __LINE__, "a failed read changes no file", what, first.error().Message());
    FUZZ_CHECK(!first.error().Message().empty());
    return;
  }
  auto second = read();
  std::string a = describe(first), b = describe(second);
  if (a != b) quarvel::fuzz::Broken(__FILE__, __LINE__, what, a, b);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Writes one seed per file of the template when asked (scripts/fuzz seeds the corpus so).
  if (const char* out = std::getenv("QUARVEL_FUZZ_WRITE_SEEDS")) {
    const Files& files = templateFiles();
    for (size_t i = 0; i < kFiles.size(); ++i) {
      auto it = files.find(std::string(kFiles[i]));
      if (it == files.end()) continue;
      writeFile(fs::path(out) / ("seed-" + std::string(kFiles[i])), std::string(1, static_cast<char>(i)) + it->second);
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Files& files = templateFiles();
  fs::path dir = scratchRoot() / "store";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  for (const auto& [name, content] : files) writeFile(dir / name, content);
  writeFile(dir / kFiles[data[0] % kFiles.size()], quarvel::fuzz::Text(data + 1, size - 1));

  auto opened = data::NewFileStore(dir.string());
  if (!opened) return 0;
  data::FileStore& store = **opened;
  auto ctx = util::Background();
  const std::string id = "session-1";

  readTwice(dir, "ListSessions", [&] { return store.ListSessions(ctx); });
  readTwice(dir, "GetSession", [&] { return store.GetSession(ctx, id); });
  readTwice(dir, "GetSessionSummary", [&] { return store.GetSessionSummary(ctx, id); });
  readTwice(dir, "GetSessionRuntimeMetadata", [&] { return store.GetSessionRuntimeMetadata(ctx, id); });
  readTwice(dir, "GetSessionHistoryWindow", [&] {
    return store.GetSessionHistoryWindow(ctx, data::SessionHistoryWindowRequest{id, 0, 5});
  });
  readTwice(dir, "GetSessionDiffPage", [&] {
    return store.GetSessionDiffPage(ctx, data::SessionDiffPageRequest{id, 0, 5});
  });
  readTwice(dir, "GetSessionTerminalRange", [&] {
    return store.GetSessionTerminalRange(ctx, data::SessionTerminalRangeRequest{id, "stdout", 0, 64});
  });
  readTwice(dir, "GetSessionTerminalExecutionPage", [&] {
    return store.GetSessionTerminalExecutionPage(ctx, data::SessionTerminalExecutionPageRequest{id, 0, 5, true});
  });
  readTwice(dir, "GetSkillCatalogSnapshot", [&] { return store.GetSkillCatalogSnapshot(ctx); });
  readTwice(dir, "GetMemoryCatalogSnapshot", [&] { return store.GetMemoryCatalogSnapshot(ctx); });
  readTwice(dir, "GetPermissionRuleSnapshot", [&] { return store.GetPermissionRuleSnapshot(ctx); });
  readTwice(dir, "GetPushToken", [&] { return store.GetPushToken(ctx, id); });
  return 0;
}
