// The peer connection on GStreamer's webrtcbin: appsrc -> rtph264pay -> webrtcbin on a
// send-only transceiver, data channels through on-data-channel, key-frame requests seen as the
// upstream force-key-unit events that the RTP session sends towards the payloader when a
// picture-loss or full-intra request arrives. webrtcbin calls its signals on its own and on
// streaming threads; each one is handed on through the config's Post at once. One GLib main loop
// thread, shared by the peers alive at a time, carries the pipelines' bus watches.
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "logx/logx.h"
#include "util/text.h"
#include "webrtc/peer.h"
#include "webrtc/sdp_text.h"

#if QUARVEL_HAVE_WEBRTC
#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#endif

namespace quarvel::webrtc {

// Lists the numeric addresses of the interfaces that are up, loopback included, each once.
// Link-local IPv6 is left out, as such an address means nothing without its interface scope. The
// result is empty when getifaddrs fails.
std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* a = list; a; a = a->ifa_next) {
    // ifa_addr is null for an interface without an address, so it is tested before the family is
    // read through it.
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP)) continue;
    int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if (family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
    }
    char host[NI_MAXHOST];
    socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(a->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string h(host);
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  }
  freeifaddrs(list);
  return out;
}

#if !QUARVEL_HAVE_WEBRTC

// These three keep the interface of the real build below, so callers need no conditional code:
// creating a peer fails with the same text that WebRTCAvailable reports.
bool WebRTCBuiltIn() {
  return false;
}
util::Status WebRTCAvailable() {
  return util::Fail("WebRTC mirroring is not part of this build (built without QUARVEL_WEBRTC)");
}
util::Result<std::shared_ptr<Peer>> NewGstPeer(PeerConfig) {
  return util::Fail(WebRTCAvailable().error());
}

#else

