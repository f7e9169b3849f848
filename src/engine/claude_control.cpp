/*
 * Builds the answers to Claude Code's permission requests and the text that shows such a request
 * to the user. For an approval, the raw tool input runs through a streaming parser whose events
 * TreeBuilder collects into a Node tree, and writeSorted prints that tree back with ordered keys.
 * The resulting body is then wrapped by buildClaudeControlResponseLine, which inserts it
 * unchanged. The prompt text takes a separate path from the request's content blocks, or failing
 * those its tool name and input.
 */
#include "engine/claude_control.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json/basic_parser_impl.hpp>
#include <memory>
#include <vector>

#include "engine/agent_markers.h"
#include "engine/claude_stream_envelope.h"
#include "engine/file_diffs.h"
#include "util/json.h"
#include "util/text.h"

namespace quarvel::engine {

namespace {

namespace bj = boost::json;

// A JSON value as read by the canonical re-encoder: numbers keep their literal text, strings
// their decoded bytes, objects their members in input order.
struct Node {
  // One struct serves every kind, and only the fields that belong to kind carry meaning. Null is
  // the default, so a plain Node{} stands for the JSON null.
  enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
  bool b = false;
  std::string text;  // number literal or string bytes
  std::vector<std::pair<std::string, Node>> members;
  std::vector<Node> items;
};

// Builds a Node tree from the parser's events.
class TreeBuilder {
 public:
  // The parser requires these four limits from its handler; the largest size_t value in effect
  // switches them off.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Node root;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) {
    push(Node::Kind::Array);
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) { return pop(); }
  bool on_object_begin(bj::error_code&) {
    push(Node::Kind::Object);
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) { return pop(); }
  // A long string may arrive in several pieces. They gather in part_ until on_string brings the
  // last one.
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    part_.append(s.data(), s.size());
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(part_);
    // A moved-from string has an unspecified value, so it is cleared before the next string or
    // number appends to it.
    part_.clear();
    return add(std::move(n));
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    key_.append(s.data(), s.size());
    // The key waits on the stack until its value is complete. In {"a":{"b":1}} both keys are
    // pending when 1 arrives; 1 takes "b", and the closed inner object then takes "a".
    keys_.push_back(std::move(key_));
    key_.clear();
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  // The converted value is ignored in all three number callbacks and the literal is kept, so 1.0
  // does not become 1 and a long integer loses no digits.
  bool on_int64(int64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_uint64(uint64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_double(double, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_bool(bool b, bj::error_code&) {
    Node n;
    n.kind = Node::Kind::Bool;
    n.b = b;
    return add(std::move(n));
  }
  bool on_null(bj::error_code&) { return add(Node{}); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  std::vector<Node> stack_;
  std::vector<std::string> keys_;  // the pending key of each open object
  std::string part_;
  std::string key_;
  bool done_ = false;

  bool number(bj::string_view s) {
    part_.append(s.data(), s.size());
    Node n;
    n.kind = Node::Kind::Number;
    n.text = std::move(part_);
    part_.clear();
    return add(std::move(n));
  }
  void push(Node::Kind k) {
    Node n;
    n.kind = k;
    stack_.push_back(std::move(n));
  }
  bool pop() {
    // The finished container must leave the stack before add runs, because add attaches the node
    // to whatever is then on top.
    Node n = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(n));
  }
  bool add(Node n) {
    // An empty stack means the value is not inside any container, so it is the document itself.
    if (stack_.empty()) {
      root = std::move(n);
      done_ = true;
      return true;
    }
    Node& parent = stack_.back();
    if (parent.kind == Node::Kind::Array) {
      parent.items.push_back(std::move(n));
    } else {
      parent.members.emplace_back(std::move(keys_.back()), std::move(n));
      keys_.pop_back();
    }
    return true;
  }
};

// Compact JSON with the keys of every object in ascending byte order; a key given twice keeps
// its last value (as a decoded table would).
void writeSorted(util::json::Writer& w, Node& n) {
  // Recursion follows the nesting of the value, whose depth the parser limits beforehand. Objects
  // are sorted in place, so the tree's input order is lost.
  switch (n.kind) {
    case Node::Kind::Null:
      w.Null();
      return;
    case Node::Kind::Bool:
      w.Bool(n.b);
      return;
    case Node::Kind::Number:
      w.Raw(n.text);
      return;
    case Node::Kind::String:
      w.String(n.text);
      return;
    case Node::Kind::Array: {
      w.Char('[');
      for (size_t i = 0; i < n.items.size(); ++i) {
        if (i) w.Char(',');
        writeSorted(w, n.items[i]);
      }
      w.Char(']');
      return;
    }
    case Node::Kind::Object: {
      auto& m = n.members;
      // The sort has to be stable: equal keys stay in input order, which is what makes the last of
      // them the latest value.
      std::stable_sort(m.begin(), m.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      w.Char('{');
      // The index cannot decide about commas because members may be skipped: in {"a":1,"a":2} the
      // first one written has index 1.
      bool first = true;
      for (size_t i = 0; i < m.size(); ++i) {
        // For {"b":1,"a":2,"b":3} the sorted order is a:2, b:1, b:3; b:1 is passed over and the
        // output is {"a":2,"b":3}.
        if (i + 1 < m.size() && m[i + 1].first == m[i].first) continue;  // a later one wins
        if (!first) w.Char(',');
        first = false;
        w.Key(m[i].first);
        writeSorted(w, m[i].second);
      }
      w.Char('}');
      return;
    }
  }
}

// Words for the error about input that is not an object. Objects and null are accepted by the
// caller, so they need no word of their own.
const char* kindWord(Node::Kind k) {
  switch (k) {
    case Node::Kind::Bool:
      return "bool";
    case Node::Kind::Number:
      return "number";
    case Node::Kind::String:
      return "string";
    case Node::Kind::Array:
      return "array";
    default:
      return "value";
  }
}

}  // namespace

util::Result<std::string> buildClaudePermissionControlResponseBody(std::string_view behavior,
                                                                   std::string_view rawInput) {
  // A denial returns before rawInput is looked at, so a request with malformed input can still be
  // denied.
  if (behavior == "deny") {
    return std::string(R"({"behavior":"deny","message":"Permission denied by user"})");
  }
  if (behavior != "allow") return util::Fail("unknown permission behavior");
  std::string out = R"({"behavior":"allow","updatedInput":)";
  if (rawInput.empty()) {
    // The first two characters are the empty input object and the last brace closes the answer
    // opened above.
    out += "{}}";
    return out;
  }
  bj::parse_options opts;
  opts.allow_invalid_utf8 = true;
  opts.max_depth = 10000;
  bj::basic_parser<TreeBuilder> parser(opts);
  bj::error_code ec;
  // Passing false says that no more data follows, so input cut off in the middle is an error. The
  // parser stops after one complete value, so text left over, as in "{}x", has to be detected by
  // comparing the lengths.
  size_t used = parser.write_some(false, rawInput.data(), rawInput.size(), ec);
  if (!ec && used != rawInput.size()) ec = bj::error::extra_data;
  if (ec) {
    return util::Fail(util::Wrap("decode permission tool input", util::Error(ec.message())));
  }
  Node& root = parser.handler().root;
  if (root.kind != Node::Kind::Object && root.kind != Node::Kind::Null) {
    return util::Fail(
        util::Wrap("decode permission tool input",
                   util::Error(fmt::format("json: cannot unmarshal {} into a JSON object",
                                           kindWord(root.kind)))));
  }
  // The writer appends directly to out, after the opening part of the answer, so only the closing
  // brace is left to add.
  util::json::Writer w(out);
  writeSorted(w, root);
  out += '}';
  return out;
}

std::string buildClaudeControlResponseLine(std::string_view requestID, std::string_view body) {
  std::string line = R"({"response":{"request_id":)";
  util::json::Writer w(line);
  // The id goes through the writer so that quotes or backslashes in it are escaped. The body is
  // inserted as it is and must already be valid JSON.
  w.String(util::TrimSpace(requestID));
  line += R"(,"response":)";
  line.append(body);
  line += R"(,"subtype":"success"},"type":"control_response"})";
  line += '\n';
  return line;
}

std::string extractBashCommandPreview(std::string_view rawInput) {
  auto command = rawObjectString(rawInput, "command");
  std::string_view cmd = util::TrimSpace(command);
  if (cmd.size() <= 80) return std::string(cmd);
  // 77 bytes and three dots make 80, so a shortened command is no longer than the longest one
  // shown whole.
  return std::string(cmd.substr(0, 77)) + "...";
}

std::string extractControlRequestPrompt(const claudeStreamEnvelope& env) {
  for (const auto& block : env.Content) {
    if (block.Type != "text") continue;
    std::string_view text = util::TrimSpace(block.Text);
    if (text.empty()) continue;
    auto marker = parseStructuredRuntimePhase(text);
    // A marker without a message falls through to the return below, which shows its JSON text as
    // it stands.
    if (!marker.Phase.empty() && !util::TrimSpace(marker.Message).empty()) {
      return std::string(util::TrimSpace(marker.Message));
    }
    return std::string(text);
  }
  if (util::EqualFold(util::TrimSpace(env.Request.Subtype), "can_use_tool")) {
    std::string tool(util::TrimSpace(env.Request.ToolName));
    std::string input = env.Request.Input.Text();
    if (util::EqualFold(tool, "Bash")) {
      std::string preview = extractBashCommandPreview(input);
      // A Bash request without a readable command is not given up here; it goes on to the general
      // wording with a target or just the tool name.
      if (!preview.empty()) return "Claude requested permissions to use Bash: " + preview;
    }
    std::string target(util::TrimSpace(extractToolTarget(tool, input)));
    if (!tool.empty() && !target.empty()) {
      return fmt::format("Claude requested permissions to use {} on {}", tool, target);
    }
    if (!tool.empty()) return "Claude requested permissions to use " + tool;
  }
  return "Claude requested permissions to continue";
}

}  // namespace quarvel::engine
