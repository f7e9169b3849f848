// The generic parser of a command's output, fed line by line as the exec runner does and
// flushed at the end: every line gives at most two events and the flush at most two; every
// event is a "log", "error", "file_diff" or "step_update" of the session, stamped with the run,
// and encodes to JSON that parses back with the same type and session.
#include <set>
#include <string>

#include <boost/json.hpp>

#include "engine/generic_parser.h"
#include "fuzz_check.h"
#include "util/json.h"

namespace {

using namespace quarvel;

void checkEvents(const std::vector<protocol::EventPtr>& events, size_t from) {
  static const std::set<std::string> kTypes{"log", "error", "file_diff", "step_update"};
  for (size_t i = from; i < events.size(); ++i) {
    const auto& ev = events[i];
    FUZZ_CHECK(ev != nullptr);
    FUZZ_CHECK(kTypes.count(ev->Type()) == 1);
    FUZZ_CHECK(ev->SessionID() == "s1");
    FUZZ_CHECK(ev->Meta().ExecutionID == "exec-1");
    const std::string encoded = ev->Encode();
    FUZZ_CHECK(ev->EncodedSize() == encoded.size());
    auto parsed = util::json::Parse(encoded);
    if (!parsed || !parsed->is_object()) quarvel::fuzz::Broken(__FILE__, __LINE__, "event encodes to a JSON object", encoded, "");
    const auto& obj = parsed->as_object();
    FUZZ_CHECK(obj.contains("type") && obj.at("type") == ev->Type().c_str());
    FUZZ_CHECK(obj.contains("sessionId") && obj.at("sessionId") == "s1");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quarvel::fuzz::Text(data, size);
  engine::GenericParser parser("exec-1");
  std::vector<protocol::EventPtr> events;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const size_t before = events.size();
    parser.ParseLine(text.substr(start, end - start), "s1", "stdout", events);
    FUZZ_CHECK(events.size() - before <= 2);
    checkEvents(events, before);
    start = end + 1;
  }
  auto flushed = parser.Flush("s1", "stdout");
  FUZZ_CHECK(flushed.size() <= 2);
  checkEvents(flushed, 0);
  // A flushed parser holds nothing more.
  FUZZ_CHECK(parser.Flush("s1", "stdout").empty());
  return 0;
}
