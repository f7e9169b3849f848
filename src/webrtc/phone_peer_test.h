#pragma once
// The phone's side in the tests: a second webrtcbin that offers a receive-only H.264 video
// section and an "adb-control" data channel, counts the RTP packets it receives and can ask for
// a key frame (an upstream force-key-unit event, which its RTP session sends as a picture-loss
// request). Everything runs on loopback.
#if QUARVEL_HAVE_WEBRTC
#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace quarvel::webrtc::testing {

// A raw H.264 recording cut into pictures at its access unit delimiters.
inline std::vector<std::string> FixturePictures(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  const std::string aud("\x00\x00\x00\x01\x09", 5);
  std::vector<std::string> out;
  for (size_t pos = all.find(aud); pos != std::string::npos;) {
    size_t next = all.find(aud, pos + 1);
    out.push_back(all.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    pos = next;
  }
  return out;
}

class PhonePeer {
 public:
  explicit PhonePeer(std::vector<std::string> channels = {"adb-control"}) {
    pipeline_ = gst_pipeline_new(nullptr);
    gst_object_ref_sink(pipeline_);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
    gst_object_unref(ice);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(onPadAdded), this);
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(onGathering), this);
    g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(onConnection), this);
    gst_element_set_state(pipeline_, GST_STATE_READY);
    GstCaps* caps = gst_caps_from_string(
        "application/x-rtp,media=video,encoding-name=H264,payload=(int)102,clock-rate=(int)90000,"
        "packetization-mode=(string)1,profile-level-id=(string)42e01f,"
        "level-asymmetry-allowed=(string)1,rtcp-fb-nack=(boolean)true,"
        "rtcp-fb-nack-pli=(boolean)true,rtcp-fb-ccm-fir=(boolean)true");
    GstWebRTCRTPTransceiver* trans = nullptr;
    g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                          caps, &trans);
    gst_caps_unref(caps);
    if (trans) gst_object_unref(trans);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    for (const auto& label : channels) {
      GstWebRTCDataChannel* ch = nullptr;
      g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &ch);
      if (ch) channels_.push_back(ch);
    }
  }
  ~PhonePeer() {
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    for (auto* ch : channels_) g_object_unref(ch);
    g_signal_handlers_disconnect_by_data(webrtc_, this);
    gst_object_unref(pipeline_);
  }

  // The offer with its gathered candidates.
  std::string Offer() {
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p);
    gst_promise_wait(p);
    GstWebRTCSessionDescription* offer = nullptr;
    gst_structure_get(gst_promise_get_reply(p), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                      &offer, nullptr);
    gst_promise_unref(p);
    p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-local-description", offer, p);
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(offer);
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(10), [&] { return gathered_; });
    }
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc_, "local-description", &local, nullptr);
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    return out;
  }

  bool SetAnswer(const std::string& sdp) {
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                     static_cast<guint>(sdp.size()), msg) != GST_SDP_OK) {
      gst_sdp_message_free(msg);
      return false;
    }
    auto* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", desc, p);
    gst_promise_wait(p);
    const GstStructure* reply = gst_promise_get_reply(p);
    bool ok = !reply || !gst_structure_has_field(reply, "error");
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
    return ok;
  }

  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(*this); });
  }
  bool Connected() const { return connected_; }
  // Called on the receiving thread for every RTP packet with its marker bit (the last packet
  // of a picture). Set before the video starts.
  std::function<void(bool marker)> OnPacket;
  int Packets() const { return packets_.load(); }

  // Sends on the channel of that label once it is open (waits up to 10 s for it).
  bool Send(const std::string& text, size_t channel = 0, bool binary = false) {
    auto* ch = channels_.at(channel);
    for (int i = 0; i < 1000; ++i) {
      GstWebRTCDataChannelState st{};
      g_object_get(ch, "ready-state", &st, nullptr);
      if (st == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (binary) {
      GBytes* b = g_bytes_new(text.data(), text.size());
      g_signal_emit_by_name(ch, "send-data", b);
      g_bytes_unref(b);
    } else {
      g_signal_emit_by_name(ch, "send-string", text.c_str());
    }
    return true;
  }

  // Asks the sender for a key frame (the RTP session turns it into a picture-loss request).
  bool RequestKeyframe() {
    GstElement* sink = nullptr;
    {
      std::lock_guard lock(mu_);
      sink = sink_ ? GST_ELEMENT(gst_object_ref(sink_)) : nullptr;
    }
    if (!sink) return false;
    GstEvent* ev = gst_event_new_custom(
        GST_EVENT_CUSTOM_UPSTREAM,
        gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE, nullptr));
    bool ok = gst_element_send_event(sink, ev);
    gst_object_unref(sink);
    return ok;
  }

 private:
  static void onPadAdded(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<PhonePeer*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    g_object_set(sink, "sync", FALSE, "async", FALSE, "emit-signals", FALSE, nullptr);
    GstAppSinkCallbacks cb{};
    cb.new_sample = [](GstAppSink* s, gpointer d) -> GstFlowReturn {
      auto* me = static_cast<PhonePeer*>(d);
      GstSample* sample = gst_app_sink_pull_sample(s);
      bool marker = false;
      if (GstBuffer* buf = sample ? gst_sample_get_buffer(sample) : nullptr) {
        GstMapInfo map;
        if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
          marker = map.size > 1 && (map.data[1] & 0x80) != 0;
          gst_buffer_unmap(buf, &map);
        }
      }
      if (sample) gst_sample_unref(sample);
      if (me->OnPacket) me->OnPacket(marker);
      me->packets_.fetch_add(1);
      me->cv_.notify_all();
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, self, nullptr);
    gst_bin_add(GST_BIN(self->pipeline_), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
    std::lock_guard lock(self->mu_);
    self->sink_ = sink;
  }
  static void onGathering(GstElement* w, GParamSpec*, gpointer data) {
    auto* self = static_cast<PhonePeer*>(data);
    GstWebRTCICEGatheringState st{};
    g_object_get(w, "ice-gathering-state", &st, nullptr);
    std::lock_guard lock(self->mu_);
    if (st == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) self->gathered_ = true;
    self->cv_.notify_all();
  }
  static void onConnection(GstElement* w, GParamSpec*, gpointer data) {
    auto* self = static_cast<PhonePeer*>(data);
    GstWebRTCPeerConnectionState st{};
    g_object_get(w, "connection-state", &st, nullptr);
    std::lock_guard lock(self->mu_);
    self->connected_ = st == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
    self->cv_.notify_all();
  }

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstElement* sink_ = nullptr;  // guarded by mu_
  std::vector<GstWebRTCDataChannel*> channels_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool gathered_ = false;  // guarded by mu_
  std::atomic<bool> connected_{false};
  std::atomic<int> packets_{0};
};

}  // namespace quarvel::webrtc::testing
#endif
