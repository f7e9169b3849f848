#pragma once
// Slash commands typed on the phone ("/help", "/diff", "/git commit fix build"): the fixed
// catalog of the commands the server understands, the parser that matches a text against it,
// and the execution of a parsed command by its category (a local notice, a runtime information
// query, a catalog skill, or a command line run in the session); and the execution of a skill
// request, shared by skill commands and the skill_exec action. Nothing here keeps state.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/records.h"
#include "data/skills/launcher.h"
#include "gateway/command_quoting.h"
#include "gateway/runtime_service.h"
#include "protocol/catalog_events.h"
#include "protocol/event.h"
#include "protocol/requests.h"
#include "session/requests.h"
#include "util/context.h"
#include "util/error.h"

namespace quarvel::gateway {

class AndroidService;

using SlashEmit = std::function<void(const protocol::EventPtr&)>;

// The gateway runs skills through the launcher of the skills package.
using CommandSkillLauncher = data::skills::CommandLauncher;
using SkillInvocation = data::skills::Invocation;
using SkillTarget = data::skills::Target;

// One catalog row. confirmOnly and localOnly travel with the rows; nothing on the server reads
// them.
struct slashCommandEntry {
  std::string key;       // as typed, with its "/" (it may hold a blank: "/git status")
  std::string category;  // "local", "runtime-info", "skill" or "exec"
  std::string runtimeQuery;
  std::string skillName;
  std::string execTemplate;  // may hold one "%s" for the arguments
  bool requiresArgs = false;
  bool confirmOnly = false;
  bool localOnly = false;
};

// The 28 commands, in catalog order.
const std::vector<slashCommandEntry>& slashCommandCatalog();

struct parsedSlashCommand {
  slashCommandEntry entry;
  std::string raw;   // the whole text, trimmed
  std::string args;  // the text after the key, trimmed
};

// The longest key that equals the trimmed text or is followed in it by one blank (0x20).
util::Result<parsedSlashCommand> parseSlashCommand(std::string_view raw);

// What slash commands and skills use of a session's runtime service.
class SlashRuntime {
 public:
  virtual ~SlashRuntime() = default;
  virtual util::Status Execute(const util::ContextPtr& ctx, const std::string& sessionID,
                               session::ExecuteRequest req, const SlashEmit& emit) = 0;
  virtual util::Status SendInputOrResume(const util::ContextPtr& ctx, const std::string& sessionID,
                                         session::ExecuteRequest resume,
                                         session::InputRequest input, const SlashEmit& emit) = 0;
  virtual bool IsRunning() = 0;
  virtual util::Result<protocol::RuntimeInfoResultEvent> RuntimeInfo(const util::ContextPtr& ctx,
                                                                     const std::string& sessionID,
                                                                     const std::string& query,
                                                                     const std::string& cwd) = 0;
};

// The runtime of a session service (null or without runners: no runner can start, runtime
// queries still answer); the doctor's Android check goes through android (null: the runtime
// asks the driver).
std::unique_ptr<SlashRuntime> NewSlashRuntime(RuntimeServicePtr service,
                                              std::shared_ptr<AndroidService> android = nullptr);

// Where a command's answers go and how its command lines are quoted.
struct SlashEnvironment {
  SlashRuntime& runtime;
  const CommandSkillLauncher* launcher;  // may be null
  CommandShell shell;
  SlashEmit emit;
};

// Runs req.Command; an error, or nothing once the answer is emitted or the work started.
util::Status handleSlashCommand(const util::ContextPtr& ctx, const std::string& sessionID,
                                const protocol::SlashCommandRequestEvent& req,
                                const data::SessionContext& sessionContext,
                                const SlashEnvironment& env);
util::Status handleLocalSlashCommand(const std::string& sessionID, const parsedSlashCommand& parsed,
                                     const protocol::SlashCommandRequestEvent& req,
                                     const SlashEmit& emit);
util::Result<session::ExecuteRequest> buildExecRequestFromSlash(
    const parsedSlashCommand& parsed, const protocol::SlashCommandRequestEvent& req,
    CommandShell shell);
util::Result<protocol::SkillRequestEvent> buildSkillRequestFromSlash(
    const parsedSlashCommand& parsed, const protocol::SlashCommandRequestEvent& req);
// Delivers the skill's prompt to the session's agent (resuming it when it can), else starts
// the agent with the prompt on its command line.
util::Status executeSkillRequest(const util::ContextPtr& ctx, const std::string& sessionID,
                                 const protocol::SkillRequestEvent& skill,
                                 const data::SessionContext& sessionContext,
                                 const SlashEnvironment& env);
session::ExecuteRequest buildSkillExecuteRequest(const SkillInvocation& invocation,
                                                 CommandShell shell);

// "codex" or "gemini" when the engine names it (any case, trimmed); otherwise "claude".
std::string resolveAICommand(std::string_view engine);
// By the path's last three bytes: "go", "javascript" (.js, .ts), "python"; otherwise "text".
std::string guessLangFromPath(std::string_view path);
// At least two bytes, wrapped in a pair of double or of single quotes.
bool isQuotedArgument(std::string_view value);
// "default" and "bypassPermissions" (trimmed) stay; anything else becomes "auto".
std::string normalizePermissionModeForClaude(std::string_view mode);

}  // namespace quarvel::gateway
