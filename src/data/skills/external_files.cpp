/*
 * Reads skill and memory files from agent folders under the home directory and turns them into
 * SkillDefinition and MemoryItem records. A skill load takes a list of roots, walks each one,
 * parses the matching files and merges the results so that an earlier root shadows a later one.
 * Memories come by one of two routes: a flat listing of a folder found by climbing from the
 * working folder, or a full walk of one fixed folder. Home, files and working folder come from
 * LoaderEnv or, where its members are empty, from the process. A missing folder counts as empty,
 * while a listing that fails for another reason ends the load with an error naming the step.
 */
#include "data/skills/external_files.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "config/environment.h"
#include "data/skills/front_matter.h"
#include "logx/logx.h"
#include "platform/path_style.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::data::skills {

namespace {

using platform::PathStyle;

// The one source of the path style, so that cleaning, joining, splitting and relative paths below
// follow the same separator rules.
PathStyle style() {
  return platform::HostPathStyle();
}
std::string clean(std::string_view p) {
  return platform::CleanPath(style(), p);
}
std::string join(std::initializer_list<std::string_view> parts) {
  return platform::JoinPath(style(), std::vector<std::string_view>(parts));
}

util::Time modTime(const platform::FileInfo& info) {
  return util::Time::UnixNano(info.ModUnixNS).UTC();
}

// The name without its last extension.
std::string withoutExt(std::string_view name) {
  // The extension's length, dot included, is cut from the end: "a.b.md" loses three characters and
  // gives "a.b".
  const std::string ext = platform::ExtPath(style(), name);
  return std::string(name.substr(0, name.size() - ext.size()));
}

// What a walk hands each path that is not a folder: its full path and its name. A symbolic link
// below the root is handed over as it is, never descended into (also when it points to a
// folder), so a link cannot lead a walk out of its tree or round in a loop.
using FileVisitor = std::function<util::Status(const std::string& path, const std::string& name)>;

// Depth first, in the order ReadDir lists the entries. The first error status from fn or from a
// nested call stops the whole walk. A folder that vanished between being listed and being read
// counts as empty.
util::Status walkDir(platform::FileSystem& fs, const std::string& dir, const FileVisitor& fn) {
  auto entries = fs.ReadDir(dir);
  if (!entries) return util::IsNotExist(entries.error()) ? util::Ok() : util::Fail(entries.error());
  for (const auto& e : *entries) {
    const std::string child = join({dir, e.Name});
    // IsDir describes the entry itself: false for a symbolic link.
    if (auto st = e.IsDir ? walkDir(fs, child, fn) : fn(child, e.Name); !st) return st;
  }
  return util::Ok();
}

// Walks root in name order. The root itself may be a symbolic link to a folder (a home folder
// kept in a dotfiles checkout). A path that vanished is skipped; any other error ends the walk.
util::Status walkFiles(platform::FileSystem& fs, const std::string& root, const FileVisitor& fn) {
  // Stat looks through a link, so a linked root reports IsDir here. The entries below are judged
  // by their listing instead, which does not look through links.
  auto info = fs.Stat(root);
  if (!info) return util::IsNotExist(info.error()) ? util::Ok() : util::Fail(info.error());
  // A root that is a plain file is handed to fn by itself, under its own last path component.
  if (!info->IsDir) return fn(root, platform::BasePath(style(), root));
  return walkDir(fs, root, fn);
}

void sortSkills(std::vector<SkillDefinition>& v) {
  std::sort(v.begin(), v.end(),
            [](const SkillDefinition& a, const SkillDefinition& b) { return a.Name < b.Name; });
}

void sortMemories(std::vector<MemoryItem>& v) {
  // Plain byte order, so upper-case letters come first: "Notes" sorts before "a.b".
  std::sort(v.begin(), v.end(),
            [](const MemoryItem& a, const MemoryItem& b) { return a.ID < b.ID; });
}

// Id, title and content of a memory file; the title falls back to the first heading, then to
// the id.
MemoryItem memoryFromFile(std::string id, std::string_view content) {
  FrontMatter fm = parseMarkdownFrontMatter(content);
  MemoryItem m;
  std::string title;
  // "title" is tried before "name". The value is trimmed before the emptiness check of the next
  // round, so a title made only of blanks still lets "name" have its turn.
  for (const char* key : {"title", "name"}) {
    if (auto it = fm.Values.find(key); it != fm.Values.end() && title.empty())
      title = util::TrimSpaceCopy(it->second);
  }
  if (title.empty()) title = extractMarkdownTitle(fm.Body);
  if (title.empty()) title = util::TrimSpaceCopy(id);
  // Moved only now, because the title fallback above still reads id.
  m.ID = std::move(id);
  m.Title = std::move(title);
  m.Content = util::TrimSpaceCopy(fm.Body);
  m.SyncState = "synced";
  return m;
}

// key must be given in lower case, since the parser stores its keys that way. A missing key and a
// blank value both come back empty, so callers can cover the two with one default.
std::string valueOf(const FrontMatter& fm, const char* key) {
  auto it = fm.Values.find(key);
  return it == fm.Values.end() ? std::string() : util::TrimSpaceCopy(it->second);
}

std::string absPath(const LoaderEnv& env, const std::string& path) {
  if (platform::IsAbsPath(style(), path)) return clean(path);
  util::Result<std::string> wd;
  if (env.WorkingDir) {
    wd = env.WorkingDir();
  } else {
    std::error_code ec;
    auto cur = std::filesystem::current_path(ec);
    wd = ec ? util::Result<std::string>(util::Fail(ec.message())) : cur.string();
  }
  // A failed lookup of the working folder is not reported: the path goes back as it was given,
  // still relative.
  if (!wd) return path;
  return join({*wd, path});
}

util::Result<std::string> evalSymlinks(const LoaderEnv& env, const std::string& path) {
  if (env.EvalSymlinks) return env.EvalSymlinks(path);
  // The error_code overload returns a failure instead of throwing. pathLookupVariants then simply
  // ends up with fewer spellings.
  std::error_code ec;
  auto resolved = std::filesystem::canonical(path, ec);
  if (ec) return util::Fail(ec.message());
  return resolved.string();
}

}  // namespace

