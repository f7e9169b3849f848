// Scenario steps that play a Codex app-server on standard input and output, one JSON object a
// line. Every line read is recorded as "input"; a line that breaks an expectation ends the fake
// with exit status 3 and a "fail" record.
//
//   rpc-expect METHOD         reads the next line: a request of METHOD (with an id)
//   rpc-result JSON           answers the last request read with {"id":..,"result":JSON}
//   rpc-error CODE MESSAGE    answers it with {"id":..,"error":{"code":CODE,"message":MESSAGE}}
//   rpc-answer METHOD [JSON]  rpc-expect, then rpc-result with JSON or the method's usual
//                             result: initialize, thread/start ("thread-1"), thread/resume (the
//                             thread asked for), turn/start ("turn-N"), turn/steer (the expected
//                             turn), thread/compact/start ("compact-N"),
//                             thread/contextWindow/read, model/list (no models)
//   rpc-handshake [THREAD]    initialize, then thread/start or thread/resume answered with THREAD
//                             (default: thread-1, or the thread asked for on resume)
//   rpc-request ID METHOD PARAMS   sends a request of the app-server (ID raw JSON)
//   rpc-expect-answer ID      reads the next line: a response to request ID (same JSON text)
//   rpc-drain                 reads and records lines until the end of input
//   rpc-junk N                writes a line of N bytes "x" (for oversized lines)

#include <boost/json.hpp>
#include <string>

#include "fakes/fake_agent_io.h"

namespace quarvel::fake {

namespace json = boost::json;

namespace {

std::string lastID;
json::value lastParams;
int turnCount = 0;

json::object readMessage() {
  std::string line;
  if (!readLine(&line)) fail("expected a JSON-RPC line, got the end of input");
  record("input", line);
  json::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec || !v.is_object()) fail("not a JSON object: " + line);
  return v.get_object();
}

std::string stringAt(const json::value& v, std::string_view key) {
  if (!v.is_object()) return {};
  const json::value* x = v.get_object().if_contains(key);
  return x && x->is_string() ? std::string(x->get_string()) : std::string();
}

void expectRequest(const std::string& method) {
  json::object m = readMessage();
  const json::value* got = m.if_contains("method");
  const json::value* id = m.if_contains("id");
  if (!got || !got->is_string() || !id) {
    fail("expected request " + method + ", got " + json::serialize(m));
  }
  std::string name(got->get_string());
  // rpc-handshake accepts either way of opening a thread.
  if (name != method &&
      !(method == "thread/*" && (name == "thread/start" || name == "thread/resume"))) {
    fail("expected request " + method + ", got " + name);
  }
  lastID = json::serialize(*id);
  const json::value* p = m.if_contains("params");
  if (!p || !p->is_object()) fail("request " + name + " without an object of params");
  lastParams = *p;
}

std::string defaultResult(const std::string& method) {
  if (method == "initialize") return R"({"userAgent":"fake-codex/0.0"})";
  if (method == "thread/start") return R"({"thread":{"id":"thread-1"}})";
  if (method == "thread/resume") {
    return json::serialize(json::object{{"thread", {{"id", stringAt(lastParams, "threadId")}}}});
  }
  if (method == "turn/start") {
    return R"({"turn":{"id":"turn-)" + std::to_string(++turnCount) + R"(","status":"inProgress"}})";
  }
  if (method == "turn/steer") {
    return json::serialize(json::object{{"turnId", stringAt(lastParams, "expectedTurnId")}});
  }
  if (method == "thread/compact/start") {
    return R"({"turn":{"id":"compact-)" + std::to_string(++turnCount) + R"("}})";
  }
  if (method == "thread/contextWindow/read") {
    return R"({"usage":{"modelContextWindow":1000,"last":{"totalTokens":250}}})";
  }
  if (method == "model/list") return R"({"data":[],"nextCursor":null})";
  return "{}";
}

void writeResult(const std::string& result) {
  writeAll(1, R"({"id":)" + lastID + R"(,"result":)" + result + "}\n");
}

}  // namespace

bool runAppServerStep(const std::string& op, const std::string& arg) {
  if (op == "rpc-expect") {
    expectRequest(arg);
  } else if (op == "rpc-result") {
    writeResult(arg);
  } else if (op == "rpc-error") {
    auto sp = arg.find(' ');
    std::string code = arg.substr(0, sp);
    std::string message = sp == std::string::npos ? "" : arg.substr(sp + 1);
    writeAll(1, R"({"id":)" + lastID + R"(,"error":{"code":)" + code + R"(,"message":)" +
                    json::serialize(json::string(message)) + "}}\n");
  } else if (op == "rpc-answer") {
    auto sp = arg.find(' ');
    std::string method = arg.substr(0, sp);
    expectRequest(method);
    writeResult(sp == std::string::npos ? defaultResult(method) : arg.substr(sp + 1));
  } else if (op == "rpc-handshake") {
    expectRequest("initialize");
    writeResult(defaultResult("initialize"));
    expectRequest("thread/*");
    std::string thread = arg;
    if (thread.empty()) thread = stringAt(lastParams, "threadId");
    if (thread.empty()) thread = "thread-1";
    writeResult(json::serialize(json::object{{"thread", {{"id", thread}}}}));
  } else if (op == "rpc-request") {
    auto sp1 = arg.find(' ');
    auto sp2 = arg.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) fail("rpc-request ID METHOD PARAMS");
    std::string id = arg.substr(0, sp1);
    std::string method = arg.substr(sp1 + 1, sp2 - sp1 - 1);
    writeAll(1, R"({"id":)" + id + R"(,"method":")" + method + R"(","params":)" +
                    arg.substr(sp2 + 1) + "}\n");
  } else if (op == "rpc-expect-answer") {
    json::object m = readMessage();
    const json::value* id = m.if_contains("id");
    if (m.contains("method") || !id || json::serialize(*id) != arg) {
      fail("expected the answer to request " + arg + ", got " + json::serialize(m));
    }
  } else if (op == "rpc-junk") {
    writeAll(1, std::string(std::stoul(arg), 'x') + "\n");
  } else if (op == "rpc-drain") {
    std::string line;
    while (readLine(&line)) record("input", line);
    record("eof", "");
  } else {
    return false;
  }
  return true;
}

}  // namespace quarvel::fake
