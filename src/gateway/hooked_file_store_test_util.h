#pragma once
// A file store whose reads of a whole record call a hook after they read it, so a test can let
// another writer in between a read and what the reader does next; and timeline locks that tell
// when a lock is asked for, so the test knows that writer reached the lock.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "data/file_store.h"
#include "gateway/mirror_records.h"

namespace quarvel::gateway::fakes {

class HookedFileStore final : public data::FileStore {
 public:
  using FileStore::FileStore;
  util::Result<data::SessionRecord> GetSession(const util::ContextPtr& ctx,
                                               const std::string& sessionID) override {
    auto out = FileStore::GetSession(ctx, sessionID);
    std::function<void()> hook;
    {
      std::lock_guard lk(mu_);
      hook = afterRead_;
    }
    if (hook) hook();
    return out;
  }
  void AfterRead(std::function<void()> hook) {
    std::lock_guard lk(mu_);
    afterRead_ = std::move(hook);
  }

 private:
  std::mutex mu_;
  std::function<void()> afterRead_;
};

// Timeline locks that count (under mu, signalled on cv) every lock asked for, before taking it
// from inner.
class NoticingTimelineLocks final : public SessionTimelineLocks {
 public:
  explicit NoticingTimelineLocks(SessionTimelineLocks& inner) : inner_(inner) {}
  Guard Lock(const std::string& sessionID) override {
    {
      std::lock_guard lk(mu);
      ++asked;
    }
    cv.notify_all();
    return inner_.Lock(sessionID);
  }
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0;

 private:
  SessionTimelineLocks& inner_;
};

}  // namespace quarvel::gateway::fakes
