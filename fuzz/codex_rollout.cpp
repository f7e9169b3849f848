// The rollout replay over arbitrary bytes: it never fails but for an over-long line, and every
// row it gives is well formed (a known kind, a trimmed non-empty message shown as its text, a
// Codex context on system rows) with a state that matches its lifecycle.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "data/codexsync/rollout.h"
#include "platform/line_reader.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarvel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = data::codexsync::replayRolloutText(text);
  if (!got) {
    if (!got.error().Is(platform::kErrLineTooLong)) std::abort();
    return 0;
  }
  const bool thinking = got->ControllerState == "THINKING";
  if (thinking != (got->ClaudeLifecycle == "active")) std::abort();
  if (!thinking && (got->ControllerState != "IDLE" || got->ClaudeLifecycle != "resumable")) std::abort();
  for (const auto& row : got->LogEntries) {
    if (row.Message.empty() || row.Message != row.Text || util::TrimSpace(row.Message) != row.Message) {
      std::abort();
    }
    if (row.Kind == "system") {
      if (!row.Context || row.Context->Source != "codex-native" || row.Label != "Codex") std::abort();
    } else if (row.Kind != "user" && row.Kind != "markdown") {
      std::abort();
    }
  }
  return 0;
}
