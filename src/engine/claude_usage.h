#pragma once
// Claude Code's context-window usage: how many tokens of the model's window a session has used
// and how large the window is, read from the "usage" and "modelUsage" values of its stream-JSON
// lines. Counts are read loosely (numbers truncated, numeric texts accepted); the window size
// comes only from the lines, there is no table of models.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "engine/engine.h"
#include "protocol/records.h"

namespace quarvel::engine {

// The largest "contextWindow" (or "context_window") above 0 among the members of modelUsage
// that are objects; 0 when there is none or modelUsage is no object (nullptr included).
int64_t claudeContextWindowMaxTokens(const boost::json::value* modelUsage);
// "total_tokens" or "totalTokens", the first that reads as 0 or more; -1 otherwise.
int64_t claudeUsageTotalTokens(const boost::json::value* usage);
// The sum of the positive input, output, cache-creation and cache-read counts (snake or camel
// case keys); -1 when all four are missing or the sum is 0.
int64_t claudeDerivedResultUsage(const boost::json::value* usage);
// The total; for a "result" line the derived total when that is larger.
int64_t claudeEffectiveUsageTokens(const boost::json::value* usage, std::string_view envelopeType);

// The usage caches of one runner, safe for concurrent use. A window size only grows; a used
// count of 0 is accepted only as the first one.
class claudeContextUsage {
 public:
  // Takes one line's window size (0 or less: none) and used count (-1: none). Returns the pair
  // to announce when this line brought a fresh count and the known pair differs from the one
  // announced last (which it then becomes); nullopt otherwise.
  std::optional<protocol::ContextWindowUsage> Observe(int64_t maxTokens, int64_t usedTokens);
  // The known usage: unknown unless a size above 0 and a used count were seen; the used count
  // is kept between 0 and the size.
  ContextWindowUsageAnswer Answer() const;
  // Takes a usage another source knows for sure (a Codex query): both counts, as they are.
  void Remember(int64_t usedTokens, int64_t maxTokens);

 private:
  mutable std::mutex mu_;
  int64_t lastUsed_ = 0, lastMax_ = 0;
  bool hasUsed_ = false, hasMax_ = false;
  int64_t emittedUsed_ = 0, emittedMax_ = 0;
};

}  // namespace quarvel::engine
