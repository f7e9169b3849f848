/*
 * Checks the dispatcher's table through familyOf, without serving a connection. Each action that
 * the protocol lists must have a handler, and a sample of ten actions must sit in the expected
 * family. What the handlers answer is tested in dispatch_test.cpp.
 */
#include <gtest/gtest.h>

#include "gateway/dispatch_internal.h"
#include "protocol/client_message.h"

namespace quarvel::gateway::dispatch_detail {

// An action left out of the table would be answered as unknown although the phone may send it.
TEST(DispatchTable, EveryActionHasItsFamily) {
  using protocol::Action;
  using F = actionFamily;
  // Walks the protocol's own list, so a newly added action fails here until it gets an entry in
  // the table.
  for (const protocol::ActionInfo& info : protocol::Actions()) {
    EXPECT_TRUE(clientDispatcher::familyOf(info.Kind).has_value()) << info.Name;
  }
  const std::pair<Action, F> samples[] = {
      {Action::kPing, F::kConnection},
      {Action::kSessionResume, F::kSession},
      {Action::kSessionDeltaGet, F::kQuery},
      {Action::kRuntimeProcessLogGet, F::kQuery},
      {Action::kInput, F::kExec},
      {Action::kSkillExec, F::kExec},
      {Action::kPermissionRuleDelete, F::kDecision},
      {Action::kMediaPreview, F::kFile},
      {Action::kMemorySyncPull, F::kCatalog},
      {Action::kADBEmulatorStart, F::kAndroid},
  };
  // familyOf returns an optional, and an empty one equals no family, so a sample without a handler
  // fails here as well.
  for (const auto& [action, family] : samples) {
    EXPECT_EQ(clientDispatcher::familyOf(action), family) << protocol::ActionInfoOf(action).Name;
  }
}

}  // namespace quarvel::gateway::dispatch_detail
