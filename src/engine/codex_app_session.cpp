/*
 * Runs one Codex app-server child and exchanges line-delimited JSON-RPC with it. A caller's
 * request registers a slot in the pending map, writes its line and sleeps; the standard-output
 * task reads the answer, finds the slot by id and wakes the caller. The same task passes the
 * child's own requests and notifications to their handlers, while a second task turns
 * standard-error lines into log events. When the link ends, its first error is recorded and fails
 * both the waiting calls and later ones. Starting a session goes in a fixed order: spawn the
 * child, attach the read tasks, initialize, then start or resume a thread.
 */
#include "engine/codex_app_session.h"

#include <boost/json.hpp>
#include <condition_variable>

#include "engine/ansi.h"
#include "engine/command_builders.h"
#include "engine/command_line.h"
#include "engine/line_reader.h"
#include "engine/pty_helpers.h"
#include "logx/logx.h"
#include "protocol/run_events.h"
#include "util/quote.h"
#include "util/text.h"
#include "util/thread_name.h"

namespace quarvel::engine {

namespace json = boost::json;

// Meeting point of one waiting caller and the read task. It has its own mutex, so waiting for an
// answer never holds the session's lock.
struct codexAppSession::pendingCall {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<codexRPCResponse> response;
  bool ctxDone = false;

