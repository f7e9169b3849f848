// Steps that play a Claude Code stream-JSON session (--output-format stream-json
// --input-format stream-json). The session id is the value of --resume, else of --session-id,
// else "fake-claude-session"; "$SESSION" in a claude-out line stands for it.
//
//   claude-init                    system/init line (session id, cwd, permission mode)
//   claude-out JSON                JSON as it is, "$SESSION" replaced
//   claude-text TEXT               one assistant line with one text block
//   claude-thinking TEXT           one assistant line with one thinking block
//   claude-tool NAME JSON          one assistant line with one tool_use block (input JSON)
//   claude-result TEXT             a "success" result line with usage and modelUsage
//   claude-expect-user [TEXT]      reads a stdin line that must be a user message (content
//                                  TEXT when given); records "claude-user" with the content
//   claude-permission ID TOOL JSON prints a can_use_tool control_request for the tool input,
//                                  reads the control_response that must answer it and records
//                                  "claude-control" as "<behavior> <updatedInput or message>";
//                                  and the whole line as "claude-control-line"; then prints
//                                  the tool's result line (ok, or the denial)
//   claude-ask ID TOOL JSON        only the control_request of claude-permission: the agent
//                                  goes on while the request waits
//   claude-answer ID               the rest of claude-permission for a request asked before
//   claude-if-allow STEP / claude-if-deny STEP   runs STEP only after that answer
// A stdin line of the wrong shape ends the fake with exit code 3 and the reason on stderr.

#include "fake_claude.h"

#include <unistd.h>

#include <boost/json.hpp>

