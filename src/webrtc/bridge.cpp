/*
 * Answers a WebRTC offer with a peer that shows a device's screen as H264 video and passes control
 * messages back to the device. HandleOffer replaces the session in current_, and the "connected"
 * state then starts streamVideo, which makes one recording after another until the session's
 * context ends. Each session has a generation number, and peer callbacks carry it so that late
 * ones can't touch a newer session. mu_ guards the current session and the cancel function of its
 * recording; cancelling and closing are done outside it.
 */
#include "webrtc/bridge.h"

#include <fmt/format.h>

#include "adb/driver.h"
#include "logx/logx.h"
#include "protocol/catalog_events.h"
#include "protocol/run_events.h"
#include "util/quote.h"
#include "util/text.h"
#include "webrtc/control_message.h"
#include "webrtc/ice_servers.h"
#include "webrtc/sdp_text.h"

namespace quarvel::webrtc {

namespace {

constexpr std::string_view kLog = "ws";

const H264TrackParams kVideoTrack{
    "adb-video", "quarvel-adb", 90000,
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"};

// Waits for d; false when ctx ended first.
bool pause(const util::ContextPtr& ctx, std::chrono::milliseconds d) {
  // WaitFor gives true when the context ended, hence the negation.
  return !ctx->WaitFor(d);
}

}  // namespace

adb::H264StreamConfig bridgeStreamConfig() {
  adb::H264StreamConfig cfg;
  cfg.BitRate = 1'500'000;
  cfg.MaxDimension = 960;
  // Ends each recording after 170 seconds; streamVideo takes that as a normal end and starts the
  // next.
  cfg.TimeLimit = std::chrono::duration<double>(170.0);
  cfg.FrameRate = 30;
  return cfg;
}

// What belongs to one accepted offer. The video task and queued commands share ownership, so it
// outlives its removal from current_ while they still use it.
struct adbWebRTCBridge::Session {
  uint64_t gen = 0;
  std::shared_ptr<Peer> peer;
  util::ContextPtr ctx;
  std::function<void()> cancel;
  std::string serial;
  adb::Size screenSize;
  std::unique_ptr<SerialExecutor> control;  // the session's control commands, in order
  // "connected" can be reported again after a short loss; the flag lets only the first report
  // start the video.
  std::atomic<bool> videoStarted{false};
};

adbWebRTCBridge::adbWebRTCBridge(std::function<std::string()> sessionIDFn,
                                 std::function<void(protocol::EventPtr)> emit, BridgeOptions opts)
    : sessionIDFn_(std::move(sessionIDFn)),
      emit_(std::move(emit)),
      opts_(std::move(opts)),
      clock_(opts_.Clock ? *opts_.Clock : util::RealClock()) {}

adbWebRTCBridge::~adbWebRTCBridge() {
  // Join comes last because Stop may spawn a task to shut down the control worker, and a handler
  // run by signals_ may spawn one too.
  Stop("");
  signals_.Shutdown();
  tasks_.Join();
}

std::string adbWebRTCBridge::sessionID() const {
  return sessionIDFn_ ? sessionIDFn_() : "";
}

void adbWebRTCBridge::sendState(bool running, bool connected, const std::string& serial,
                                adb::Size size, std::string msg) {
  if (!emit_) return;
  emit_(protocol::MakeEvent(protocol::NewADBWebRTCStateEvent(
      sessionID(), running, connected, serial, size.Width, size.Height, std::move(msg))));
}

void adbWebRTCBridge::sendError(std::string msg) {
  if (!emit_) return;
  emit_(protocol::MakeEvent(protocol::NewErrorEvent(sessionID(), std::move(msg), "")));
}

// The answer holds only for the moment of the call: a stop may follow as soon as the lock is
// released.
bool adbWebRTCBridge::isCurrent(uint64_t gen) {
  std::lock_guard lock(mu_);
  return current_ && current_->gen == gen;
}

// Ends the session only if it is still the one numbered gen, so a late failure of an old session
// leaves its successor running.
void adbWebRTCBridge::stopGeneration(uint64_t gen) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    if (!current_ || current_->gen != gen) return;
    // Taking the pointer out under the lock means that one caller alone gets to cancel and close
    // this session.
    s = std::move(current_);
    streamCancel_ = nullptr;
    streamToken_ = 0;
    lastKeyframeRequest_.reset();
  }
  // Done with mu_ released, since the handlers and tasks this affects take it themselves.
  s->cancel();
  s->peer->Close();
  retire(std::move(s));
}

