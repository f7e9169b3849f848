/*
 * Turns a tool call's JSON input into a file path, remembers the file's content before the tool
 * changes it, and later compares that with what is on disk. NoteToolUse stores a snapshot under
 * the resolved path; EmitFileDiffIfNeeded and FlushPendingSnapshots take snapshots out and pass
 * them through emitFor to buildFileDiffEvent, which reads the file again and builds the event. The
 * tracker's methods share the last tool, run context and snapshots under one mutex, which is
 * released before file reads and event delivery. SetRun has to come before NoteToolUse for
 * relative targets to resolve against the run's directory.
 */
#include "engine/file_diffs.h"

#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "engine/pty_helpers.h"
#include "logx/logx.h"
#include "platform/regular_file.h"
#include "util/json.h"
#include "util/quote.h"
#include "util/text.h"

namespace quarvel::engine {

namespace {

// The returned view points into the JSON object, so it must not outlive it. isText separates a
// missing or non-string value from a present but empty string, since both give an empty view.
std::string_view jsonText(const boost::json::object& o, std::string_view key, bool* isText) {
  const auto* v = o.if_contains(boost::json::string_view(key.data(), key.size()));
  *isText = v && v->is_string();
  if (!*isText) return {};
  const auto& s = v->get_string();
  return {s.data(), s.size()};
}

}  // namespace

fileReadResult readFileForDiff(const std::string& path) {
  auto read = platform::ReadRegularFile(path, kMaxDiffFileBytes);
  fileReadResult r;
  switch (read.Status) {
    case platform::RegularFileStatus::kOk:
      r.status = fileReadStatus::Ok;
      r.content = std::move(read.Content);
      break;
    case platform::RegularFileStatus::kMissing:
      r.status = fileReadStatus::Missing;
      break;
    case platform::RegularFileStatus::kTooLarge:
      r.status = fileReadStatus::TooLarge;
      break;
    // Both cases end as Failed, which buildFileDiffEvent treats as no event. Missing must stay
    // apart from them, because there it means the file was deleted.
    case platform::RegularFileStatus::kNotRegular:
    case platform::RegularFileStatus::kFailed:
      r.status = fileReadStatus::Failed;
      break;
  }
  return r;
}

bool isFileMutationTool(std::string_view toolName) {
  std::string n = util::ToLower(util::TrimSpace(toolName));
  return n == "write" || n == "edit" || n == "multiedit" || n == "notebookedit";
}

std::string extractPathFromCommand(std::string_view command) {
  // The trailing space keeps "rm " from matching "rmdir x". "pwd" has none, since the command is
  // already trimmed and a bare "pwd" would not match otherwise.
  static constexpr std::string_view kPrefixes[] = {"mkdir ", "touch ", "rm ", "mv ",
                                                   "cp ",    "cat ",   "ls ", "chmod ",
                                                   "chown ", "ln ",    "cd ", "pwd"};
  std::string_view c = util::TrimSpace(command);
  for (std::string_view p : kPrefixes) {
    if (!util::HasPrefix(c, p)) continue;
    // Options are skipped by their leading dash: "cp -r src dst" gives "src". The first matching
    // prefix decides, so a command with options alone ends in an empty result.
    for (std::string_view word : util::Fields(util::TrimSpace(c.substr(p.size())))) {
      if (!util::HasPrefix(word, "-")) return std::string(word);
    }
    return {};
  }
  return {};
}

// Keys are tried from most to least specific, and an empty string counts as absent. For
// {"path":"","command":"rm -rf build"} the path is passed over and the command yields "build".
// Results are copied into strings because the views borrow from the parsed value, which dies on
// return.
std::string extractToolTarget(std::string_view toolName, std::string_view rawInput) {
  if (rawInput.empty()) return {};
  auto parsed = util::json::Parse(rawInput);
  if (!parsed || !parsed->is_object()) return {};
  const auto& o = parsed->get_object();
  bool mutation = isFileMutationTool(toolName);
  bool isText = false;
  for (std::string_view key : {"file_path", "path", "notebook_path", "cell_id"}) {
    // "cell_id" is last in the list, so leaving the loop here skips nothing else.
    if (key == "cell_id" && !mutation) break;
    std::string_view v = jsonText(o, key, &isText);
    if (isText && !v.empty()) return util::ToValidUTF8(util::TrimSpace(v));
  }
  std::string_view cmd = jsonText(o, "command", &isText);
  if (isText && !cmd.empty()) {
    std::string p = extractPathFromCommand(util::ToValidUTF8(cmd));
    if (!p.empty()) return p;
  }
  for (std::string_view key : {"pattern", "query", "url"}) {
    std::string_view v = util::TrimSpace(jsonText(o, key, &isText));
    if (isText && !v.empty()) return util::ToValidUTF8(v);
  }
  return {};
}

std::string resolveToolPath(platform::PathStyle style, std::string_view cwd,
                            std::string_view target) {
  std::string_view t = util::TrimSpace(target);
  if (t.empty()) return {};
  // With an empty cwd there is nothing to join onto, so a relative target is cleaned but stays
  // relative.
  if (platform::IsAbsPath(style, t) || cwd.empty()) return platform::CleanPath(style, t);
  return platform::JoinPath(style, {cwd, t});
}

std::string displayPath(platform::PathStyle style, std::string_view cwd,
                        std::string_view absolutePath) {
  std::string out(absolutePath);
  if (!cwd.empty()) {
    // An empty or "." result would not name a file, so the absolute path is kept then, as it is
    // when no relative path can be formed.
    auto rel = platform::RelPath(style, cwd, absolutePath);
    if (rel && !rel->empty() && *rel != ".") out = *rel;
  }
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// The views point into content, which must outlive them. Empty content gives no lines, while a
// lone LF gives one empty line.
std::vector<std::string_view> splitLinesPreserveEmpty(std::string_view content) {
  std::vector<std::string_view> lines;
  if (content.empty()) return lines;
  size_t start = 0;
  // start may equal the size after a final LF; that pass pushes an empty piece, which the check
  // after the loop drops. "a\n\nb\n" is first split into "a", "", "b", "" and ends as three lines.
  while (start <= content.size()) {
    size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(content.substr(start));
      break;
    }
    lines.push_back(content.substr(start, nl - start));
    start = nl + 1;
  }
  if (!lines.empty() && lines.back().empty() && content.back() == '\n') lines.pop_back();
  return lines;
}

std::string buildUnifiedDiff(std::string_view path, const fileSnapshot& before,
                             const fileSnapshot& after) {
  auto b = splitLinesPreserveEmpty(before.content);
  auto a = splitLinesPreserveEmpty(after.content);
  std::string out;
  // Each content line grows by two bytes, its prefix and its LF; the constant leaves room for the
  // headers.
  out.reserve(before.content.size() + after.content.size() + 128 + 2 * (a.size() + b.size()));
  auto line = [&](std::string_view prefix, std::string_view text) {
    out.append(prefix);
    out.append(text);
    out.push_back('\n');
  };
  line("diff --git a/", fmt::format("{} b/{}", path, path));
  if (!before.exists && after.exists) {
    line("new file mode 100644", "");
    line("--- /dev/null", "");
    line("+++ b/", path);
    // The absent side is written as 0,0: a new file of three lines gets "@@ -0,0 +1,3 @@".
    line(fmt::format("@@ -0,0 +1,{} @@", a.size()), "");
    for (auto l : a) line("+", l);
  } else if (before.exists && !after.exists) {
    line("deleted file mode 100644", "");
    line("--- a/", path);
    line("+++ /dev/null", "");
    line(fmt::format("@@ -1,{} +0,0 @@", b.size()), "");
    for (auto l : b) line("-", l);
  } else {
    line("--- a/", path);
    line("+++ b/", path);
    // Both counts cover whole files, as no context lines are produced: three old and four new
    // lines give "@@ -1,3 +1,4 @@", then three removals and four additions.
    line(fmt::format("@@ -1,{} +1,{} @@", b.size(), a.size()), "");
    for (auto l : b) line("-", l);
    for (auto l : a) line("+", l);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

fileSnapshot captureFileSnapshot(const std::string& path, const FileReadFunc& read) {
  fileReadResult r = read ? read(path) : readFileForDiff(path);
  fileSnapshot s;
  if (r.status == fileReadStatus::Ok) {
    s.exists = true;
    s.content = std::move(r.content);
  } else if (r.status == fileReadStatus::TooLarge) {
    s.exists = true;
    s.skipped = true;
  }
  return s;
}

namespace {

// Scans back from the end for the last dot of the file name: "src/a.tar.gz" gives "gz". Meeting a
// separator first means the name has no dot, so "a.d/Makefile" gives an empty string. Counting i
// down to 1 and reading i - 1 avoids wrapping the unsigned index.
std::string diffLang(std::string_view display) {
  for (size_t i = display.size(); i > 0; --i) {
    char c = display[i - 1];
    if (c == '/' || c == '\\') return {};
    if (c == '.') return std::string(display.substr(i));
  }
  return {};
}

void logSkipped(std::string_view sessionID, std::string_view path) {
  logx::Info("pty", "file diff skipped: sessionID={} path={} reason=file larger than {} bytes",
             sessionID, util::Quote(path), kMaxDiffFileBytes);
}

}  // namespace

std::optional<protocol::FileDiffEvent> buildFileDiffEvent(
    std::string_view sessionID, platform::PathStyle style, std::string_view cwd,
    const std::string& absolutePath, const fileSnapshot& before, const FileReadFunc& read) {
  fileReadResult r = read ? read(absolutePath) : readFileForDiff(absolutePath);
  fileSnapshot after;
  switch (r.status) {
    case fileReadStatus::Ok:
      after.exists = true;
      after.content = std::move(r.content);
      break;
    // after keeps its defaults, which stand for a file that does not exist, so an earlier snapshot
    // turns this into a deletion.
    case fileReadStatus::Missing:
      break;
    case fileReadStatus::Failed:
      return std::nullopt;
    case fileReadStatus::TooLarge:
      logSkipped(sessionID, absolutePath);
      return std::nullopt;
  }
  // A skipped snapshot has exists set but no content, so comparing against it would show the whole
  // file as added.
  if (before.skipped) {
    logSkipped(sessionID, absolutePath);
    return std::nullopt;
  }
  // exists is compared as well as content, because a missing file and an empty one have the same
  // content. Creating an empty file is therefore still reported.
  if (before.exists == after.exists && before.content == after.content) return std::nullopt;
  std::string display = displayPath(style, cwd, absolutePath);
  std::string diff = buildUnifiedDiff(display, before, after);
  if (util::TrimSpace(diff).empty()) return std::nullopt;
  std::string title;
  if (!before.exists && after.exists)
    title = "Creating " + display;
  else if (before.exists && !after.exists)
    title = "Deleting " + display;
  else
    title = "Updating " + display;
  // Taken before the call below, which moves display away; argument evaluation order is
  // unspecified.
  std::string lang = diffLang(display);
  return protocol::NewFileDiffEvent(std::string(sessionID), std::move(display), std::move(title),
                                    std::move(diff), std::move(lang));
}

// ---- tracker ---------------------------------------------------------------------------------

FileDiffTracker::FileDiffTracker() : FileDiffTracker(Options{}) {}
FileDiffTracker::FileDiffTracker(Options opts) : opts_(std::move(opts)) {}

// Only the execution id and the group's id and title are carried over, the latter two falling back
// to the execution id and the context title. The last tool and pending snapshots are left alone;
// Clear drops those.
void FileDiffTracker::SetRun(std::string cwd, const protocol::RuntimeMeta& requestMeta) {
  protocol::RuntimeMeta g;
  g.ExecutionID = requestMeta.ExecutionID;
  g.GroupID = firstNonEmptyString({requestMeta.GroupID, requestMeta.ExecutionID});
  g.GroupTitle = firstNonEmptyString({requestMeta.GroupTitle, requestMeta.ContextTitle});
  std::lock_guard lk(mu_);
  cwd_ = std::move(cwd);
  group_ = std::move(g);
}

void FileDiffTracker::NoteToolUse(std::string_view toolName, std::string_view target) {
  bool mutation = isFileMutationTool(toolName);
  std::string cwd;
  {
    std::lock_guard lk(mu_);
    lastToolName_ = std::string(util::TrimSpace(toolName));
    lastToolTarget_ = std::string(util::TrimSpace(target));
    cwd = cwd_;
  }
  if (!mutation) return;
  std::string path = resolveToolPath(opts_.Style, cwd, target);
  if (path.empty()) return;
  // This has to finish before the tool writes, or the snapshot would already hold the new content.
  fileSnapshot snap = captureFileSnapshot(path, opts_.Read);  // read outside the lock
  std::lock_guard lk(mu_);
  // A second call for the same path replaces the earlier snapshot, and the higher seq lets
  // EmitFileDiffIfNeeded notice the replacement.
  snapshots_[path] = Pending{std::move(snap), ++seq_};
}

// Runs without mu_ held, so the sink may call back into the tracker; the mutex is not recursive.
// changed reports whether an event was built, so it is also false for an unreadable or oversized
// file.
void FileDiffTracker::emitFor(std::string_view sessionID, const std::string& cwd,
                              const protocol::RuntimeMeta& group, const std::string& path,
                              const fileSnapshot& before, const EventSink& sink, bool* changed) {
  auto ev = buildFileDiffEvent(sessionID, opts_.Style, cwd, path, before, opts_.Read);
  if (changed) *changed = ev.has_value();
  if (!ev) return;
  sendEvent(sink, protocol::ApplyRuntimeMeta(protocol::MakeEvent(std::move(*ev)), group));
}

void FileDiffTracker::EmitFileDiffIfNeeded(std::string_view sessionID,
                                           std::string_view fallbackTarget, const EventSink& sink) {
  std::string lastName, lastTarget, cwd;
  protocol::RuntimeMeta group;
  std::map<std::string, Pending> copy;
  bool mutation = false;
  {
    std::lock_guard lk(mu_);
    lastName = lastToolName_;
    lastTarget = lastToolTarget_;
    cwd = cwd_;
    group = group_;
    copy = snapshots_;
    mutation = isFileMutationTool(lastName);
    // Clearing under the same lock as the copy hands each snapshot to one caller. Later results
    // then find no last tool and take the other branch until a new tool is noted.
    if (mutation) {
      lastToolName_.clear();
      lastToolTarget_.clear();
      snapshots_.clear();
    }
  }
  if (!mutation) {
    // Parallel tool calls: a mutation tool's result may arrive while a later tool is the last
    // one noted. Compare the snapshot files alone; a changed one is shown and forgotten (unless
    // a newer snapshot replaced it meanwhile), the others wait.
    for (const auto& [path, pending] : copy) {
      bool changed = false;
      emitFor(sessionID, cwd, group, path, pending.snap, sink, &changed);
      if (!changed) continue;
      std::lock_guard lk(mu_);
      auto it = snapshots_.find(path);
      // If seq 3 was copied and NoteToolUse stored seq 4 while the file was being compared, the
      // entry stays for a later result.
      if (it != snapshots_.end() && it->second.seq == pending.seq) snapshots_.erase(it);
    }
    return;
  }
  std::vector<std::string> candidates;
  // The result's own path goes first, then the noted target, then the remaining snapshots in path
  // order. Dropping duplicates keeps one file from being shown twice.
  appendUniqueString(candidates, resolveToolPath(opts_.Style, cwd, fallbackTarget));
  appendUniqueString(candidates, resolveToolPath(opts_.Style, cwd, lastTarget));
  for (const auto& [path, pending] : copy) appendUniqueString(candidates, path);
  for (const auto& path : candidates) {
    auto it = copy.find(path);
    // A path without a snapshot is compared with this default, which stands for a file that did
    // not exist before.
    fileSnapshot none;
    emitFor(sessionID, cwd, group, path, it != copy.end() ? it->second.snap : none, sink, nullptr);
  }
}

void FileDiffTracker::FlushPendingSnapshots(std::string_view sessionID, const EventSink& sink) {
  std::string cwd;
  protocol::RuntimeMeta group;
  std::map<std::string, Pending> copy;
  {
    std::lock_guard lk(mu_);
    cwd = cwd_;
    group = group_;
    // Swapping with the empty map takes and forgets the snapshots in one locked step, so one noted
    // during the reads below stays pending.
    copy.swap(snapshots_);
  }
  for (const auto& [path, pending] : copy) {
    emitFor(sessionID, cwd, group, path, pending.snap, sink, nullptr);
  }
}

void FileDiffTracker::Clear() {
  std::lock_guard lk(mu_);
  lastToolName_.clear();
  lastToolTarget_.clear();
  snapshots_.clear();
}

// Returned by value, since a reference would be read after the lock is released.
std::string FileDiffTracker::LastToolName() const {
  std::lock_guard lk(mu_);
  return lastToolName_;
}
std::string FileDiffTracker::LastToolTarget() const {
  std::lock_guard lk(mu_);
  return lastToolTarget_;
}
std::vector<std::string> FileDiffTracker::PendingSnapshotPaths() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [p, _] : snapshots_) out.push_back(p);
  return out;
}

}  // namespace quarvel::engine