namespace quarvel::fakeagent {

namespace {

namespace bj = boost::json;

std::string sessionID(const StepIO& io) {
  std::string resume, sid;
  for (int i = 1; i + 1 < io.argc; ++i) {
    std::string a = io.argv[i];
    if (a == "--resume" && resume.empty()) resume = io.argv[i + 1];
    if (a == "--session-id" && sid.empty()) sid = io.argv[i + 1];
  }
  if (!resume.empty()) return resume;
  if (!sid.empty()) return sid;
  return "fake-claude-session";
}

std::string permissionMode(const StepIO& io) {
  for (int i = 1; i + 1 < io.argc; ++i) {
    if (std::string(io.argv[i]) == "--permission-mode") return io.argv[i + 1];
  }
  return "default";
}

void emit(const StepIO& io, const bj::value& v) {
  io.writeOut(bj::serialize(v) + "\n");
}

bj::value assistant(const StepIO& io, bj::object block) {
  static int msg = 0;
  return bj::object{{"type", "assistant"},
                    {"message", bj::object{{"id", "msg_fake" + std::to_string(++msg)},
                                           {"type", "message"},
                                           {"role", "assistant"},
                                           {"content", bj::array{std::move(block)}}}},
                    {"parent_tool_use_id", nullptr},
                    {"session_id", sessionID(io)}};
}

bool fail(const StepIO& io, const std::string& why, const std::string& line, int* exitCode) {
  io.writeErr("fake claude: " + why + ": " + line + "\n");
  *exitCode = 3;
  return true;
}

const bj::value* at(const bj::value& v, std::initializer_list<const char*> path) {
  const bj::value* cur = &v;
  for (const char* k : path) {
    if (!cur->is_object()) return nullptr;
    cur = cur->as_object().if_contains(k);
    if (!cur) return nullptr;
  }
  return cur;
}

bool isText(const bj::value* v, std::string_view want = {}) {
  return v && v->is_string() && (want.empty() || v->as_string() == want);
}

std::string lastBehavior;
int toolCounter = 0;

}  // namespace

bool RunClaudeStep(const std::string& op, const std::string& arg, const StepIO& io, int* exitCode) {
  *exitCode = -1;
  if (op.rfind("claude-", 0) != 0) return false;
  std::string sid = sessionID(io);
  if (op == "claude-init") {
    char cwd[4096] = "";
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    emit(io, bj::object{{"type", "system"},
                        {"subtype", "init"},
                        {"cwd", cwd},
                        {"session_id", sid},
                        {"model", "claude-fake"},
                        {"permissionMode", permissionMode(io)}});
  } else if (op == "claude-out") {
    std::string text = arg;
    for (size_t p; (p = text.find("$SESSION")) != std::string::npos;) text.replace(p, 8, sid);
    io.writeOut(text + "\n");
  } else if (op == "claude-text") {
    emit(io, assistant(io, bj::object{{"type", "text"}, {"text", arg}}));
  } else if (op == "claude-thinking") {
    emit(io, assistant(io, bj::object{{"type", "thinking"}, {"thinking", arg}, {"text", arg}}));
  } else if (op == "claude-tool") {
    auto sp = arg.find(' ');
    std::string name = arg.substr(0, sp);
    bj::value input =
        sp == std::string::npos ? bj::value(bj::object{}) : bj::parse(arg.substr(sp + 1));
    emit(io, assistant(io, bj::object{{"type", "tool_use"},
                                      {"id", "toolu_fake" + std::to_string(++toolCounter)},
                                      {"name", name},
                                      {"input", std::move(input)}}));
  } else if (op == "claude-result") {
    emit(io, bj::object{{"type", "result"},
                        {"subtype", "success"},
                        {"is_error", false},
                        {"duration_ms", 12},
                        {"num_turns", 1},
                        {"result", arg},
                        {"session_id", sid},
                        {"total_cost_usd", 0.0008},
                        {"usage", bj::object{{"input_tokens", 100},
                                             {"output_tokens", 20},
                                             {"cache_creation_input_tokens", 0},
                                             {"cache_read_input_tokens", 0}}},
                        {"modelUsage",
                         bj::object{{"claude-fake", bj::object{{"contextWindow", 200000}}}}}});
  } else if (op == "claude-expect-user") {
    std::string line;
    if (!io.readLine(&line)) {
      io.record("eof", "");
      return fail(io, "expected a user message, got the end of input", "", exitCode);
    }
    bj::error_code ec;
    bj::value v = bj::parse(line, ec);
    if (ec || !isText(at(v, {"type"}), "user") || !isText(at(v, {"message", "role"}), "user") ||
        !isText(at(v, {"message", "content"}))) {
      return fail(io, "not a user message", line, exitCode);
    }
    std::string content(at(v, {"message", "content"})->as_string());
    io.record("claude-user", content);
    if (!arg.empty() && content != arg) return fail(io, "unexpected user text", line, exitCode);
  } else if (op == "claude-permission" || op == "claude-ask" || op == "claude-answer") {
    auto sp1 = arg.find(' ');
    auto sp2 = sp1 == std::string::npos ? std::string::npos : arg.find(' ', sp1 + 1);
    std::string id = arg.substr(0, sp1);
    std::string tool = sp1 == std::string::npos ? "Bash" : arg.substr(sp1 + 1, sp2 - sp1 - 1);
    // The input goes out as written in the scenario, so number literals reach the reader as
    // they stand.
    std::string input = sp2 == std::string::npos ? "{}" : arg.substr(sp2 + 1);
    if (op != "claude-answer") {
      io.writeOut(R"({"type":"control_request","request_id":)" + bj::serialize(bj::value(id)) +
                  R"(,"request":{"subtype":"can_use_tool","tool_name":)" +
                  bj::serialize(bj::value(tool)) + R"(,"display_name":)" +
                  bj::serialize(bj::value(tool)) + R"(,"input":)" + input +
                  R"(,"tool_use_id":"toolu_perm"}})" + "\n");
      if (op == "claude-ask") return true;
    }
    std::string line;
    if (!io.readLine(&line))
      return fail(io, "expected a control response, got the end", "", exitCode);
    bj::error_code ec;
    bj::value v = bj::parse(line, ec);
    const bj::value* behavior = ec ? nullptr : at(v, {"response", "response", "behavior"});
    if (ec || !isText(at(v, {"type"}), "control_response") ||
        !isText(at(v, {"response", "subtype"}), "success") ||
        !isText(at(v, {"response", "request_id"}), id) ||
        !(isText(behavior, "allow") || isText(behavior, "deny"))) {
      return fail(io, "not a control response for " + id, line, exitCode);
    }
    lastBehavior = std::string(behavior->as_string());
    io.record("claude-control-line", line);
    const bj::value& resp = *at(v, {"response", "response"});
    if (lastBehavior == "allow") {
      const bj::value* upd = at(resp, {"updatedInput"});
      if (!upd) return fail(io, "allow without updatedInput", line, exitCode);
      io.record("claude-control", "allow " + bj::serialize(*upd));
      emit(io, bj::object{
                   {"type", "user"},
                   {"message", bj::object{{"role", "user"},
                                          {"content", bj::array{bj::object{{"type", "tool_result"},
                                                                           {"content", "ok"},
                                                                           {"is_error", false}}}}}},
                   {"session_id", sid},
                   {"tool_use_result", bj::object{{"stdout", "ok"}}}});
    } else {
      const bj::value* msg = at(resp, {"message"});
      std::string text = isText(msg) ? std::string(msg->as_string()) : "";
      io.record("claude-control", "deny " + text);
      emit(io, bj::object{
                   {"type", "user"},
                   {"message", bj::object{{"role", "user"},
                                          {"content", bj::array{bj::object{{"type", "tool_result"},
                                                                           {"content", text},
                                                                           {"is_error", true}}}}}},
                   {"session_id", sid},
                   {"tool_use_result", "Error: " + text}});
    }
  } else if (op == "claude-if-allow" || op == "claude-if-deny") {
    bool want = op == "claude-if-allow" ? lastBehavior == "allow" : lastBehavior == "deny";
    if (!want) return true;
    std::string inner = arg, innerArg;
    if (auto sp = arg.find(' '); sp != std::string::npos) {
      inner = arg.substr(0, sp);
      innerArg = arg.substr(sp + 1);
    }
    if (!RunClaudeStep(inner, innerArg, io, exitCode)) {
      io.writeErr("fake claude: unknown step " + inner + "\n");
      *exitCode = 2;
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace quarvel::fakeagent