util::Result<std::string> LoaderEnv::Home() const {
  return UserHomeDir ? UserHomeDir() : config::ProcessEnvironment().UserHomeDir();
}

util::Result<std::vector<SkillDefinition>> loadExternalSkillDefinitions(
    const LoaderEnv& env, std::string_view sourceOfTruth, util::Time now) {
  if (sourceOfTruth == "codex") return loadCodexSkillDefinitions(env, now);
  return loadClaudeSkillDefinitions(env, now);
}

util::Result<std::vector<SkillDefinition>> loadClaudeSkillDefinitions(const LoaderEnv& env,
                                                                      util::Time now) {
  auto home = env.Home();
  if (!home) return util::Fail(util::Wrap("resolve home dir for skill sync", home.error()));
  // The order is the precedence: a skill under .claude hides one of the same name under .agents or
  // .agent.
  return loadSkillsFromRoots(
      env,
      {join({*home, ".claude", "skills"}), join({*home, ".agents", "skills"}),
       join({*home, ".agent", "skills"})},
      now, "claude");
}

util::Result<std::vector<SkillDefinition>> loadCodexSkillDefinitions(const LoaderEnv& env,
                                                                     util::Time now) {
  auto home = env.Home();
  if (!home) return util::Fail(util::Wrap("resolve home dir for codex skill sync", home.error()));
  // The last two roots are shared with the Claude load, so the same file is labelled "codex" here
  // and "claude" there.
  return loadSkillsFromRoots(env,
                             {join({*home, ".codex", "skills"}), join({*home, ".agents", "skills"}),
                              join({*home, ".agent", "skills"})},
                             now, "codex");
}

util::Result<std::vector<SkillDefinition>> loadSkillsFromRoots(
    const LoaderEnv& env, const std::vector<std::string>& roots, util::Time now,
    std::string_view sourceOfTruth) {
  std::vector<SkillDefinition> out;
  std::set<std::string, std::less<>> names;
  for (const auto& root : roots) {
    // A root that fails ends the whole load, and skills already gathered from earlier roots are
    // dropped with it.
    QUARVEL_TRY_ASSIGN(auto skills, loadSkillsFromRoot(env, root, now, sourceOfTruth));
    for (auto& s : skills) {
      // insert reports false for a name already taken: "lint" from the first root goes in, "lint"
      // from the second is dropped. The set copies the name before s is moved away.
      if (names.insert(s.Name).second) out.push_back(std::move(s));
    }
  }
  // Each root's list is sorted only within itself, so the merged list needs its own sort.
  sortSkills(out);
  return out;
}