void adbWebRTCBridge::Stop(std::string_view message) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    s = std::move(current_);
    streamCancel_ = nullptr;
    streamToken_ = 0;
    lastKeyframeRequest_.reset();
  }
  std::string serial;
  adb::Size size;
  if (s) {
    serial = s->serial;
    size = s->screenSize;
    s->cancel();  // ends the video, the recording and a control command in flight
    s->peer->Close();
    retire(s);
  }
  // A blank message stops without a word, as the destructor and HandleOffer want. With a message
  // the state is sent even when there was no session, with an empty serial.
  if (!util::IsBlank(message)) sendState(false, false, serial, size, std::string(message));
}

void adbWebRTCBridge::retire(std::shared_ptr<Session> s) {
  if (!s->control) return;
  s->control->Clear();  // queued commands are dropped: stopping ends the one in flight too
  // Shutdown runs on a task of its own so that the caller is not held up by it.
  tasks_.Spawn({std::string(kLog), "webrtc control worker"},
               [s = std::move(s)] { s->control->Shutdown(); });
}

// Gets a key frame by cancelling the recording. streamVideo sees the cancellation, pauses briefly
// and starts a new recording, whose H264 stream begins with a key frame.
void adbWebRTCBridge::requestKeyframe() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    // Without a recording there is nothing to restart, and the next one brings its key frame
    // anyway.
    if (!streamCancel_) return;
    auto now = clock_.Steady();
    // Each refresh costs a restart, so requests too close together are dropped. Dropped ones don't
    // move the time, so steady requests still get through once per spacing.
    if (lastKeyframeRequest_ && now - *lastKeyframeRequest_ < opts_.Timings.KeyframeSpacing) return;
    lastKeyframeRequest_ = now;
    // Copied so that it can be called after the lock is released.
    cancel = streamCancel_;
  }
  logx::Info(kLog, "forcing adb keyframe refresh: sessionID={}", sessionID());
  cancel();
}

void adbWebRTCBridge::clearStreamCancel(uint64_t token) {
  std::lock_guard lock(mu_);
  // The token keeps a recording that ends late from wiping the cancel function of a newer one.
  if (streamToken_ == token) streamCancel_ = nullptr;
}

// The handlers that act on a session hold its number and not the session itself, and check it on
// each call. Those for ICE and gathering states only report.
PeerHandlers adbWebRTCBridge::handlersFor(uint64_t gen, const std::string& serial, adb::Size size) {
  PeerHandlers h;
  h.OnMessage = [this, gen](const std::string&, bool binary, std::string data) {
    if (binary) return;
    onControlMessage(gen, std::move(data));
  };
  h.OnConnectionState = [this, gen, serial, size](const std::string& state) {
    onConnectionState(gen, serial, size, state);
  };
  h.OnICEConnectionState = [this, serial, size](const std::string& state) {
    sendState(true, false, serial, size, "服务端 ICE 状态：" + state);
    logx::Info(kLog, "adb webrtc ice state changed: sessionID={} serial={} state={}", sessionID(),
               serial, state);
  };
  h.OnGatheringState = [this, serial, size](const std::string& state) {
    sendState(true, false, serial, size, "服务端 ICE 收集：" + state);
    logx::Info(kLog, "adb webrtc gathering state changed: sessionID={} serial={} state={}",
               sessionID(), serial, state);
  };
  h.OnLocalCandidate = [this, serial](std::optional<LocalCandidate> c) {
    if (!c) return;
    logx::Info(kLog,
               "adb webrtc local candidate: sessionID={} serial={} type={} protocol={} address={} "
               "port={}",
               sessionID(), serial, c->Type, c->Protocol, c->Address, c->Port);
  };
  h.OnKeyframeRequest = [this, gen] {
    if (isCurrent(gen)) requestKeyframe();
  };
  return h;
}

