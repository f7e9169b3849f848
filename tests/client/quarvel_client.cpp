// quarvel-client: a small command-line client of the server's WebSocket protocol, for trying the
// server by hand. It connects, creates a session in a folder, starts a command there (an agent
// such as "claude", or any shell command), types a prompt into it, answers permission prompts
// when asked to, and prints every event the server sends, one JSON object per line.
//
//   quarvel-client --token T [--port 8001] [--host 127.0.0.1] [--cwd DIR] [--cmd claude]
//                  [--mode pty] [--approve] [--timeout 300] [PROMPT...]
//   quarvel-client --token T --list          (the greeting and the session list, then ends)
//   quarvel-client --token T --session ID [--delete] ...   (runs in a stored session; --delete
//                                            deletes it once the run is back at rest)
//
// It ends when the run has come back to rest after the prompt (the agent waits for input or is
// idle), when the server closes the connection, or after the timeout (exit status 2). A run
// that reported an error (a command that could not start, or exited with a failure) ends it
// with exit status 1; the first error event of the run is printed, the server's restatements of
// the same failure before the run is at rest are not. A missing token ends it with status 64, a
// refused connection with 1.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = net::ip::tcp;

struct options {
  std::string host = "127.0.0.1";
  std::string port = "8001";
  std::string token;
  std::string cwd;
  std::string cmd = "claude";
  std::string mode = "pty";
  std::string prompt;
  bool approve = false;
  bool listOnly = false;     // --list: print the greeting and the session list, then end
  std::string sessionID;     // --session: run in this stored session instead of a new one
  bool deleteAfter = false;  // --delete: delete the session once the run is back at rest
  int timeoutSeconds = 300;
};

void usage() {
  std::cerr << "usage: quarvel-client --token T [--port 8001] [--host 127.0.0.1] [--cwd DIR]\n"
               "                      [--cmd claude] [--mode pty] [--approve] [--timeout 300]"
               " [PROMPT...]\n"
               "       quarvel-client --token T --list\n"
               "       quarvel-client --token T --session ID [--delete] [--cmd ...] [PROMPT...]\n";
}

bool parseArgs(int argc, char** argv, options& o) {
  if (const char* t = std::getenv("AUTH_TOKEN")) o.token = t;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "--host") {
      if (!value(o.host)) return false;
    } else if (a == "--port") {
      if (!value(o.port)) return false;
    } else if (a == "--token") {
      if (!value(o.token)) return false;
    } else if (a == "--cwd") {
      if (!value(o.cwd)) return false;
    } else if (a == "--cmd") {
      if (!value(o.cmd)) return false;
    } else if (a == "--mode") {
      if (!value(o.mode)) return false;
    } else if (a == "--list") {
      o.listOnly = true;
    } else if (a == "--session") {
      if (!value(o.sessionID)) return false;
    } else if (a == "--delete") {
      o.deleteAfter = true;
    } else if (a == "--approve") {
      o.approve = true;
    } else if (a == "--timeout") {
      std::string t;
      if (!value(t)) return false;
      o.timeoutSeconds = std::atoi(t.c_str());
      if (o.timeoutSeconds <= 0) return false;
    } else if (a == "--help" || a == "-h") {
      return false;
    } else {
      words.push_back(a);
    }
  }
  for (const auto& w : words) o.prompt += (o.prompt.empty() ? "" : " ") + w;
  if (o.cwd.empty()) o.cwd = std::filesystem::current_path().string();
  if (o.token.empty()) {
    std::cerr << "quarvel-client: the access token is missing: pass --token T or set AUTH_TOKEN"
                 " (when scripts/run generated it, it is the token= part of the URL it printed"
                 " after \"Generated AUTH_TOKEN\")\n";
    return false;
  }
  return true;
}