  void deliver(codexRPCResponse r) {
    {
      std::lock_guard lk(mu);
      // The first response stays; a later delivery changes nothing.
      if (!response) response = std::move(r);
    }
    cv.notify_all();
  }
};

namespace {

const char kSessionClosed[] = "codex app-server session closed";

// Errors that count as an ordinary end of the link. readLoop reports these to waiting calls as
// plain EOF and passes on any other error as it is.
bool isEndOfStream(const util::Error& err) {
  return err.Is(util::kErrEOF) || err.Is(platform::kErrClosed) ||
         err.Is(util::kErrContextCanceled) || err.Is(util::kErrDeadlineExceeded);
}

struct codexIDHolder {
  std::string ID;
  static constexpr auto JsonFields() {
    using namespace util::json;
    return std::tuple{Field("id", &codexIDHolder::ID)};
  }
};

// Takes the thread id out of an answer shaped like {"thread":{"id":"..."}}.
struct codexThreadResponse {
  codexIDHolder Thread;
  static constexpr auto JsonFields() {
    using namespace util::json;
    return std::tuple{Field("thread", &codexThreadResponse::Thread)};
  }
};

}  // namespace

codexAppSession::codexAppSession(codexSessionRunner* runner, std::string sessionID, ExecRequest req,
                                 std::string cwd, EventSink sink, codexConfigDefaults defaults,
                                 codexSessionTimings timings)
    : runner_(runner),
      sessionID_(std::move(sessionID)),
      req_(std::move(req)),
      cwd_(std::move(cwd)),
      sink_(std::move(sink)),
      defaults_(std::move(defaults)),
      timings_(timings) {}

codexAppSession::~codexAppSession() {
  // The order matters: Close makes the streams end, the join then waits for tasks that use this
  // object through a raw pointer, and the timers are stopped last, when the read tasks can no
  // longer be running.
  Close();
  waitReaders();
  util::TimerService& timers = timings_.timers ? *timings_.timers : util::TimerService::Shared();
  std::set<util::TimerService::TimerId> ids;
  {
    std::lock_guard lk(mu_);
    // The ids are moved out under the lock so that Stop is called without holding mu_.
    ids.swap(readyTimers_);
  }
  for (auto id : ids) timers.Stop(id);
}

void codexAppSession::attach(std::shared_ptr<platform::Child> child,
                             std::shared_ptr<platform::PipeWriter> in,
                             std::shared_ptr<platform::PipeReader> out,
                             std::shared_ptr<platform::PipeReader> err,
                             util::ContextPtr processCtx) {
  // readLoop and readStderr use the context without a null check, so a null one is replaced here.
  if (!processCtx) processCtx = util::Background();
  // The pipes must be stored before the threads start, because the read tasks use stdout_ and
  // stderr_ without a lock.
  child_ = std::move(child);
  stdin_ = std::move(in);
  stdout_ = std::move(out);
  stderr_ = std::move(err);
  // The task captures a raw this, not a shared pointer, which would keep the session alive for as
  // long as the child's stream stays open. The destructor's join keeps the pointer valid.
  stdoutTask_ = std::thread([this, processCtx] {
    util::SetCurrentThreadName("q-codex-read");
    logx::Recover("pty", "codex app-server stdout task", [&] { readLoop(processCtx); });
  });
  stderrTask_ = std::thread([this, processCtx] {
    util::SetCurrentThreadName("q-codex-read");
    logx::Recover("pty", "codex app-server stderr task", [&] { readStderr(processCtx); });
  });
}

void codexAppSession::waitReaders() {
  // A thread cannot join itself, so a read task that gets here skips its own handle. After a join
  // the handle is no longer joinable, so a second call passes straight through.
  if (stdoutTask_.joinable() && stdoutTask_.get_id() != std::this_thread::get_id()) {
    stdoutTask_.join();
  }
  if (stderrTask_.joinable() && stderrTask_.get_id() != std::this_thread::get_id()) {
    stderrTask_.join();
  }
}

// ---- the link

util::Status codexAppSession::writeMessage(const codexRPCMessage& message) {
  if (!stdin_) return util::Fail("codex app-server stdin is unavailable");
  std::string line = encodeCodexRPCMessage(message);
  // The newline ends the message for the child, so each message has to be written as exactly one
  // line.
  line.push_back('\n');
  std::lock_guard lk(writeMu_);
  QUARVEL_TRY(stdin_->Write(line));
  return util::Ok();
}

void codexAppSession::removePending(const std::string& key) {
  std::lock_guard lk(mu_);
  pending_.erase(key);
}

// Registers a slot under a fresh id, writes the request and blocks until resolvePending or
// failPending fills the slot or ctx ends. It must not be called on the standard-output task, which
// would then wait for an answer that only it can read.
util::Result<json::value> codexAppSession::call(util::ContextPtr ctx, std::string_view method,
                                                const json::value& params) {
  if (!ctx) ctx = util::Background();
  // fetch_add returns the old value, so the first request has id 1 and the key "1".
  const int64_t id = nextID_.fetch_add(1) + 1;
  const std::string key = std::to_string(id);
  auto slot = std::make_shared<pendingCall>();
  {
    std::lock_guard lk(mu_);
    // The check and the insertion share one lock with failPending, which records the error and
    // empties the map together. A call therefore either sees the error here or has its slot
    // failed; split apart, a slot could be added after the last failure and wait forever.
    if (readErr_) return util::Fail(*readErr_);
    // The slot is registered before the write because the answer may be read before writeMessage
    // returns.
    pending_[key] = slot;
  }
  codexRPCMessage msg;
  msg.jsonrpc = "2.0";
  msg.id = key;
  msg.method = std::string(method);
  msg.params = params;
  if (auto st = writeMessage(msg); !st) {
    removePending(key);
    return util::Fail(st.error());
  }
  // The context callback holds only a weak reference, so one that runs after the call has returned
  // finds no slot and does nothing.
  std::weak_ptr<pendingCall> weak = slot;
  uint64_t cb = ctx->OnDone([weak] {
    if (auto s = weak.lock()) {
      {
        std::lock_guard lk(s->mu);
        // The flag is set under the slot's mutex so that the wake-up cannot fall between the
        // waiter's check and its sleep.
        s->ctxDone = true;
      }
      s->cv.notify_all();
    }
  });
  std::optional<codexRPCResponse> response;
  {
    std::unique_lock lk(slot->mu);
    slot->cv.wait(lk, [&] { return slot->response || slot->ctxDone; });
    response = std::move(slot->response);
  }
  ctx->RemoveCallback(cb);
  // The response is tested before the context: if both arrive together, the answer wins. Without
  // one, the slot is removed, and an answer that comes later is dropped by resolvePending.
  if (!response) {
    removePending(key);
    return util::Fail(ctx->Err().value_or(util::Error::Of(util::kErrContextCanceled)));
  }
  // Two kinds of failure are kept apart: err means that no answer will come, while answer.error is
  // the child's own refusal of the method.
  if (response->err) return util::Fail(*response->err);
  const codexRPCMessage& answer = response->message;
  if (answer.error) {
    return util::Fail(codexRPCMethodError(method, answer.error->code, answer.error->message));
  }
  if (!answer.result) return json::value(nullptr);
  return *answer.result;
}

util::Status codexAppSession::respond(util::ContextPtr ctx, std::string_view id,
                                      const json::value& result) {
  if (ctx) {
    if (auto err = ctx->Err()) return util::Fail(*err);
  }
  codexRPCMessage msg;
  msg.jsonrpc = "2.0";
  msg.id = std::string(id);
  msg.result = result;
  return writeMessage(msg);
}

void codexAppSession::resolvePending(codexRPCMessage message) {
  // The id is compared as text with the decimal key from call: an answer with id 7 finds the slot
  // "7", while an id kept with its quotes would not match.
  std::string key(util::TrimSpace(message.id));
  std::shared_ptr<pendingCall> slot;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(key);
    // An unknown id belongs to a call that has given up or was already answered, so the message is
    // dropped. Erasing the slot below makes a second answer with the same id end here too.
    if (it == pending_.end()) return;
    slot = it->second;
    pending_.erase(it);
  }
  slot->deliver(codexRPCResponse{std::nullopt, std::move(message)});
}

