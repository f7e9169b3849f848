#pragma once
// Test helpers: a thread-safe collecting sink, one-line summaries of run events, and the real
// machine with "sh -c" as its shell.

#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "platform/host_probe.h"
#include "protocol/run_events.h"
#include "protocol/session_events.h"

namespace quarvel::engine::testutil {

inline std::string Summary(const protocol::EventValue& ev) {
  if (const auto* s = ev.Get<protocol::SessionStateEvent>()) {
    return "session_state " + s->State + " " + s->Message;
  }
  if (const auto* l = ev.Get<protocol::LogEvent>()) {
    std::string out = "log " + l->Phase + "|" + l->Stream + "|" + l->Message;
    if (l->ExitCode) out += "|" + std::to_string(*l->ExitCode);
    return out;
  }
  if (const auto* e = ev.Get<protocol::ErrorEvent>()) return "error " + e->Message;
  if (const auto* s = ev.Get<protocol::StepUpdateEvent>()) {
    return "step " + s->Status + "|" + s->Message + "|" + s->Target + "|" + s->Tool;
  }
  if (const auto* d = ev.Get<protocol::FileDiffEvent>()) {
    return "diff " + d->Path + "|" + d->Title + "|" + d->Lang;
  }
  return ev.Type();
}

class Collector {
 public:
  EventSink Sink() {
    return [this](const protocol::EventPtr& ev) {
      std::lock_guard lk(mu_);
      events_.push_back(ev);
    };
  }
  std::vector<protocol::EventPtr> Events() const {
    std::lock_guard lk(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    events_.clear();
  }
  std::vector<std::string> Summaries() const {
    std::vector<std::string> out;
    for (const auto& ev : Events()) out.push_back(Summary(*ev));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<protocol::EventPtr> events_;
};

// The real machine, except that bash is hidden, so commands run with "sh -c" and keep the PATH
// the test sets (a login bash would reset it from the system profile). shPath, when set, is
// what the lookup of "sh" finds.
class ShOnlyProbe final : public platform::HostProbe {
 public:
  std::string shPath;
  bool Exists(const std::string& p) const override { return real().Exists(p); }
  bool IsDir(const std::string& p) const override { return real().IsDir(p); }
  util::Result<std::string> LookPath(const std::string& name) const override {
    if (name == "bash") return util::Fail("hidden");
    if (name == "sh" && !shPath.empty()) return shPath;
    return real().LookPath(name);
  }
  std::optional<std::string> Getenv(const std::string& n) const override {
    return real().Getenv(n);
  }
  std::vector<std::string> Environ() const override { return real().Environ(); }
  util::Result<std::string> ShortPath(const std::string& p) const override {
    return real().ShortPath(p);
  }

 private:
  static const platform::HostProbe& real() { return platform::RealHostProbe(); }
};

}  // namespace quarvel::engine::testutil