std::string percentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string field(const json::object& o, std::string_view key) {
  if (const auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
  return "";
}

class client {
 public:
  client(net::io_context& ioc, options opts) : ioc_(ioc), ws_(ioc), opts_(std::move(opts)) {}

  int Run() {
    tcp::resolver resolver(ioc_);
    beast::error_code ec;
    auto results = resolver.resolve(opts_.host, opts_.port, ec);
    if (!ec) net::connect(ws_.next_layer(), results, ec);
    websocket::response_type answer;
    if (!ec) {
      ws_.handshake(answer, opts_.host + ":" + opts_.port,
                    "/ws?token=" + percentEncode(opts_.token), ec);
    }
    if (ec == websocket::error::upgrade_declined &&
        answer.result() == beast::http::status::unauthorized) {
      std::cerr << "quarvel-client: " << opts_.host << ":" << opts_.port
                << " refused the connection with 401 Unauthorized: the token is wrong (use the"
                   " server's AUTH_TOKEN, the token= part of the URL scripts/run printed)\n";
      return 1;
    }
    if (ec == websocket::error::upgrade_declined) {
      std::cerr << "quarvel-client: " << opts_.host << ":" << opts_.port
                << " declined the WebSocket connection with " << answer.result_int() << " "
                << answer.reason() << "\n";
      return 1;
    }
    if (ec) {
      std::cerr << "quarvel-client: connect to " << opts_.host << ":" << opts_.port << ": "
                << ec.message() << "\n";
      return 1;
    }
    readNext();
    ioc_.run_for(std::chrono::seconds(opts_.timeoutSeconds));
    if (!done_) {
      std::cerr << "quarvel-client: timed out after " << opts_.timeoutSeconds << " s\n";
      return 2;
    }
    return status_;
  }

 private:
  void send(json::object msg) {
    std::string text = json::serialize(msg);
    beast::error_code ec;
    ws_.write(net::buffer(text), ec);
    if (ec) finish(1, "send: " + ec.message());
  }

  void finish(int status, const std::string& why) {
    if (done_) return;
    done_ = true;
    status_ = status;
    if (!why.empty()) std::cerr << "quarvel-client: " << why << "\n";
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
    ioc_.stop();
  }

  // Starts the command in the session; the prompt is typed once the agent waits for input.
  void start(const std::string& id) {
    sessionID_ = id;
    send({{"action", "exec"},
          {"sessionId", sessionID_},
          {"cmd", opts_.cmd},
          {"cwd", opts_.cwd},
          {"mode", opts_.mode}});
  }

  // An error event of the running command, after the first one it reported: the server states
  // a failed run's end once from the runner and once more from the session (its exit status),
  // which is the same failure.
  bool repeatsRunError(const json::object& e) const {
    return !runError_.empty() && field(e, "type") == "error" &&
           field(e, "sessionId") == sessionID_;
  }

  // Ends once the run is over: status 1 when it reported an error.
  void finishRun() {
    if (runError_.empty()) {
      finish(0, "");
    } else {
      finish(1, "the command failed (its error is above)");
    }
  }

  void atRest() {
    if (!opts_.deleteAfter) {
      finishRun();
      return;
    }
    deleting_ = true;
    send({{"action", "session_delete"}, {"sessionId", sessionID_}});
  }

  void readNext() {
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
      if (ec) {
        finish(done_ ? status_ : 1, "connection ended: " + ec.message());
        return;
      }
      std::string text = beast::buffers_to_string(buf_.data());
      buf_.consume(buf_.size());
      boost::system::error_code jec;
      json::value v = json::parse(text, jec);
      const bool event = !jec && v.is_object();
      if (!event || !repeatsRunError(v.as_object())) {
        std::cout << text;
        if (text.empty() || text.back() != '\n') std::cout << "\n";
        std::cout.flush();
      }
      if (event) handle(v.as_object());
      if (!done_) readNext();
    });
  }

  void handle(const json::object& e) {
    const std::string type = field(e, "type");
    if (deleting_) {
      if (type == "session_list_result") finishRun();
      return;
    }
    if (type == "error" && !sessionID_.empty() && field(e, "sessionId") == sessionID_ &&
        runError_.empty()) {
      runError_ = field(e, "msg");
      if (runError_.empty()) runError_ = "error";
      return;
    }
    if (type == "session_list_result" && !created_) {
      created_ = true;
      if (opts_.listOnly) {
        finish(0, "");
      } else if (!opts_.sessionID.empty()) {
        send({{"action", "session_load"}, {"sessionId", opts_.sessionID}});
      } else {
        send({{"action", "session_create"}, {"cwd", opts_.cwd}, {"title", "quarvel-client"}});
      }
    } else if (type == "session_history" && !opts_.sessionID.empty() && sessionID_.empty()) {
      start(opts_.sessionID);
    } else if (type == "session_created" && sessionID_.empty()) {
      std::string id = field(e, "sessionId");
      if (const auto* sum = e.if_contains("summary"); id.empty() && sum && sum->is_object()) {
        id = field(sum->as_object(), "id");
      }
      if (!id.empty()) start(id);
    } else if (type == "prompt_request" && opts_.approve) {
      json::object d{{"action", "permission_decision"},
                     {"sessionId", sessionID_},
                     {"decision", "approve"},
                     {"scope", "once"}};
      if (auto id = field(e, "permissionRequestId"); !id.empty()) d["permissionRequestId"] = id;
      send(std::move(d));
    } else if (type == "agent_state" && !sessionID_.empty()) {
      const std::string state = field(e, "state");
      if (state == "THINKING" || state == "RUNNING") busySeen_ = true;
      const bool rest = state == "WAIT_INPUT" || state == "IDLE";
      if (rest && state == "WAIT_INPUT" && !opts_.prompt.empty() && !promptSent_) {
        promptSent_ = true;
        busySeen_ = false;
        send({{"action", "input"}, {"sessionId", sessionID_}, {"data", opts_.prompt}});
      } else if (rest && busySeen_) {
        atRest();
      }
    } else if (type == "error" && sessionID_.empty() && created_) {
      finish(1, "the server refused the session: " + field(e, "msg"));
    }
  }

  net::io_context& ioc_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  options opts_;
  std::string sessionID_;
  std::string runError_;  // the first error the running command reported
  bool created_ = false;
  bool busySeen_ = false;
  bool deleting_ = false;
  bool promptSent_ = false;
  bool done_ = false;
  int status_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  options opts;
  if (!parseArgs(argc, argv, opts)) {
    usage();
    return 64;
  }
  net::io_context ioc;
  return client(ioc, std::move(opts)).Run();
}
