#pragma once
// Between a runner's readers and its sink. The readers read, split and parse at pipe speed and
// hand what they make to the pump; one delivery thread hands it on to the sink in the order it
// came. A slow sink therefore never holds a reader up, except that a pump holding more than
// its byte bound makes the readers wait: the pipes fill and the child is held up, and nothing
// is dropped.
//
// Plain output lines come in as lines, not events. While the sink keeps up, each line reaches
// it as its own "log" event, exactly the event the line parser makes for it. When lines wait
// behind a slow sink (a backlog of at least backlogBytes), consecutive lines of one stream may
// reach it joined: one "log" event whose message is the lines joined by line feeds, which adds
// the same text to a terminal row, the raw terminal text and the execution's output as the
// lines one by one would. Lines are joined only when the policy the caller set allows it, never
// the first line after another event (it opens a new terminal row, whose first message it is),
// never a blank line, and never past maxJoinedBytes.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "engine/engine.h"
#include "protocol/run_events.h"

namespace quarvel::engine {

// Whether lines that waited behind the sink may reach it joined; given the first of them as
// the "log" event it would be alone. Called on the delivery thread, with no lock held.
using LineCoalescingPolicy = std::function<bool(const protocol::LogEvent& firstLine)>;

// The capability of a runner whose lines may be joined; without a policy none are.
class OutputCoalescing {
 public:
  virtual ~OutputCoalescing() = default;
  // Set before Run; applies to the next run.
  virtual void SetLineCoalescing(LineCoalescingPolicy policy) = 0;
};

struct OutputPumpLimits {
  // Readers wait while this many bytes are waiting or being delivered.
  size_t maxQueuedBytes = size_t{8} << 20;
  // Lines are joined only when at least this much waited behind the sink (more than one read
  // of a pipe brings).
  size_t backlogBytes = size_t{64} << 10;
  // The longest message of joined lines.
  size_t maxJoinedBytes = size_t{16} << 10;
};

// Where plain lines come from: every line of it becomes a "log" event of this session, stream
// and execution id, whose phase is the stream.
struct OutputLineSource {
  std::string sessionID;
  std::string stream;
  std::string executionID;  // empty: none
};

// The "log" event of one plain line, as the line parser makes it.
protocol::EventPtr makeOutputLineEvent(const OutputLineSource& source, std::string message);

class OutputPump : public std::enable_shared_from_this<OutputPump> {
 public:
  // Starts the delivery thread.
  static std::shared_ptr<OutputPump> Start(EventSink sink, LineCoalescingPolicy policy = nullptr,
                                           OutputPumpLimits limits = {});
  ~OutputPump();
  OutputPump(const OutputPump&) = delete;
  OutputPump& operator=(const OutputPump&) = delete;

  // Queues one event; after Finish, delivers it on the caller's thread.
  void Push(const protocol::EventPtr& event);
  // Queues plain lines of one source: text holds them joined by line feeds (no line holds one).
  // noneBlank: the caller knows that no line is blank (white space only); joined lines are then
  // cut by their lengths alone, without a look at each line.
  void PushLines(const std::shared_ptr<const OutputLineSource>& source, std::string&& text,
                 size_t lines, bool noneBlank = false);
  // A sink that pushes into this pump (and keeps it alive).
  EventSink Sink();
  // Delivers everything queued, then stops the thread; later pushes are delivered at once.
  void Finish();

 private:
  OutputPump(EventSink sink, LineCoalescingPolicy policy, OutputPumpLimits limits);
  struct Item {
    protocol::EventPtr event;  // an event, or else lines
    std::shared_ptr<const OutputLineSource> source;
    std::string text;
    size_t lines = 0;
    size_t bytes = 0;
    bool noneBlank = false;
  };
  void run();
  void deliver(Item& item, bool backlog);
  void deliverLines(const std::shared_ptr<const OutputLineSource>& source, std::string_view text,
                    bool join, bool onDeliveryThread);
  void deliverJoinedLines(const std::shared_ptr<const OutputLineSource>& source,
                          std::string_view text);
  void send(const protocol::EventPtr& event);
  void waitForRoom(std::unique_lock<std::mutex>& lk);

  const EventSink sink_;
  const LineCoalescingPolicy policy_;
  const OutputPumpLimits limits_;
  std::mutex mu_;
  std::condition_variable itemsCv_;
  std::condition_variable roomCv_;
  std::deque<Item> items_;
  size_t queuedBytes_ = 0;  // waiting and being delivered
  bool stopping_ = false;   // Finish was called: the thread ends once the queue is empty
  bool done_ = false;       // the thread ended: pushes are delivered on the caller's thread
  // The source of the last line delivered, while nothing else came after it (delivery thread).
  std::shared_ptr<const OutputLineSource> lastLineSource_;
  std::mutex finishMu_;  // makes Finish one step for concurrent callers
  std::thread thread_;
  std::thread::id deliveryThread_;
};

// Finishes a pump when the scope ends.
struct OutputPumpFinisher {
  std::shared_ptr<OutputPump> pump;
  ~OutputPumpFinisher() {
    if (pump) pump->Finish();
  }
};

}  // namespace quarvel::engine