util::Result<std::vector<SkillDefinition>> loadSkillsFromRoot(const LoaderEnv& env,
                                                              const std::string& root,
                                                              util::Time now,
                                                              std::string_view sourceOfTruth) {
  platform::FileSystem& fs = env.Files();
  std::vector<SkillDefinition> out;
  auto walked = walkFiles(fs, root, [&](const std::string& path, const std::string& name) {
    // Returning Ok passes over a file and lets the walk go on; an error status would end it.
    if (!util::EqualFoldASCII(name, "SKILL.md")) return util::Ok();
    auto content = fs.ReadFile(path);
    if (!content) {
      // The file was listed but is gone by the time it is read, which is treated as if it had
      // never been there.
      if (util::IsNotExist(content.error())) return util::Ok();
      return util::Status(
          util::Fail(util::Wrap(fmt::format("read skill file {}", path), content.error())));
    }
    const FrontMatter fm = parseMarkdownFrontMatter(*content);
    std::string skillName = valueOf(fm, "name");
    // Falls back to the folder that holds the file: "<root>/lint/SKILL.md" gives "lint". A file
    // directly in the root takes the root's own name, such as "skills".
    if (skillName.empty())
      skillName =
          util::TrimSpaceCopy(platform::BasePath(style(), platform::DirPath(style(), path)));
    if (skillName.empty()) return util::Ok();
    auto info = fs.Stat(path);
    if (!info)
      return util::Status(
          util::Fail(util::Wrap(fmt::format("stat skill file {}", path), info.error())));
    SkillDefinition d;
    d.Name = std::move(skillName);
    d.Description = valueOf(fm, "description");
    d.Prompt = util::TrimSpaceCopy(fm.Body);
    d.ResultView = valueOf(fm, "resultview");
    // The defaults here and for TargetType cover a missing key and a blank value alike. Other text
    // is stored trimmed, without a check against known values.
    if (d.ResultView.empty()) d.ResultView = "review-card";
    d.TargetType = valueOf(fm, "targettype");
    if (d.TargetType.empty()) d.TargetType = "context";
    d.Source = "external";
    d.SourceOfTruth = std::string(sourceOfTruth);
    d.SyncState = "synced";
    // The file's own modification time, while LastSyncedAt is the caller's now and therefore equal
    // for every entry of one load.
    d.UpdatedAt = modTime(*info);
    d.LastSyncedAt = now;
    out.push_back(std::move(d));
    return util::Ok();
  });
  if (!walked) {
    if (util::IsNotExist(walked.error())) return std::vector<SkillDefinition>();
    // Adds the outer step to an error that may already name a file, as in "read claude skills dir:
    // read skill file <path>: boom".
    return util::Fail(
        util::Wrap(sourceOfTruth == "codex" ? "read codex skills dir" : "read claude skills dir",
                   walked.error()));
  }
  sortSkills(out);
  return out;
}

util::Result<std::vector<MemoryItem>> loadExternalMemoryItems(const LoaderEnv& env,
                                                              std::string_view sourceOfTruth,
                                                              std::string_view cwd,
                                                              util::Time now) {
  if (sourceOfTruth == "codex") return loadCodexMemories(env, now);
  return loadClaudeProjectMemories(env, cwd, now);
}

util::Result<std::vector<MemoryItem>> loadClaudeProjectMemories(const LoaderEnv& env,
                                                                std::string_view cwd,
                                                                util::Time now) {
  QUARVEL_TRY_ASSIGN(auto dir, findClaudeProjectMemoryDir(env, cwd));
  // Logged before the empty check below, so that a lookup that found no folder leaves a trace too.
  logx::Info("ws", "load claude project memories: cwd={} memoryDir={}", util::Quote(cwd),
             util::Quote(dir));
  std::vector<MemoryItem> out;
  if (dir.empty()) return out;
  platform::FileSystem& fs = env.Files();
  auto entries = fs.ReadDir(dir);
  if (!entries) {
    if (util::IsNotExist(entries.error())) return out;
    return util::Fail(util::Wrap("read claude memory dir", entries.error()));
  }
  for (const auto& e : *entries) {
    // Subfolders are not entered, unlike in the Codex walk. The name is lower-cased for the
    // comparison only, so "Notes.MD" is loaded and keeps "Notes" as its id.
    if (e.IsDir || !util::HasSuffix(util::ToLower(e.Name), ".md")) continue;
    const std::string path = join({dir, e.Name});
    auto content = fs.ReadFile(path);
    // There is no exception for a file that vanished after the listing: any failed read ends the
    // load.
    if (!content)
      return util::Fail(util::Wrap(fmt::format("read claude memory {}", e.Name), content.error()));
    // Looks for a NUL byte in the first 1024 bytes only, so a file with one further on is still
    // loaded.
    if (hasBinaryContent(*content)) continue;
    MemoryItem m = memoryFromFile(withoutExt(e.Name), *content);
    auto info = fs.Stat(path);
    if (!info)
      return util::Fail(util::Wrap(fmt::format("stat claude memory {}", e.Name), info.error()));
    m.Source = "claude-project-memory";
    m.SourceOfTruth = "claude";
    m.UpdatedAt = modTime(*info);
    m.LastSyncedAt = now;
    out.push_back(std::move(m));
  }
  sortMemories(out);
  // Collected after the sort, so the logged ids stand in the order of the result.
  std::vector<std::string> ids;
  for (const auto& m : out) ids.push_back(m.ID);
  logx::Info("ws", "loaded claude project memories: cwd={} memoryDir={} count={} ids=[{}]",
             util::Quote(cwd), util::Quote(dir), out.size(), fmt::join(ids, " "));
  return out;
}

