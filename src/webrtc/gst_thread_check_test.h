#pragma once
// A fixture for tests over the GStreamer stack: skipped, with the reason, when the plugins are
// missing, and checking that no thread a test started is left when it ends. GLib keeps a few
// process-wide threads once something needs them ("gmain", the context of GIO's resolver, and
// "pool-spawner", which starts GLib's pool threads) and GStreamer one, the system clock's
// "GstSystemClock"; they are left out of the count, as is our own process-wide timer thread
// ("q-timer") that the first timed wait starts.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "webrtc/peer.h"

#if QUARVEL_HAVE_WEBRTC
#include <gst/gst.h>
#endif

namespace quarvel::webrtc {

inline std::multiset<std::string> threadNames() {
  std::multiset<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    if (name != "gmain" && name != "pool-spawner" && name != "GstSystemClock" && name != "q-timer")
      out.insert(name);
  }
  return out;
}

// Waits up to 5 s for the threads started since before was taken to end, and names those left
// (empty when none is).
inline std::string threadsLeftSince(const std::multiset<std::string>& before) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto now = threadNames();
  while (now.size() != before.size() && std::chrono::steady_clock::now() < deadline) {
#if QUARVEL_HAVE_WEBRTC
    // Ends the streaming threads GStreamer's task pool keeps for reuse, and the idle threads
    // GLib keeps for any pool (they keep the name of the task they ran last).
    gst_task_cleanup_all();
    g_thread_pool_stop_unused_threads();
#endif
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    now = threadNames();
  }
  std::string left;
  for (const auto& n : now)
    if (now.count(n) > before.count(n)) left += n + " ";
  if (left.empty() && now.size() != before.size()) left = "(the thread count changed)";
  return left;
}

class GstThreadCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto st = WebRTCAvailable(); !st) GTEST_SKIP() << st.error().Message();
    before_ = threadNames();
  }
  void TearDown() override {
    if (IsSkipped()) return;
    EXPECT_EQ(threadsLeftSince(before_), "");
  }

 private:
  std::multiset<std::string> before_;
};

}  // namespace quarvel::webrtc
