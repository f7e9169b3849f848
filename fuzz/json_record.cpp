// The JSON record decoder over the records the server reads from disk and from peers: a text
// that decodes re-encodes to JSON that decodes to the same record, and encoding that record
// gives the same text again.
#include <type_traits>

#include <boost/json/value.hpp>

#include "data/records.h"
#include "data/side_files.h"
#include "fuzz_check.h"
#include "protocol/records.h"
#include "util/json.h"

namespace {

using namespace quarvel;

template <class T>
void roundTrip(std::string_view text, const char* name) {
  auto first = util::json::Decode<T>(text);
  if (!first) {
    FUZZ_CHECK(!first.error().Message().empty());
    return;
  }
  std::string encoded = util::json::Encode(*first);
  FUZZ_CHECK(util::json::EncodedSize(*first) == encoded.size());
  auto second = util::json::Decode<T>(encoded);
  if (!second) quarvel::fuzz::Broken(__FILE__, __LINE__, "re-encoded record decodes", encoded, second.error().Message());
  FUZZ_CHECK_EQ(util::json::Encode(*second), encoded);
  if constexpr (std::is_same_v<T, boost::json::value>) {
    // A raw value keeps the bytes it was read with and the writer makes its texts valid UTF-8,
    // so the value that comes back is the written one; from there on it stays the same.
    auto third = util::json::Decode<T>(util::json::Encode(*second));
    FUZZ_CHECK(third.has_value());
    if (!(*third == *second)) quarvel::fuzz::Broken(__FILE__, __LINE__, name, text, encoded);
  } else {
    if (!(*second == *first)) quarvel::fuzz::Broken(__FILE__, __LINE__, name, text, encoded);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quarvel::fuzz::Text(data, size);
  roundTrip<data::SessionRecord>(text, "SessionRecord");
  roundTrip<data::PermissionRuleSnapshot>(text, "PermissionRuleSnapshot");
  roundTrip<data::SkillCatalogSnapshot>(text, "SkillCatalogSnapshot");
  roundTrip<data::MemoryCatalogSnapshot>(text, "MemoryCatalogSnapshot");
  roundTrip<data::sessionRuntimeMetaSidecar>(text, "sessionRuntimeMetaSidecar");
  roundTrip<data::sessionDiffSidecar>(text, "sessionDiffSidecar");
  roundTrip<data::sessionTerminalExecutionSidecar>(text, "sessionTerminalExecutionSidecar");
  roundTrip<boost::json::value>(text, "value");
  return 0;
}