util::Result<std::vector<MemoryItem>> loadCodexMemories(const LoaderEnv& env, util::Time now) {
  auto home = env.Home();
  if (!home) return util::Fail(util::Wrap("resolve home dir for codex memory sync", home.error()));
  const std::string root = join({*home, ".codex", "memories"});
  platform::FileSystem& fs = env.Files();
  std::vector<MemoryItem> out;
  auto walked = walkFiles(fs, root, [&](const std::string& path, const std::string& name) {
    const std::string lower = util::ToLower(name);
    if (!util::HasSuffix(lower, ".md") && !util::HasSuffix(lower, ".txt")) return util::Ok();
    auto content = fs.ReadFile(path);
    if (!content)
      return util::Status(
          util::Fail(util::Wrap(fmt::format("read codex memory {}", name), content.error())));
    if (hasBinaryContent(*content)) return util::Ok();
    // Files may lie at any depth, so the id is built from the path below root; the bare name
    // serves when no relative path can be worked out.
    std::string rel = platform::RelPath(style(), root, path).value_or(name);
    // Traced for "deep/er/x.y.TXT": separators are unified to "/", the last extension goes,
    // leaving "deep/er/x.y", and the remaining slashes become dashes, giving "deep-er-x.y".
    rel = util::ReplaceAll(withoutExt(util::ReplaceAll(rel, "\\", "/")), "/", "-");
    MemoryItem m = memoryFromFile(std::move(rel), *content);
    auto info = fs.Stat(path);
    if (!info)
      return util::Status(
          util::Fail(util::Wrap(fmt::format("stat codex memory {}", name), info.error())));
    m.Source = "codex-memory";
    m.SourceOfTruth = "codex";
    m.UpdatedAt = modTime(*info);
    m.LastSyncedAt = now;
    out.push_back(std::move(m));
    return util::Ok();
  });
  if (!walked) {
    if (util::IsNotExist(walked.error())) return std::vector<MemoryItem>();
    return util::Fail(util::Wrap("read codex memory dir", walked.error()));
  }
  sortMemories(out);
  return out;
}

util::Result<std::string> findClaudeProjectMemoryDir(const LoaderEnv& env, std::string_view cwd) {
  const std::vector<std::string> starts = pathLookupVariants(env, cwd);
  // A blank cwd ends here, before the home directory is asked for, so it succeeds even when home
  // cannot be resolved.
  if (starts.empty()) return std::string();
  auto home = env.Home();
  if (!home) return util::Fail(util::Wrap("resolve home dir for memory sync", home.error()));
  // Home in all its spellings, because the comparison is textual: a climb along a resolved link
  // must still recognise home and stop.
  const std::vector<std::string> stops = pathLookupVariants(env, *home);
  platform::FileSystem& fs = env.Files();
  // Climbs from different spellings can meet in the same parent folders; this spares a second Stat
  // of the same candidate.
  std::set<std::string> tried;
  for (const auto& start : starts) {
    std::string dir = start;
    // Tested before the first candidate is built, so a cwd that is the home directory itself
    // yields nothing.
    while (!sameAnyPath(dir, stops)) {
      std::string candidate =
          join({*home, ".claude", "projects", encodeClaudeProjectPath(dir), "memory"});
      if (tried.insert(candidate).second) {
        // A failed Stat of whatever kind means no folder here, and the climb goes on.
        if (auto info = fs.Stat(candidate); info && info->IsDir) return candidate;
      }
      // The topmost folder is its own parent, which ends a climb that never meets home: "/tmp/x"
      // tries "/tmp/x", "/tmp" and "/", then breaks.
      std::string parent = platform::DirPath(style(), dir);
      if (parent == dir) break;
      dir = std::move(parent);
    }
  }
  return std::string();
}

