#pragma once
// The options of one single-flight background action of the server (started by the Handler's
// tryStartAsyncAction), and the helpers that free its key before its answer goes out.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quarvel::gateway {

// Options of one single-flight background action.
struct gatewayAsyncActionOptions {
  std::string Action;
  std::string SessionID;  // the subject part of the key
  std::string ConnectionID, RemoteAddr;
  std::function<void()> OnBusy;
  std::function<void(const std::string& value, const std::string& stack)> OnPanic;
  std::function<void()> Run;
  // When set, tryStartAsyncAction fills it with a call that frees the action's key at once (the
  // task's end frees it otherwise). Run calls it just before it hands on its answer, so a request
  // that the answer prompts may start the same action again instead of being told it runs.
  std::shared_ptr<std::function<void()>> FreeKey;
};

// Gives o a FreeKey slot and returns the call that frees the action's key through it (a call
// before the action has started does nothing).
std::function<void()> attachFreeKey(gatewayAsyncActionOptions& o);

// send, called only after freeKey: the answer goes out with the key already free.
template <class Send>
auto freeingKeyFirst(std::function<void()> freeKey, Send send) {
  return [freeKey = std::move(freeKey), send = std::move(send)](auto&& answer) {
    freeKey();
    send(std::forward<decltype(answer)>(answer));
  };
}

// action, a NUL byte, subject; empty when either is blank.
std::string gatewayAsyncActionKey(std::string_view action, std::string_view subject);

}  // namespace quarvel::gateway