// Ends the link for callers: records the error, takes every waiting slot and delivers the error to
// each after releasing the lock. A missing error becomes EOF.
void codexAppSession::failPending(std::optional<util::Error> err) {
  if (!err) err = util::Error::Of(util::kErrEOF);
  std::map<std::string, std::shared_ptr<pendingCall>> taken;
  {
    std::lock_guard lk(mu_);
    // Only the first cause is kept. After Close, the EOF that the read task reports does not
    // replace the "session closed" error that later calls receive.
    if (!readErr_) readErr_ = *err;
    taken.swap(pending_);
  }
  for (auto& [key, slot] : taken) slot->deliver(codexRPCResponse{*err, {}});
}

void codexAppSession::Close() {
  // Failing the calls comes first, so that they report the closed session and not the EOF that
  // follows from closing the input and killing the child.
  failPending(util::Error(kSessionClosed));
  if (stdin_) (void)stdin_->Close();
  if (child_ && child_->Started()) (void)child_->Kill();
}

// Reads until the stream ends or the context is found ended. The context is checked once per line,
// so its end is noticed here only when another line arrives or the stream itself stops.
void codexAppSession::readLoop(util::ContextPtr ctx) {
  bool stoppedByContext = false;
  auto st = forEachLine(*stdout_, [&](std::string_view line) -> util::Status {
    if (auto err = ctx->Err()) {
      failPending(*err);
      stoppedByContext = true;
      return util::Fail(*err);
    }
    if (runner_) runner_->markOutputSeen();
    // One bad line must not end the link: whatever its handling throws is logged here.
    logx::Recover("pty", "codex app-server line", [&] { handleLine(ctx, line); });
    return util::Ok();
  });
  // st.error() is read only when st holds a failure, thanks to the short circuit. After a stop by
  // the context, the error was already recorded inside the loop and this call leaves it in place.
  if (stoppedByContext || st || isEndOfStream(st.error())) {
    failPending(std::nullopt);
  } else {
    failPending(st.error());
  }
}

// Decodes one line and handles it to the end on the read task, so a slow handler delays every
// later answer and notification. Blank and undecodable lines are skipped without ending the link.
void codexAppSession::handleLine(const util::ContextPtr& ctx, std::string_view line) {
  std::string_view text = util::TrimSpace(line);
  if (text.empty()) return;
  auto decoded = decodeCodexRPCMessage(text);
  if (!decoded) {
    logx::Warn("pty", "codex app-server json parse failed: sessionID={} err={} preview={}",
               sessionID_, decoded.error().Message(), util::Quote(ptyDebugPreview(text)));
    return;
  }
  codexRPCMessage& m = *decoded;
  logx::Info("pty",
             "codex app-server rpc received: sessionID={} id={} method={} hasResult={} "
             "hasError={} paramsPreview={} resultPreview={}",
             sessionID_, util::TrimSpace(m.id), util::Quote(m.method), m.result.has_value(),
             m.error.has_value(),
             util::Quote(ptyDebugPreview(m.params ? json::serialize(*m.params) : "")),
             util::Quote(ptyDebugPreview(m.result ? json::serialize(*m.result) : "")));
  // An id and a method together tell the kinds apart: an id alone is an answer to call, both make
  // a request from the child that expects a reply, a method alone is a notification, and a message
  // with neither is ignored.
  if (!m.id.empty() && m.method.empty()) {
    resolvePending(std::move(m));
  } else if (!m.id.empty()) {
    handleServerRequest(ctx, m);
  } else if (!m.method.empty()) {
    handleNotification(m);
  }
}