std::vector<std::string> pathLookupVariants(const LoaderEnv& env, std::string_view raw) {
  const std::string trimmed = util::TrimSpaceCopy(raw);
  std::vector<std::string> items;
  if (trimmed.empty()) return items;
  std::set<std::string> seen;
  auto add = [&](const std::string& p) {
    if (p.empty() || p == ".") return;
    if (seen.insert(p).second) items.push_back(p);
  };
  const std::string abs = absPath(env, trimmed);
  add(clean(abs));
  // The order of items is the order of lookup: the spelling as given and its alias come before the
  // resolved one.
  addPrivatePathAliasVariants(env, items, seen, abs);
  // Resolving fails for a path that does not exist; the spellings gathered so far are then the
  // result.
  if (auto resolved = evalSymlinks(env, abs); resolved && !util::IsBlank(*resolved)) {
    add(clean(*resolved));
    addPrivatePathAliasVariants(env, items, seen, *resolved);
  }
  return items;
}

// On macOS "/tmp" and "/var" are links into "/private", so one folder can be known under both
// names. This adds the other name of value, in either direction, to the caller's items and seen.
void addPrivatePathAliasVariants(const LoaderEnv& env, std::vector<std::string>& items,
                                 std::set<std::string>& seen, std::string_view value) {
  const std::string cleaned = clean(util::TrimSpace(value));
  if (util::IsBlank(cleaned) || cleaned == ".") return;
  const char sep = platform::PathSeparator(style());
  std::string alias;
  // The prefix has nine characters and eight are cut, which keeps the second slash:
  // "/private/tmp/x" becomes "/tmp/x".
  if (util::HasPrefix(cleaned, "/private/")) {
    alias = cleaned.substr(8);
  } else {
    std::string_view rest = cleaned;
    // The leading separator goes so that the rest joins as a relative part: "/tmp/x" becomes
    // "tmp/x", then "/private/tmp/x".
    if (!rest.empty() && rest.front() == sep) rest.remove_prefix(1);
    alias = join({std::string(1, sep), "private", rest});
  }
  if (alias.empty() || alias == "." || seen.contains(alias)) return;
  // A guessed name is kept only if it exists, so a system without "/private" gains no prefixed
  // spelling.
  if (!env.Files().Stat(alias)) return;
  // seen and items must change together, or the caller's add could list this alias again.
  seen.insert(alias);
  items.push_back(std::move(alias));
}

// Compares text only, after trimming and cleaning. Links are not resolved and case counts, which
// is why callers compare against several spellings.
bool sameFilePath(std::string_view left, std::string_view right) {
  return clean(util::TrimSpace(left)) == clean(util::TrimSpace(right));
}

bool sameAnyPath(std::string_view path, const std::vector<std::string>& candidates) {
  const std::string cleaned = clean(util::TrimSpace(path));
  // A blank path or "." matches nothing, even when the candidates hold ".".
  if (util::IsBlank(cleaned) || cleaned == ".") return false;
  return std::any_of(candidates.begin(), candidates.end(),
                     [&](const std::string& c) { return sameFilePath(cleaned, c); });
}

std::string encodeClaudeProjectPath(std::string_view path) {
  // Cleaning comes first so that doubled slashes and ".." leave no dashes behind: "/x//y/../z/"
  // becomes "/x/z", then "-x-z".
  std::string p = util::ReplaceAll(clean(util::TrimSpace(path)), "\\", "/");
  if (p.empty() || p == ".") return "";
  for (char& c : p) {
    if (c == '/' || c == '\\' || c == ':' || c == ' ') c = '-';
  }
  // An absolute "/home/me" already got its dash from the slash; "rel/dir" and "C:/a" get theirs
  // here, giving "-rel-dir" and "-C--a". p is not empty at this point, so front is valid.
  if (p.front() != '-') p.insert(p.begin(), '-');
  return p;
}

}  // namespace quarvel::data::skills
