/*
 * Reads token counts from loosely shaped JSON and caches what is known about a context window. The
 * free functions keep no state and report a missing count as -1 and a missing size as 0, the
 * values Observe takes as none. Observe merges them into the cache under the lock and decides
 * whether the pair is news, while Answer reads the same cache and Remember overwrites it.
 */
#include "engine/claude_usage.h"

#include <boost/json/value.hpp>

#include "engine/pty_helpers.h"
#include "util/text.h"

namespace quarvel::engine {

namespace {

const boost::json::value* usageField(const boost::json::object& o, std::string_view key) {
  return o.if_contains(boost::json::string_view(key.data(), key.size()));
}

// The first of two keys that reads as 0 or more, else -1.
int64_t firstCount(const boost::json::object& o, std::string_view a, std::string_view b) {
  int64_t v = intValue(usageField(o, a));
  if (v >= 0) return v;
  v = intValue(usageField(o, b));
  return v >= 0 ? v : -1;
}

}  // namespace

int64_t claudeContextWindowMaxTokens(const boost::json::value* modelUsage) {
  if (!modelUsage || !modelUsage->is_object()) return 0;
  int64_t best = 0;
  for (const auto& m : modelUsage->get_object()) {
    if (!m.value().is_object()) continue;
    const auto& model = m.value().get_object();
    int64_t size = 0;
    for (std::string_view key : {"contextWindow", "context_window"}) {
      int64_t v = intValue(usageField(model, key));
      // A value of 0 or less does not end the search: contextWindow 0 with context_window 300
      // gives 300.
      if (v > 0) {
        size = v;
        break;
      }
    }
    if (size > best) best = size;
  }
  return best;
}

int64_t claudeUsageTotalTokens(const boost::json::value* usage) {
  if (!usage || !usage->is_object()) return -1;
  return firstCount(usage->get_object(), "total_tokens", "totalTokens");
}

int64_t claudeDerivedResultUsage(const boost::json::value* usage) {
  if (!usage || !usage->is_object()) return -1;
  const auto& o = usage->get_object();
  int64_t parts[] = {
      firstCount(o, "input_tokens", "inputTokens"),
      firstCount(o, "output_tokens", "outputTokens"),
      firstCount(o, "cache_creation_input_tokens", "cacheCreationInputTokens"),
      firstCount(o, "cache_read_input_tokens", "cacheReadInputTokens"),
  };
  bool any = false;
  int64_t sum = 0;
  for (int64_t p : parts) {
    if (p >= 0) any = true;
    // Missing parts are -1 and must not lower the sum: 100, 20, 0 and 3000 give 3120.
    if (p > 0) sum += p;
  }
  if (!any || sum == 0) return -1;
  return sum;
}

int64_t claudeEffectiveUsageTokens(const boost::json::value* usage, std::string_view envelopeType) {
  int64_t total = claudeUsageTotalTokens(usage);
  if (util::EqualFold(util::TrimSpace(envelopeType), "result")) {
    int64_t derived = claudeDerivedResultUsage(usage);
    // A missing value is -1 and loses to any real count, so either source is enough; a total of 7
    // with a derived 9 gives 9.
    if (derived > total) total = derived;
  }
  return total;
}

std::optional<protocol::ContextWindowUsage> claudeContextUsage::Observe(int64_t maxTokens,
                                                                        int64_t usedTokens) {
  std::lock_guard lk(mu_);
  if (maxTokens > 0 && (!hasMax_ || maxTokens > lastMax_)) {
    lastMax_ = maxTokens;
    hasMax_ = true;
  }
  bool fresh = false;
  // Once a count is known, a 0 neither replaces it nor counts as fresh.
  if (usedTokens >= 0 && (usedTokens > 0 || !hasUsed_)) {
    lastUsed_ = usedTokens;
    hasUsed_ = true;
    fresh = true;
  }
  // A line that brings only a larger size is cached silently; that size goes out with the next
  // fresh count.
  if (!hasMax_ || lastMax_ <= 0 || !hasUsed_ || !fresh) return std::nullopt;
  // The announced pair starts as 0 and 0, which cannot equal a first pair because the size is
  // above 0 here.
  if (lastUsed_ == emittedUsed_ && lastMax_ == emittedMax_) return std::nullopt;
  emittedUsed_ = lastUsed_;
  emittedMax_ = lastMax_;
  return protocol::ContextWindowUsage{lastUsed_, lastMax_};
}

ContextWindowUsageAnswer claudeContextUsage::Answer() const {
  std::lock_guard lk(mu_);
  ContextWindowUsageAnswer a;
  if (!hasUsed_ || !hasMax_ || lastMax_ <= 0) return a;
  int64_t used = lastUsed_ < 0 ? 0 : lastUsed_;
  // The cache may hold 5000000 used in a window of 1000000; the answer is then 1000000.
  if (used > lastMax_) used = lastMax_;
  a.Usage = {used, lastMax_};
  a.Known = true;
  return a;
}

void claudeContextUsage::Remember(int64_t usedTokens, int64_t maxTokens) {
  std::lock_guard lk(mu_);
  // This bypasses the grow-only rule, so the size may shrink. The announced pair stays as it was.
  lastUsed_ = usedTokens;
  lastMax_ = maxTokens;
  hasUsed_ = hasMax_ = true;
}

}  // namespace quarvel::engine
