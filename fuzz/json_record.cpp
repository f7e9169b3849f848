// The JSON record decoder over the records the server reads from disk and from peers: a text
// that decodes re-encodes to JSON that decodes to the same record, and encoding that record
// gives the same text again.
#include <boost/json/value.hpp>

#include "data/records.h"
#include "data/side_files.h"
#include "fuzz_check.h"
#include "protocol/records.h"
#include "util/json.h"

namespace {

using namespace quarvel;

template <class T>
void roundTrip(std::string_view text) {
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
  FUZZ_CHECK(*second == *first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quarvel::fuzz::Text(data, size);
  roundTrip<data::SessionRecord>(text);
  roundTrip<data::PermissionRuleSnapshot>(text);
  roundTrip<data::SkillCatalogSnapshot>(text);
  roundTrip<data::MemoryCatalogSnapshot>(text);
  roundTrip<data::sessionRuntimeMetaSidecar>(text);
  roundTrip<data::sessionDiffSidecar>(text);
  roundTrip<data::sessionTerminalExecutionSidecar>(text);
  roundTrip<boost::json::value>(text);
  return 0;
}