void adbWebRTCBridge::onConnectionState(uint64_t gen, const std::string& serial, adb::Size size,
                                        const std::string& state) {
  // A disconnected peer is reported as not running but is kept, since WebRTC can recover from that
  // state; only "failed" and "closed" end the session below.
  bool ended = state == "disconnected" || state == "failed" || state == "closed";
  sendState(!ended, state == "connected", serial, size, "WebRTC 状态：" + state);
  if (state == "connected") {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(mu_);
      if (current_ && current_->gen == gen) s = current_;
    }
    if (s && !s->videoStarted.exchange(true)) {
      tasks_.Spawn({std::string(kLog), "adb webrtc video"}, [this, s] { streamVideo(s); });
    }
  }
  if (state == "failed" || state == "closed") stopGeneration(gen);
}

void adbWebRTCBridge::onControlMessage(uint64_t gen, std::string payload) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(mu_);
    if (current_ && current_->gen == gen) s = current_;
  }
  if (!s) return;  // the channel of a stopped session
  // Commands run one after another on the session's own worker, so a slow adb call does not block
  // the peer's callbacks. The captured s keeps the session alive until its command has run.
  bool queued = s->control->Post([this, s, payload = std::move(payload)] {
    if (auto st = handleControlMessage(s->ctx, s->serial, s->screenSize, payload); !st) {
      // A stop cuts a running command short; that error is not worth showing.
      if (!s->ctx->Done()) sendError(st.error().Message());
    }
  });
  // A refused command is reported as a full queue, unless the session has ended, when refusal is
  // expected.
  if (!queued && !s->ctx->Done()) sendError(std::string(kControlQueueFullText));
}

util::Status adbWebRTCBridge::handleControlMessage(const util::ContextPtr& ctx,
                                                   const std::string& serial, adb::Size screenSize,
                                                   const std::string& payload) {
  auto cmd = parseControlMessage(payload, screenSize);
  if (!cmd) return util::Fail(cmd.error());
  switch (cmd->Action) {
    case ControlCommand::Kind::kTap:
      return adb::Tap(ctx, serial, cmd->X, cmd->Y);
    case ControlCommand::Kind::kSwipe:
      return adb::Swipe(ctx, serial, cmd->StartX, cmd->StartY, cmd->EndX, cmd->EndY,
                        cmd->DurationMS);
    case ControlCommand::Kind::kKeyevent:
      return adb::Keyevent(ctx, serial, cmd->Keycode);
  }
  return util::Ok();
}

// Records and sends until the context ends, the session is replaced or an error stops it. A
// cancelled recording and one that reached its end both lead to another round.
void adbWebRTCBridge::streamVideo(std::shared_ptr<Session> s) {
  const auto& ctx = s->ctx;
  // A failed warmup is only logged; the recording is tried all the same.
  if (auto st = adb::WarmupScreen(ctx, s->serial); !st && !ctx->Done()) {
    logx::Warn(kLog, "adb warmup failed: sessionID={} serial={} err={}", sessionID(), s->serial,
               st.error().Message());
  }
  const auto cfg = bridgeStreamConfig();
  while (true) {
    if (ctx->Done()) return;
    // A child context, so that requestKeyframe ends just this recording, while ending the
    // session's context ends it too.
    auto [recCtx, recCancel] = util::WithCancel(ctx);
    uint64_t token = 0;
    {
      std::lock_guard lock(mu_);
      // Checked under the same lock that stores the cancel function, so a stopped session can't
      // leave its own function behind in place of a newer one's.
      if (!current_ || current_->gen != s->gen) {
        recCancel();
        return;
      }
      // A new token for each recording lets clearStreamCancel tell them apart.
      token = ++streamToken_;
      streamCancel_ = recCancel;
    }
    auto stream = adb::StartH264Stream(recCtx, s->serial, cfg);
    if (!stream) {
      recCancel();
      clearStreamCancel(token);
      // The stop has its own report, so the failed start is not shown as an error.
      if (ctx->Done()) return;  // a start cut short by the stop
      sendState(false, false, s->serial, s->screenSize, stream.error().Message());
      stopGeneration(s->gen);
      return;
    }
    auto pumpErr = adb::PumpH264Stream(
        recCtx, &stream->Reader(), cfg,
        [&](std::string sample, std::chrono::nanoseconds duration) {
          return s->peer->WriteSample(sample, duration);
        },
        clock_);
    // A recording cancelled while its output was read ends the pump at the output's end, not
    // always with a cancellation: the cancelled recording context tells the two apart.
    const bool cancelled =
        recCtx->Done() || (!pumpErr && pumpErr.error().Is(util::kErrContextCanceled));
    auto closeErr = stream->Close();
    // Must come after cancelled was worked out: it ends recCtx, and in the other order every
    // recording would look cancelled.
    recCancel();
    clearStreamCancel(token);
    if (ctx->Done()) return;
    if (cancelled) {
      if (!pause(ctx, opts_.Timings.RestartAfterCancel)) return;
      continue;
    }
    // The end of the output is how a recording normally finishes, for example at its time limit.
    // Any other error ends the session.
    if (!pumpErr && !pumpErr.error().Is(util::kErrEOF)) {
      sendState(false, false, s->serial, s->screenSize,
                "H264 推流中断: " + pumpErr.error().Message());
      stopGeneration(s->gen);
      return;
    }
    // A recorder that was cancelled or killed is no surprise. Other close errors are logged, and
    // the loop still goes on.
    if (!closeErr && !closeErr.error().Is(util::kErrContextCanceled) &&
        !util::Contains(closeErr.error().Message(), "signal: killed")) {
      logx::Warn(kLog, "adb screenrecord exited: sessionID={} serial={} err={}", sessionID(),
                 s->serial, closeErr.error().Message());
    }
    if (!pause(ctx, opts_.Timings.RestartAfterEnd)) return;
  }
}

