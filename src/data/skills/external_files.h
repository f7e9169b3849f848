#pragma once
// The readers of the agents' own skill and memory files under the user's home directory:
// "SKILL.md" files of Claude Code and Codex become external skills, Claude Code's project memory
// folder and Codex's memories folder become memory items. They only read. Walks never follow a
// symbolic link to a folder.

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "data/records.h"
#include "platform/fs.h"
#include "util/error.h"
#include "util/time.h"

namespace quarvel::data::skills {

// What the loaders read from outside: the home directory, the file system, the working folder
// relative paths start from, and symbolic link resolution. Empty members use the process's.
struct LoaderEnv {
  std::function<util::Result<std::string>()> UserHomeDir;
  platform::FileSystem* FS = nullptr;
  std::function<util::Result<std::string>()> WorkingDir;
  // The path with every symbolic link resolved; an error when it does not exist.
  std::function<util::Result<std::string>(const std::string&)> EvalSymlinks;

  util::Result<std::string> Home() const;
  platform::FileSystem& Files() const { return FS ? *FS : platform::OsFS(); }
};

// "codex": <home>/.codex/skills, .agents/skills, .agent/skills; anything else the same with
// <home>/.claude/skills first. now is the sync's time, stored as each entry's last sync time.
util::Result<std::vector<SkillDefinition>> loadExternalSkillDefinitions(
    const LoaderEnv& env, std::string_view sourceOfTruth, util::Time now);
util::Result<std::vector<SkillDefinition>> loadClaudeSkillDefinitions(const LoaderEnv& env,
                                                                      util::Time now);
util::Result<std::vector<SkillDefinition>> loadCodexSkillDefinitions(const LoaderEnv& env,
                                                                     util::Time now);
// The roots in order; the first entry of each name wins; sorted by name.
util::Result<std::vector<SkillDefinition>> loadSkillsFromRoots(
    const LoaderEnv& env, const std::vector<std::string>& roots, util::Time now,
    std::string_view sourceOfTruth);
// Every "SKILL.md" (any case) below root; a missing root gives nothing.
util::Result<std::vector<SkillDefinition>> loadSkillsFromRoot(const LoaderEnv& env,
                                                              const std::string& root,
                                                              util::Time now,
                                                              std::string_view sourceOfTruth);

// "codex": Codex's memories; anything else the Claude project memories of cwd.
util::Result<std::vector<MemoryItem>> loadExternalMemoryItems(const LoaderEnv& env,
                                                              std::string_view sourceOfTruth,
                                                              std::string_view cwd, util::Time now);
// The ".md" files directly in the Claude project memory folder of cwd, sorted by id.
util::Result<std::vector<MemoryItem>> loadClaudeProjectMemories(const LoaderEnv& env,
                                                                std::string_view cwd,
                                                                util::Time now);
// The ".md" and ".txt" files below <home>/.codex/memories, sorted by id.
util::Result<std::vector<MemoryItem>> loadCodexMemories(const LoaderEnv& env, util::Time now);

// <home>/.claude/projects/<encoded folder>/memory of cwd or the nearest folder above it that has
// one, never climbing to or above the home directory; empty when none exists.
util::Result<std::string> findClaudeProjectMemoryDir(const LoaderEnv& env, std::string_view cwd);

// The spellings of one path: cleaned absolute form, symbolic links resolved, "/private" aliases
// that exist; each once, never empty or ".".
std::vector<std::string> pathLookupVariants(const LoaderEnv& env, std::string_view raw);
void addPrivatePathAliasVariants(const LoaderEnv& env, std::vector<std::string>& items,
                                 std::set<std::string>& seen, std::string_view value);
bool sameFilePath(std::string_view left, std::string_view right);
bool sameAnyPath(std::string_view path, const std::vector<std::string>& candidates);

// Claude Code's project folder name of a path: cleaned, "\" as "/", then every "/", "\", ":"
// and blank as "-", with a leading "-"; empty for a blank path or ".".
std::string encodeClaudeProjectPath(std::string_view path);

}  // namespace quarvel::data::skills
