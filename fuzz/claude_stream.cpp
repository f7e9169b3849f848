// Claude Code's stream-JSON output through the reader the runner uses, in reads of a size the
// first input byte picks. Every event belongs to the session and encodes to a JSON object of
// its own type; reading never ends in a read error (no line here passes the limit); and where
// a line decodes, the raw text of its "message" is a piece of the line that parses as JSON.
#include <map>
#include <string>

#include <boost/json.hpp>

#include "engine/claude_stream_envelope.h"
#include "engine/claude_stream_reader.h"
#include "fuzz_check.h"
#include "platform/stream.h"
#include "util/context.h"
#include "util/json.h"

namespace {

using namespace quarvel;

void checkRawMembers(std::string_view text) {
  engine::claudeLineDecoder decoder;
  engine::claudeStreamEnvelope env;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!decoder.Decode(line, env)) continue;
    for (auto path : {std::vector<std::string_view>{"message"},
                      std::vector<std::string_view>{"request", "input"}}) {
      std::string_view raw = engine::findRawJSONMember(line, path);
      if (raw.empty()) continue;
      FUZZ_CHECK(raw.data() >= line.data() && raw.data() + raw.size() <= line.data() + line.size());
      if (!util::json::Parse(raw)) quarvel::fuzz::Broken(__FILE__, __LINE__, "a raw member parses", raw, line);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 200;
  std::string_view text = quarvel::fuzz::Text(data + 1, size - 1);

  engine::ClaudeStreamState state;
  engine::FileDiffTracker diffs{engine::FileDiffTracker::Options{
      platform::PathStyle::Posix, [](const std::string&) {
        engine::fileReadResult r;
        r.status = engine::fileReadStatus::Missing;
        return r;
      }}};
  engine::ExecRequest req;
  req.Command = "claude -p";
  req.SessionID = "s1";
  req.Meta().Engine = "claude";
  req.Meta().ExecutionID = "exec-1";
  state.BeginRun(req, "/proj", "default");
  diffs.SetRun("/proj", req.Meta());
  std::vector<protocol::EventPtr> events;
  engine::ClaudeStreamReader reader(state, diffs, {[] {}, [] {}}, "s1",
                                    [&](const protocol::EventPtr& ev) { events.push_back(ev); });
  platform::StringReader in{std::string(text), chunk};
  reader.Read(util::Background(), in);

  for (const auto& ev : events) {
    FUZZ_CHECK(ev != nullptr);
    FUZZ_CHECK(ev->SessionID() == "s1");
    const std::string encoded = ev->Encode();
    auto parsed = util::json::Parse(encoded);
    if (!parsed || !parsed->is_object()) quarvel::fuzz::Broken(__FILE__, __LINE__, "event encodes to a JSON object", encoded, "");
    FUZZ_CHECK(parsed->as_object().contains("type") && parsed->as_object().at("type") == ev->Type().c_str());
    if (encoded.find("read claude stream") != std::string::npos)
      quarvel::fuzz::Broken(__FILE__, __LINE__, "reading ends without a read error", encoded, "");
  }
  checkRawMembers(text);
  return 0;
}