// Success means that the answer was sent, not that the peers are connected. Until the session is
// stored in current_, a failure closes the peer directly or has none to close; after that it goes
// through stopGeneration.
util::Status adbWebRTCBridge::HandleOffer(
    util::ContextPtr ctx, std::string_view serialIn, std::string_view sdpTypeIn,
    std::string_view sdpIn, const std::vector<protocol::WebRTCIceServer>& iceServers) {
  if (util::IsBlank(sdpIn)) return util::Fail("缺少 WebRTC SDP offer");
  // A blank type counts as an offer, and case is ignored.
  if (!util::IsBlank(sdpTypeIn) && !util::EqualFold(util::TrimSpace(sdpTypeIn), "offer"))
    return util::Fail("仅支持 WebRTC offer，收到 " + util::Quote(sdpTypeIn));
  if (!opts_.NewPeer && !WebRTCBuiltIn())
    return util::Fail("WebRTC 投屏未编入此服务端版本（构建时关闭了 QUARVEL_WEBRTC）");
  const std::string sdp(sdpIn);
  // The old session ends before the device is looked up, so an offer that fails further down
  // leaves no session running.
  Stop("");

  auto serialR = adb::ResolveSerial(ctx, serialIn);
  if (!serialR) return util::Fail(serialR.error());
  const std::string serial = *serialR;
  auto sizeR = adb::ResolveScreenSize(ctx, serial);
  if (!sizeR) return util::Fail(sizeR.error());
  const adb::Size size = *sizeR;

  // A peer factory given in the options replaces the built-in one, so its codecs are not checked.
  if (!opts_.NewPeer) {
    if (auto st = WebRTCAvailable(); !st)
      return util::Fail(util::Wrap("register webrtc codecs failed", st.error()));
  }
  const bool forceRelay = shouldForceRelay(iceServers);
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    // Drawn before the peer is made, because the handlers need the number. Until current_ is set,
    // they find no session under it.
    gen = ++nextGeneration_;
  }
  PeerConfig pc;
  pc.Servers = buildICEServers(iceServers);
  pc.RelayOnly = forceRelay;
  pc.LocalAddresses = opts_.LocalAddresses;
  // Sends the peer's callbacks through signals_, which the destructor shuts down before the bridge
  // goes away.
  pc.Post = [this](std::function<void()> fn) { signals_.Post(std::move(fn)); };
  pc.Handlers = handlersFor(gen, serial, size);
  auto peerR = opts_.NewPeer ? opts_.NewPeer(std::move(pc)) : NewGstPeer(std::move(pc));
  if (!peerR) return util::Fail(util::Wrap("create peer connection failed", peerR.error()));
  std::shared_ptr<Peer> peer = *peerR;

  if (forceRelay) sendState(true, false, serial, size, "服务端 WebRTC 使用 relay-only 模式");

  // The payload number comes from the client's offer, since the answer has to use the numbers
  // offered there.
  auto pt = offerH264PayloadType(sdp);
  if (!pt) {
    peer->Close();
    return util::Fail(util::Wrap("create h264 track failed", pt.error()));
  }
  if (auto st = peer->AddH264Track(kVideoTrack, *pt); !st) {
    peer->Close();
    return util::Fail(util::Wrap("add h264 track failed", st.error()));
  }
  // The key-frame requests of the phone (its RTCP picture-loss and full-intra requests) reach
  // requestKeyframe through the peer's handler.

  auto session = std::make_shared<Session>();
  session->gen = gen;
  session->peer = peer;
  // A child of the caller's context, so the session ends with it as well.
  std::tie(session->ctx, session->cancel) = util::WithCancel(ctx);
  session->serial = serial;
  session->screenSize = size;
  session->control = std::make_unique<SerialExecutor>("webrtc-control", kControlQueueCapacity);
  {
    std::lock_guard lock(mu_);
    // From here on Stop, a newer offer and the handlers can reach this session.
    current_ = session;
  }

  const auto offerCounts = summarizeSDPCandidates(sdp);
  sendState(true, false, serial, size, "客户端 Offer 候选: " + offerCounts.String());
  // With relay forced, an offer without a relay candidate is turned down at once, with a hint at
  // the TURN setup, instead of after the wait for gathering.
  if (forceRelay && offerCounts.Relay == 0) {
    stopGeneration(gen);
    return util::Fail(
        "TURN 未返回客户端 relay 候选，请检查手机到 TURN 的 3478/UDP、3478/TCP 与凭据");
  }
  // WebRTC fixes this order: the remote offer, then the answer made from it, then the local
  // description, which starts the gathering of candidates.
  if (auto st = peer->SetRemoteOffer(sdp); !st) {
    stopGeneration(gen);
    return util::Fail(util::Wrap("set remote description failed", st.error()));
  }
  auto answer = peer->CreateAnswer();
  if (!answer) {
    stopGeneration(gen);
    return util::Fail(util::Wrap("create webrtc answer failed", answer.error()));
  }
  if (auto st = peer->SetLocalDescription(*answer); !st) {
    stopGeneration(gen);
    return util::Fail(util::Wrap("set local description failed", st.error()));
  }
  // A timeout is not a failure: the answer goes out with the candidates found so far. Only a
  // cancelled wait ends the session here.
  switch (peer->WaitGathering(ctx, opts_.Timings.GatherTimeout)) {
    case GatherResult::kCancelled:
      stopGeneration(gen);
      return util::Fail(ctx->Err().value_or(util::Error::Of(util::kErrContextCanceled)));
    case GatherResult::kTimedOut:
      logx::Warn(kLog,
                 "adb webrtc answer gathering timed out; sending partial candidates: sessionID={} "
                 "serial={}",
                 sessionID(), serial);
      break;
    case GatherResult::kComplete:
      break;
  }
  // A stop or a newer offer while gathering ended this session; the newer one goes on.
  if (!isCurrent(gen)) return util::Fail(util::kErrContextCanceled);
  // Read after gathering, so that its text holds the candidates; the answer made earlier was
  // written before they were known.
  auto local = peer->LocalDescription();
  if (!local) {
    stopGeneration(gen);
    return util::Fail("missing local description after answer");
  }
  const auto answerCounts = summarizeSDPCandidates(local->SDP);
  sendState(true, false, serial, size, "服务端 Answer 候选: " + answerCounts.String());
  // The same test for this side: a relay-only answer without a relay candidate gives the client
  // nothing to connect to.
  if (forceRelay && answerCounts.Relay == 0) {
    stopGeneration(gen);
    return util::Fail(
        "TURN 未返回服务端 relay 候选，请检查 TURN 的 external-ip、3478/UDP、3478/TCP 与凭据配置");
  }
  // The answer travels as an event and not as the return value. The video waits for
  // onConnectionState to report "connected".
  if (emit_)
    emit_(protocol::MakeEvent(
        protocol::NewADBWebRTCAnswerEvent(sessionID(), serial, local->Type, local->SDP)));
  sendState(true, false, serial, size, "WebRTC 会话已建立，等待连接后启动 H264 推流…");
  return util::Ok();
}

}  // namespace quarvel::webrtc
