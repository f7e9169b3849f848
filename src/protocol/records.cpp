/*
 * Clamps the limit before the used count, so a negative limit counts as unknown and never caps
 * usage.
 */
#include "protocol/records.h"

namespace quarvel::protocol {

ContextWindowUsage NormalizeContextWindowUsage(ContextWindowUsage usage) {
  int64_t limit = usage.TokenLimit < 0 ? 0 : usage.TokenLimit;
  int64_t used = usage.TokensUsed < 0 ? 0 : usage.TokensUsed;
  if (limit > 0 && used > limit) used = limit;
  return ContextWindowUsage{used, limit};
}

}  // namespace quarvel::protocol