// The result of the loop is discarded: the end of standard error fails no waiting call, since only
// readLoop decides that the link has ended.
void codexAppSession::readStderr(util::ContextPtr ctx) {
  if (!stderr_) return;
  (void)forEachLine(*stderr_, [&](std::string_view line) -> util::Status {
    if (auto err = ctx->Err()) return util::Fail(*err);
    // Colour codes are stripped before trimming, so a line made only of escape codes and spaces
    // counts as blank.
    std::string text(util::TrimSpace(stripANSI(line)));
    if (text.empty() || codexShouldIgnoreStderr(text)) return util::Ok();
    protocol::LogEvent ev = protocol::NewLogEvent(sessionID_, text, "stderr");
    ev.Phase = "stderr";
    emit(protocol::MakeEvent(std::move(ev)), runtimeMeta("active"));
    return util::Ok();
  });
}

void codexAppSession::emit(protocol::EventPtr event, const protocol::RuntimeMeta& meta) {
  sendEvent(sink_, protocol::ApplyRuntimeMeta(event, meta));
}

// ---- handshake and thread

util::Status codexAppSession::initialize(util::ContextPtr ctx) {
  json::object params;
  params["capabilities"] = nullptr;
  params["clientInfo"] = json::object{{"name", "Quarvel"}, {"version", "dev"}};
  QUARVEL_TRY_ASSIGN(auto result, call(std::move(ctx), "initialize", params));
  // Null passes because call returns it for an answer without a result. The object's content is
  // not used; only its kind is checked.
  if (!result.is_object() && !result.is_null()) {
    return util::Fail(
        util::Wrap("decode initialize result",
                   util::Error("json: cannot unmarshal " +
                               std::string(util::json::KindName(result)) + " into an object")));
  }
  return util::Ok();
}

std::string codexAppSession::permissionMode() {
  return runner_ ? runner_->currentPermissionMode() : std::string();
}

// Builds the parameters shared by starting and resuming a thread. On a bad sandbox mode it sets
// *err and returns an empty object; on success it leaves *err untouched, so the caller must pass
// in an ok status and check it before using the object.
json::object codexAppSession::threadRuntimeParams(util::Status* err) {
  json::object p;
  auto sandbox = normalizeCodexSandboxMode(req_.CodexSandboxMode, defaults_);
  if (!sandbox) {
    *err = util::Fail(sandbox.error());
    return p;
  }
  p["cwd"] = cwd_;
  p["approvalPolicy"] = codexApprovalPolicy(permissionMode(), defaults_);
  p["approvalsReviewer"] = "user";
  p["sandbox"] = *sandbox;
  p["serviceName"] = "Quarvel";
  p["experimentalRawEvents"] = false;
  // A model named in the run's command wins over the configured default. If both are empty, the
  // key is left out.
  std::string model = extractCodexModelFlag(req_.Command);
  if (model.empty()) model = defaults_.model;
  if (!model.empty()) p["model"] = model;
  return p;
}

util::Status codexAppSession::startOrResumeThread(util::ContextPtr ctx,
                                                  std::string_view resumeSessionID) {
  std::string resume(util::TrimSpace(resumeSessionID));
  util::Status err;
  json::object params = threadRuntimeParams(&err);
  if (!err) return err;
  std::string method = "thread/start";
  // A resume request carries the thread id and goes out without three of the keys set for a new
  // thread. A resume id of spaces only was trimmed to empty above and starts a new thread.
  if (!resume.empty()) {
    params["threadId"] = resume;
    params.erase("approvalsReviewer");
    params.erase("serviceName");
    params.erase("experimentalRawEvents");
    method = "thread/resume";
  }
  QUARVEL_TRY_ASSIGN(auto result, call(std::move(ctx), method, params));
  codexThreadResponse decoded;
  if (auto st = util::json::FromValue(result, decoded); !st) {
    return util::Fail(util::Wrap("decode " + method + " result", st.error()));
  }
  // A blank id has to fail here, because setThreadID would silently ignore it and the session
  // would go on without a thread.
  if (util::TrimSpace(decoded.Thread.ID).empty()) {
    return util::Fail("codex app-server returned an empty thread id");
  }
  setThreadID(decoded.Thread.ID);
  return util::Ok();
}

protocol::RuntimeMeta codexAppSession::runtimeMeta(std::string_view lifecycle) {
  protocol::RuntimeMeta m;
  {
    // Both ids are copied under one lock, so an event does not pair a thread with a turn from a
    // different moment.
    std::lock_guard lk(mu_);
    m.ResumeSessionID = threadID_;
    m.ExecutionID = activeTurnID_;
  }
  m.ClaudeLifecycle = lifecycle.empty() ? "active" : std::string(lifecycle);
  if (lifecycle == "waiting_input") m.BlockingKind = "ready";
  return m;
}

std::string codexAppSession::threadIDValue() {
  std::lock_guard lk(mu_);
  return threadID_;
}

