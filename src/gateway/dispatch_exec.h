#pragma once
// The exec and input family of a connection: running commands (exec), typing to agents (input),
// AI turns, stopping a run, compacting an agent's context, slash commands and skills. Each works
// on the session an action targets (ActionTargets) and answers through the action context.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/action_context.h"
#include "gateway/action_targets.h"
#include "gateway/android_service.h"
#include "protocol/requests.h"
#include "util/error.h"

namespace quarvel::data {
class Store;
}
namespace quarvel::data::skills {
class CommandLauncher;
}

namespace quarvel::gateway {


// A bare agent name ("claude", "codex", "gemini", any case) typed as the whole input.
bool shouldTreatInputAsAICommand(std::string_view data);
// The phone's text for a failed delivery of text to an agent, naming it as agent ("Claude" for
// typed input, "AI" for an AI turn).
std::string deliveryFailureMessage(const util::Error& err, std::string_view agent);
// The phone's text for a failed delivery of typed input.
std::string inputFailureMessage(const util::Error& err);

class ExecActions {
 public:
  // The skill launcher that serves skill launches now (the handler's, replaced after every
  // skill catalog change).
  using CurrentLauncher = std::function<std::shared_ptr<const data::skills::CommandLauncher>()>;
  // store may be null (no session store), android too (the doctor then asks the driver).
  ExecActions(ActionContext& ctx, ActionTargets& targets, std::shared_ptr<data::Store> store,
              CurrentLauncher launcher, std::shared_ptr<AndroidService> android)
      : ctx_(ctx),
        targets_(targets),
        store_(std::move(store)),
        launcher_(std::move(launcher)),
        android_(std::move(android)) {}

  void Exec(const protocol::ExecRequestEvent& req);
  void Input(const protocol::InputRequestEvent& req);
  void AITurn(const protocol::AITurnRequestEvent& req);
  void Stop(const protocol::ClientEvent& envelope);
  void Compact(const protocol::CompactRequestEvent& req);
  void SlashCommand(const protocol::SlashCommandRequestEvent& req);
  void SkillExec(const protocol::SkillRequestEvent& req);

 private:
  void startPromotedInput(const ActionTarget& t, const protocol::InputRequestEvent& req);
  void deliverInput(const ActionTarget& t, const protocol::InputRequestEvent& req);
  std::shared_ptr<const data::skills::CommandLauncher> currentSkillLauncher() const;

  ActionContext& ctx_;
  ActionTargets& targets_;
  const std::shared_ptr<data::Store> store_;
  const CurrentLauncher launcher_;
  const std::shared_ptr<AndroidService> android_;
};

}  // namespace quarvel::gateway
