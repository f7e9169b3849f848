#pragma once
// A file store whose reads of a whole record call a hook after they read it, so a test can let
// another writer in between a read and what the reader does next.

#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "data/file_store.h"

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

}  // namespace quarvel::gateway::fakes