void codexAppSession::setThreadID(std::string_view id) {
  std::string trimmed(util::TrimSpace(id));
  // A blank id leaves the known thread id in place and is not reported to the runner.
  if (trimmed.empty()) return;
  {
    std::lock_guard lk(mu_);
    threadID_ = trimmed;
  }
  if (runner_) runner_->setAgentSessionID(trimmed);
}

// ---- starting

namespace {

struct startedChild {
  std::shared_ptr<platform::Child> child;
  std::shared_ptr<platform::PipeWriter> in;
  std::shared_ptr<platform::PipeReader> out;
  std::shared_ptr<platform::PipeReader> err;
};

// Spawns the child with all three streams piped. The directory and the pipes are set up before
// Start, and each failure after the stdin pipe exists closes that pipe before returning the
// wrapped error.
util::Result<startedChild> startAppServerChild(util::ContextPtr ctx, std::string_view command,
                                               std::string_view cwd) {
  startedChild s;
  s.child = std::shared_ptr<platform::Child>(newCodexAppServerCommand(ctx, command));
  s.child->Options().Dir = std::string(cwd);
  auto in = s.child->StdinPipe();
  if (!in) return util::Fail(util::Wrap("create codex app-server stdin pipe", in.error()));
  s.in = *in;
  auto out = s.child->StdoutPipe();
  if (!out) {
    (void)s.in->Close();
    return util::Fail(util::Wrap("create codex app-server stdout pipe", out.error()));
  }
  s.out = *out;
  auto err = s.child->StderrPipe();
  if (!err) {
    (void)s.in->Close();
    return util::Fail(util::Wrap("create codex app-server stderr pipe", err.error()));
  }
  s.err = *err;
  if (auto st = s.child->Start(); !st) {
    (void)s.in->Close();
    return util::Fail(util::Wrap("start codex app-server", st.error()));
  }
  return s;
}

}  // namespace

util::Result<std::shared_ptr<codexAppSession>> newCodexAppSession(
    util::ContextPtr processCtx, util::ContextPtr rpcCtx, codexSessionRunner* runner,
    const ExecRequest& req, std::string cwd, EventSink sink, std::string_view resumeSessionID,
    codexSessionTimings timings) {
  QUARVEL_TRY_ASSIGN(auto started, startAppServerChild(processCtx, req.Command, cwd));
  // The child is already running here and no session owns it yet, so a failure to load the
  // defaults must close its input and kill it by hand.
  auto defaults = loadCodexConfigDefaults();
  if (!defaults) {
    (void)started.in->Close();
    (void)started.child->Kill();
    return util::Fail(defaults.error());
  }
  auto session = std::make_shared<codexAppSession>(runner, req.SessionID, req, cwd, std::move(sink),
                                                   *defaults, timings);
  // The read tasks must run before initialize, whose call waits for an answer that only the
  // standard-output task can deliver.
  session->attach(started.child, started.in, started.out, started.err, processCtx);
  util::Status st = session->initialize(rpcCtx);
  if (st) st = session->startOrResumeThread(rpcCtx, resumeSessionID);
  if (!st) {
    // The read tasks run on until the killed child's pipes end; the session's end joins them.
    session->Close();
    return util::Fail(st.error());
  }
  return session;
}

// Sends nothing to the child, not even initialize, so the caller has to perform the handshake. The
// null runner is why the session tests runner_ before each use in the methods above.
util::Result<std::shared_ptr<codexAppSession>> startCodexAppServer(util::ContextPtr processCtx,
                                                                   std::string_view command,
                                                                   std::string_view cwd) {
  std::string dir(util::TrimSpace(cwd));
  QUARVEL_TRY_ASSIGN(auto started, startAppServerChild(processCtx, command, dir));
  ExecRequest req;
  req.Command = std::string(command);
  auto session = std::make_shared<codexAppSession>(nullptr, "", req, dir, nullptr,
                                                   codexConfigDefaults{}, codexSessionTimings{});
  session->attach(started.child, started.in, started.out, started.err, processCtx);
  return session;
}

// Reports the full size of data on success, even though SendUserInput trims the text, so the
// caller does not see a short write. The background context puts no time limit on the send.
util::Result<size_t> codexAppWriter::Write(std::string_view data) {
  if (!session_) return util::Fail("codex app session is unavailable");
  if (auto st = session_->SendUserInput(util::Background(), data); !st) {
    return util::Fail(st.error());
  }
  return data.size();
}

}  // namespace quarvel::engine