namespace {

constexpr std::string_view kPeerLog = "ws";

// The first caller initialises GStreamer and the outcome is kept for the life of the process: a
// failed start is not tried again, and later calls return the same text.
util::Status initGst() {
  static std::once_flag once;
  static std::string failure;
  std::call_once(once, [] {
    GError* err = nullptr;
    if (!gst_init_check(nullptr, nullptr, &err)) {
      failure = fmt::format("GStreamer did not start: {}", err ? err->message : "unknown error");
      if (err) g_error_free(err);
    }
  });
  if (!failure.empty()) return util::Fail(failure);
  return util::Ok();
}

// The GLib main loop thread, alive while a peer is.
class MainLoop {
 public:
  MainLoop() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~MainLoop() {
    // Quit from inside the loop, so a quit before the loop runs is not lost.
    GSource* s = g_idle_source_new();
    g_source_set_callback(
        s,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(s, context_);
    // The context holds its own reference to the source from here on. The loop and context may
    // only be released after the join, as the thread still uses both until the loop has returned.
    g_source_unref(s);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  GMainContext* Context() const { return context_; }

  // Only a weak pointer is kept here, so the thread ends with the last peer that holds the loop
  // and a later peer starts a new one. The mutex keeps two peers created at once from each
  // starting a loop.
  static std::shared_ptr<MainLoop> Acquire() {
    static std::mutex mu;
    static std::weak_ptr<MainLoop> current;
    std::lock_guard lock(mu);
    if (auto l = current.lock()) return l;
    auto l = std::make_shared<MainLoop>();
    current = l;
    return l;
  }

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// Gives the short GLib name of an enum value, such as "connected" for the connected peer state; a
// value unknown to the type, say 99, comes out as "99". The nick belongs to the class, so it is
// copied before the class is released.
std::string enumNick(GType type, int value) {
  auto* klass = static_cast<GEnumClass*>(g_type_class_ref(type));
  GEnumValue* v = g_enum_get_value(klass, value);
  std::string nick = v ? v->value_nick : fmt::format("{}", value);
  g_type_class_unref(klass);
  return nick;
}

// Waits for a promise's reply (the promise is resolved on webrtcbin's own thread).
util::Result<GstStructure*> awaitPromise(GstPromise* promise, std::string_view what) {
  // There are three outcomes: a failure, a null pointer for success without a reply structure, and
  // a structure the caller must free. Replied alone does not mean success, since errors arrive as
  // a field of the reply.
  GstPromiseResult r = gst_promise_wait(promise);
  if (r != GST_PROMISE_RESULT_REPLIED) return util::Fail(fmt::format("{}: no reply", what));
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (!reply) return static_cast<GstStructure*>(nullptr);
  if (gst_structure_has_field(reply, "error")) {
    GError* err = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &err, nullptr);
    std::string text = err ? err->message : "error";
    if (err) g_error_free(err);
    return util::Fail(text);
  }
  // The reply belongs to the promise, which callers unref right after this returns, so they get a
  // copy.
  return gst_structure_copy(reply);
}

// The fields of a local candidate line: "candidate:<f> <c> <proto> <prio> <addr> <port> typ <t>".
std::optional<LocalCandidate> parseCandidate(std::string_view line) {
  if (util::HasPrefix(line, "a=")) line.remove_prefix(2);
  auto f = util::Fields(line);
  // In "candidate:1 1 UDP 99 h 5000 typ host" the fields 2, 4 and 5 give udp, h and 5000, and the
  // loop finds typ at 6 and takes host from 7. Those eight fields are the minimum; a port that is
  // no number becomes 0.
  if (f.size() < 8) return std::nullopt;
  LocalCandidate c;
  c.Protocol = util::ToLowerASCII(f[2]);
  c.Address = std::string(f[4]);
  c.Port = std::atoi(std::string(f[5]).c_str());
  for (size_t i = 6; i + 1 < f.size(); ++i) {
    if (util::EqualFold(f[i], "typ")) {
      c.Type = util::ToLowerASCII(f[i + 1]);
      break;
    }
  }
  return c;
}

// Call order: Start, AddH264Track, SetRemoteOffer, CreateAnswer, SetLocalDescription, then samples
// until Close. These operations are serialised by opMu_, which stays held while a promise is
// awaited or the pipeline stops. The signal callbacks come from GStreamer's threads, so they take
// only Shared::mu and reach the user through Post; taking opMu_ in one could deadlock.
class GstPeer final : public Peer {
 public:
  // Everything the signal callbacks touch; it outlives the pipeline's threads.
  struct Shared {
    PeerConfig cfg;
    std::string controlLabel;
    std::mutex mu;
    std::condition_variable cv;
    bool gathered = false;                                // guarded by mu
    std::vector<std::pair<int, std::string>> candidates;  // guarded by mu
    std::vector<GstWebRTCDataChannel*> channels;          // guarded by mu; one ref each

    void post(std::function<void()> fn) const {
      if (cfg.Post) cfg.Post(std::move(fn));
    }
  };

  explicit GstPeer(PeerConfig cfg) : shared_(std::make_unique<Shared>()) {
    // The label is copied out first, because the next line moves cfg away.
    shared_->controlLabel = cfg.ControlChannel;
    shared_->cfg = std::move(cfg);
  }
  ~GstPeer() override { Close(); }

  util::Status Start() {
    loop_ = MainLoop::Acquire();
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline_ || !webrtc_) return util::Fail("webrtcbin is not available");
    // Takes over the floating reference, so the peer owns the pipeline until Close unrefs it. The
    // elements added to the bin belong to the bin, and the raw pointers to them are only valid as
    // long.
    gst_object_ref_sink(pipeline_);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    if (shared_->cfg.RelayOnly)
      g_object_set(webrtc_, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    auto servers = toGstICEServers(shared_->cfg.Servers);
    if (!servers.StunServer.empty())
      g_object_set(webrtc_, "stun-server", servers.StunServer.c_str(), nullptr);
    for (const auto& url : servers.IgnoredStun)
      logx::Warn(kPeerLog, "adb webrtc: only one STUN server is used; ignoring {}", url);
    for (const auto& url : servers.Invalid)
      logx::Warn(kPeerLog, "adb webrtc: ignoring unusable ICE server URL {}", url);
    for (const auto& url : servers.TurnServers) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(webrtc_, "add-turn-server", url.c_str(), &ok);
      if (!ok) logx::Warn(kPeerLog, "adb webrtc: TURN server not taken: {}", redactTurn(url));
    }
    // The ICE agent leaves loopback addresses out when it picks the interfaces itself, so the
    // addresses are handed over explicitly, loopback included.
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (ice) {
      auto addrs =
          shared_->cfg.LocalAddresses.empty() ? interfaceAddresses() : shared_->cfg.LocalAddresses;
      for (const auto& a : addrs) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", a.c_str(), &ok);
      }
      gst_object_unref(ice);
    }

    // Callbacks get the raw Shared pointer, not the peer. Close disconnects the handlers
    // registered with this pointer, and Shared is freed only after the destructor has run Close.
    Shared* s = shared_.get();
    g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(onConnectionState), s);
    g_signal_connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(onICEState), s);
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(onGatheringState), s);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(onICECandidate), s);
    g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(onDataChannel), s);

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline_));
    // The watch is built by hand so that it can be attached to the shared loop's context;
    // gst_bus_async_signal_func turns each bus message into a signal, of which message::error is
    // handled.
    busWatch_ = gst_bus_create_watch(bus);
    g_source_set_callback(busWatch_, G_SOURCE_FUNC(gst_bus_async_signal_func), nullptr, nullptr);
    g_signal_connect(bus, "message::error", G_CALLBACK(onBusError), nullptr);
    g_source_attach(busWatch_, loop_->Context());
    gst_object_unref(bus);
    return util::Ok();
  }

  util::Status AddH264Track(const H264TrackParams& track, int payloadType) override {
    std::lock_guard op(opMu_);
    if (closed_) return util::Fail("the WebRTC peer is closed");
    appsrc_ = gst_element_factory_make("appsrc", nullptr);
    pay_ = gst_element_factory_make("rtph264pay", nullptr);
    if (!appsrc_ || !pay_) return util::Fail("appsrc or rtph264pay is not available");
    // With alignment=au each pushed buffer has to be one whole coded picture in start-code format,
    // which is thus what WriteSample's callers must pass.
    GstCaps* srcCaps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    // do-timestamp stamps buffers with the running time at arrival, which is why WriteSample sets
    // only a duration. The queue limit is 8 << 20 = 8388608 bytes.
    g_object_set(appsrc_, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", TRUE, "caps",
                 srcCaps, "max-bytes", guint64(8 << 20), nullptr);
    gst_caps_unref(srcCaps);
    // An interval of -1 repeats the parameter sets with every key frame, so the phone can start
    // decoding at any of them. The payload type has to be the number from the phone's offer, as it
    // also goes into the codec preferences below.
    g_object_set(pay_, "config-interval", -1, "pt", guint(payloadType), "aggregate-mode", 1,
                 nullptr);
    // The track is announced as constrained baseline 42e01f whatever profile the device's
    // encoder writes into its parameter sets; the payloader's caps would carry the latter and
    // fail the negotiation with the transceiver.
    GstElement* setter = gst_element_factory_make("capssetter", nullptr);
    if (!setter) return util::Fail("capssetter is not available");
    GstCaps* fixed = gst_caps_from_string("application/x-rtp,profile-level-id=(string)42e01f");
    // join limits the change to caps of the same media type, and replace FALSE keeps the
    // payloader's other fields, so only profile-level-id is overwritten.
    g_object_set(setter, "caps", fixed, "join", TRUE, "replace", FALSE, nullptr);
    gst_caps_unref(fixed);
    gst_bin_add_many(GST_BIN(pipeline_), appsrc_, pay_, setter, nullptr);
    if (!gst_element_link_many(appsrc_, pay_, setter, nullptr))
      return util::Fail("link appsrc to rtph264pay failed");

    GstPad* paySrc = gst_element_get_static_pad(pay_, "src");
    GstPad* setterSrc = gst_element_get_static_pad(setter, "src");
    gst_pad_add_probe(paySrc, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstreamEvent, shared_.get(),
                      nullptr);
    gst_object_unref(paySrc);
    // Requesting the pad makes webrtcbin create the transceiver, which is read back from the pad
    // below to set its direction and codec.
    GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
    if (!sink) {
      gst_object_unref(setterSrc);
      return util::Fail("webrtcbin gave no sink pad");
    }
    bool linked = gst_pad_link(setterSrc, sink) == GST_PAD_LINK_OK;
    gst_object_unref(setterSrc);
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_object_get(sink, "transceiver", &trans, nullptr);
    gst_object_unref(sink);
    if (!linked || !trans) {
      if (trans) gst_object_unref(trans);
      return util::Fail("link rtph264pay to webrtcbin failed");
    }
    std::string capsText = fmt::format(
        "application/x-rtp,media=video,encoding-name=H264,payload=(int){},clock-rate=(int){},"
        "rtcp-fb-nack=(boolean)true,rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true",
        payloadType, track.ClockRate);
    // Each key=value piece becomes a string field: "packetization-mode=1;profile-level-id=42e01f"
    // appends ",packetization-mode=(string)1,profile-level-id=(string)42e01f". Pieces without an
    // equals sign, such as an empty one, are skipped.
    for (auto kv : util::Split(track.FormatParameters, ";")) {
      auto eq = kv.find('=');
      if (eq == std::string_view::npos) continue;
      capsText += fmt::format(",{}=(string){}", util::TrimSpace(kv.substr(0, eq)),
                              util::TrimSpace(kv.substr(eq + 1)));
    }
    GstCaps* prefs = gst_caps_from_string(capsText.c_str());
    // Both have to be in place before the answer is created, since it is built from them.
    g_object_set(trans, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                 "codec-preferences", prefs, nullptr);
    gst_caps_unref(prefs);
    gst_object_unref(trans);
    // The stream and track IDs go into the answer's msid.
    (void)track.TrackID;
    // The pipeline starts only here, with the track linked and the transceiver configured; Start
    // leaves it stopped.
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return util::Fail("starting the WebRTC pipeline failed");
    return util::Ok();
  }

  util::Status SetRemoteOffer(const std::string& sdp) override {
    std::lock_guard op(opMu_);
    if (closed_) return util::Fail("the WebRTC peer is closed");
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                     static_cast<guint>(sdp.size()), msg) != GST_SDP_OK) {
      // On success the description below takes over msg and frees it with itself; here nothing
      // owns it yet, so it is freed by hand.
      gst_sdp_message_free(msg);
      return util::Fail("the offer is not valid SDP");
    }
    GstWebRTCSessionDescription* desc =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, msg);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", desc, promise);
    auto r = awaitPromise(promise, "set remote description");
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
    if (!r) return util::Fail(r.error());
    if (*r) gst_structure_free(*r);
    return util::Ok();
  }

  // Produces the answer as text but does not apply it; the caller passes it to
  // SetLocalDescription. Unlike in the two setters, an empty reply is a failure here, because the
  // answer itself is read from it.
  util::Result<SessionDescription> CreateAnswer() override {
    std::lock_guard op(opMu_);
    if (closed_) return util::Fail("the WebRTC peer is closed");
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
    auto r = awaitPromise(promise, "create answer");
    gst_promise_unref(promise);
    if (!r) return util::Fail(r.error());
    if (!*r) return util::Fail("create answer: empty reply");
    GstWebRTCSessionDescription* answer = nullptr;
    gst_structure_get(*r, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    gst_structure_free(*r);
    if (!answer) return util::Fail("create answer: no answer in the reply");
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    SessionDescription out{"answer", text};
    g_free(text);
    gst_webrtc_session_description_free(answer);
    return out;
  }

  // Applying the answer is what starts candidate gathering, so WaitGathering is of use only after
  // this. The text is parsed again, hence what is applied is what the caller hands in.
  util::Status SetLocalDescription(const SessionDescription& answer) override {
    std::lock_guard op(opMu_);
    if (closed_) return util::Fail("the WebRTC peer is closed");
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(answer.SDP.data()),
                                     static_cast<guint>(answer.SDP.size()), msg) != GST_SDP_OK) {
      gst_sdp_message_free(msg);
      return util::Fail("the answer is not valid SDP");
    }
    auto* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", desc, promise);
    auto r = awaitPromise(promise, "set local description");
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
    if (!r) return util::Fail(r.error());
    if (*r) gst_structure_free(*r);
    return util::Ok();
  }

  // Does not take opMu_, so Close can run during the wait; Close sets gathered, and the wait then
  // returns kComplete. Completion is tested before cancellation, so it wins when both hold.
  GatherResult WaitGathering(const util::ContextPtr& ctx,
                             std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto wake = ctx->OnDone([s = shared_.get()] {
      // Taking mu closes the gap between the waiter's Done test and its sleep; without it the
      // notification could fall in between and be lost until the deadline.
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    });
    GatherResult result = GatherResult::kTimedOut;
    {
      std::unique_lock lock(shared_->mu);
      while (true) {
        if (shared_->gathered) {
          result = GatherResult::kComplete;
          break;
        }
        if (ctx->Done()) {
          result = GatherResult::kCancelled;
          break;
        }
        if (shared_->cv.wait_until(lock, deadline) == std::cv_status::timeout) {
          // gathered is read again because it may have been set just as the deadline passed.
          result = shared_->gathered ? GatherResult::kComplete : GatherResult::kTimedOut;
          break;
        }
      }
    }
    ctx->RemoveCallback(wake);
    return result;
  }

  std::optional<SessionDescription> LocalDescription() override {
    std::lock_guard op(opMu_);
    if (closed_) return std::nullopt;
    GstWebRTCSessionDescription* desc = nullptr;
    g_object_get(webrtc_, "local-description", &desc, nullptr);
    if (!desc) return std::nullopt;
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string type = gst_webrtc_sdp_type_to_string(desc->type);
    std::string sdp = text;
    g_free(text);
    gst_webrtc_session_description_free(desc);
    std::vector<std::pair<int, std::string>> cands;
    {
      std::lock_guard lock(shared_->mu);
      cands = shared_->candidates;
    }
    // webrtcbin puts the candidates gathered so far into the description; those it has not
    // yet are added from the candidate signals.
    return SessionDescription{type, spliceCandidates(sdp, cands)};
  }

  util::Status WriteSample(std::string_view data, std::chrono::nanoseconds duration) override {
    std::lock_guard op(opMu_);
    // appsrc_ is null until AddH264Track has run, so a sample before that gets the same error as
    // one after Close.
    if (!appsrc_ || closed_) return util::Fail("the WebRTC track is closed");
    // Copies the bytes, so data need only live for this call. The push takes over the buffer even
    // when it fails, so there is no unref.
    GstBuffer* buf = gst_buffer_new_memdup(data.data(), data.size());
    GST_BUFFER_DURATION(buf) = static_cast<GstClockTime>(duration.count());
    GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buf);
    if (r != GST_FLOW_OK)
      return util::Fail(fmt::format("write h264 sample failed: {}", gst_flow_get_name(r)));
    return util::Ok();
  }

  void Close() override {
    std::lock_guard op(opMu_);
    if (closed_.exchange(true)) return;
    // Stopping comes first: elements have to be in the NULL state before their last reference
    // goes, and it ends the streaming threads that feed the callbacks.
    if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_NULL);
    Shared* s = shared_.get();
    std::vector<GstWebRTCDataChannel*> channels;
    {
      std::lock_guard lock(s->mu);
      channels.swap(s->channels);
      s->gathered = true;  // wakes a waiter
      s->cv.notify_all();
    }
    for (auto* ch : channels) {
      g_signal_handlers_disconnect_by_data(ch, s);
      g_object_unref(ch);
    }
    if (webrtc_) g_signal_handlers_disconnect_by_data(webrtc_, s);
    if (busWatch_) {
      g_source_destroy(busWatch_);
      g_source_unref(busWatch_);
      busWatch_ = nullptr;
    }
    if (pipeline_) gst_object_unref(pipeline_);
    pipeline_ = webrtc_ = appsrc_ = pay_ = nullptr;
    loop_.reset();
  }

 private:
  static std::string redactTurn(const std::string& url) {
    auto at = url.find('@');
    auto scheme = url.find("://");
    if (at == std::string::npos || scheme == std::string::npos) return url;
    return url.substr(0, scheme + 3) + "***@" + url.substr(at + 1);
  }

  // The state property's value by its name, and its handler run through Post.
  static int stateOf(GstElement* webrtc, const char* property) {
    gint st = 0;
    g_object_get(webrtc, property, &st, nullptr);
    return st;
  }
  // The handler is copied into the closure, which therefore does not refer to Shared and may still
  // run after the peer is gone.
  static void postState(Shared* s, const std::function<void(const std::string&)>& handler,
                        std::string nick) {
    s->post([handler, nick = std::move(nick)] {
      if (handler) handler(nick);
    });
  }
  static void onConnectionState(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* s = static_cast<Shared*>(data);
    postState(s, s->cfg.Handlers.OnConnectionState,
              enumNick(GST_TYPE_WEBRTC_PEER_CONNECTION_STATE, stateOf(webrtc, "connection-state")));
  }
  static void onICEState(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* s = static_cast<Shared*>(data);
    postState(
        s, s->cfg.Handlers.OnICEConnectionState,
        enumNick(GST_TYPE_WEBRTC_ICE_CONNECTION_STATE, stateOf(webrtc, "ice-connection-state")));
  }
  static void onGatheringState(GstElement* webrtc, GParamSpec*, gpointer data) {
    auto* s = static_cast<Shared*>(data);
    const int st = stateOf(webrtc, "ice-gathering-state");
    if (st == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
      // gathered is set on the signal's thread, not through Post, so WaitGathering can end while
      // posted closures are still waiting.
      std::lock_guard lock(s->mu);
      s->gathered = true;
      s->cv.notify_all();
    }
    postState(s, s->cfg.Handlers.OnGatheringState,
              enumNick(GST_TYPE_WEBRTC_ICE_GATHERING_STATE, st));
    // nullopt tells the handler that no more candidates follow; it is posted after the state
    // change.
    if (st == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
      s->post([h = s->cfg.Handlers.OnLocalCandidate] {
        if (h) h(std::nullopt);
      });
    }
  }
  static void onICECandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* s = static_cast<Shared*>(data);
    if (!candidate || !*candidate) return;
    std::string line = candidate;
    {
      std::lock_guard lock(s->mu);
      // The raw line is kept before parsing, so LocalDescription can still splice in a candidate
      // that parseCandidate rejects.
      s->candidates.emplace_back(static_cast<int>(mline), line);
    }
    auto c = parseCandidate(line);
    if (!c) return;
    s->post([h = s->cfg.Handlers.OnLocalCandidate, c = *c] {
      if (h) h(c);
    });
  }
  static void onDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    auto* s = static_cast<Shared*>(data);
    gchar* label = nullptr;
    g_object_get(channel, "label", &label, nullptr);
    std::string l = label ? label : "";
    g_free(label);
    if (l != s->controlLabel) return;  // other channels are never read
    // The reference keeps the channel alive until Close, which disconnects the handlers and
    // releases it.
    g_object_ref(channel);
    {
      std::lock_guard lock(s->mu);
      s->channels.push_back(channel);
    }
    g_signal_connect(channel, "on-message-string", G_CALLBACK(onMessageString), s);
    g_signal_connect(channel, "on-message-data", G_CALLBACK(onMessageData), s);
  }
  static void onMessageString(GstWebRTCDataChannel*, gchar* str, gpointer data) {
    auto* s = static_cast<Shared*>(data);
    s->post([h = s->cfg.Handlers.OnMessage, label = s->controlLabel,
             text = std::string(str ? str : "")]() mutable {
      if (h) h(label, false, std::move(text));
    });
  }
  static void onMessageData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
    auto* s = static_cast<Shared*>(data);
    gsize n = 0;
    // n stays 0 when there are no bytes, which gives an empty string; the explicit length keeps
    // zero bytes inside the data.
    const auto* p = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &n)) : nullptr;
    s->post([h = s->cfg.Handlers.OnMessage, label = s->controlLabel,
             d = std::string(p ? p : "", n)]() mutable {
      if (h) h(label, true, std::move(d));
    });
  }
  static GstPadProbeReturn onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* s = static_cast<Shared*>(data);
    GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
    // A force-key-unit request is a custom event, told from others by its structure name. The
    // event is passed on in either case, as the probe only watches.
    if (ev && GST_EVENT_TYPE(ev) == GST_EVENT_CUSTOM_UPSTREAM &&
        gst_event_has_name(ev, "GstForceKeyUnit")) {
      s->post([h = s->cfg.Handlers.OnKeyframeRequest] {
        if (h) h();
      });
    }
    return GST_PAD_PROBE_OK;
  }
  static void onBusError(GstBus*, GstMessage* msg, gpointer) {
    GError* err = nullptr;
    gchar* dbg = nullptr;
    gst_message_parse_error(msg, &err, &dbg);
    logx::Warn(kPeerLog, "adb webrtc pipeline error: {} ({})", err ? err->message : "?",
               dbg ? dbg : "");
    if (err) g_error_free(err);
    g_free(dbg);
  }

  // Declared first and so destroyed last, after the loop and its thread.
  std::unique_ptr<Shared> shared_;
  std::shared_ptr<MainLoop> loop_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstElement* appsrc_ = nullptr;
  GstElement* pay_ = nullptr;
  GSource* busWatch_ = nullptr;
  std::mutex opMu_;  // one operation on the pipeline at a time, and none after Close
  std::atomic<bool> closed_{false};
};

}  // namespace

bool WebRTCBuiltIn() {
  return true;
}

// The registry can only be searched after GStreamer is initialised. The list goes beyond the
// elements created here by name, since webrtcbin needs the others for ICE, DTLS, data channels and
// RTP. All missing ones are gathered into one message.
util::Status WebRTCAvailable() {
  if (auto st = initGst(); !st) return st;
  std::vector<std::string> missing;
  for (const char* f : {"webrtcbin", "appsrc", "rtph264pay", "capssetter", "nicesrc", "dtlssrtpenc",
                        "sctpenc", "rtpbin"}) {
    GstElementFactory* factory = gst_element_factory_find(f);
    if (!factory) {
      missing.emplace_back(f);
    } else {
      gst_object_unref(factory);
    }
  }
  if (!missing.empty())
    return util::Fail(fmt::format(
        "GStreamer elements missing: {} (install gstreamer1.0-plugins-base, -good, -bad and "
        "gstreamer1.0-nice)",
        util::Join(missing, ", ")));
  return util::Ok();
}

util::Result<std::shared_ptr<Peer>> NewGstPeer(PeerConfig cfg) {
  if (auto st = WebRTCAvailable(); !st) return util::Fail(st.error());
  auto peer = std::make_shared<GstPeer>(std::move(cfg));
  if (auto st = peer->Start(); !st) return util::Fail(st.error());
  return std::shared_ptr<Peer>(peer);
}

#endif

}  // namespace quarvel::webrtc
