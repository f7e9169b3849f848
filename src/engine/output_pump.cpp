#include "engine/output_pump.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "logx/logx.h"
#include "util/task_runner.h"
#include "util/text.h"
#include "util/thread_name.h"

namespace quarvel::engine {

namespace {

// What an item costs beyond its text: its event or its queue slot.
constexpr size_t kItemOverheadBytes = 256;
// Lines share an item up to this size, so its storage stays of the kind the allocator reuses.
constexpr size_t kMaxLineItemBytes = 64 * 1024;

size_t eventBytes(const protocol::EventPtr& event) {
  size_t n = kItemOverheadBytes;
  if (const auto* log = event->Get<protocol::LogEvent>()) n += log->Message.size();
  return n;
}

}  // namespace

protocol::EventPtr makeOutputLineEvent(const OutputLineSource& source, std::string message) {
  if (!source.executionID.empty()) {
    return protocol::MakeExecutionLogEvent(source.sessionID, source.executionID, std::move(message),
                                           source.stream, source.stream, std::nullopt);
  }
  auto log = protocol::NewLogEvent(source.sessionID, std::move(message), source.stream);
  log.Phase = source.stream;
  return protocol::MakeEvent(std::move(log));
}

std::shared_ptr<OutputPump> OutputPump::Start(EventSink sink, LineCoalescingPolicy policy,
                                              OutputPumpLimits limits) {
  std::shared_ptr<OutputPump> pump(new OutputPump(std::move(sink), std::move(policy), limits));
  std::lock_guard lk(pump->mu_);
  pump->thread_ = std::thread([p = pump.get()] {
    util::SetCurrentThreadName("q-run-deliver");
    p->run();
  });
  pump->deliveryThread_ = pump->thread_.get_id();
  return pump;
}

OutputPump::OutputPump(EventSink sink, LineCoalescingPolicy policy, OutputPumpLimits limits)
    : sink_(std::move(sink)), policy_(std::move(policy)), limits_(limits) {}

OutputPump::~OutputPump() {
  Finish();
  // Only the runner that started the pump finishes it, and it holds the pump until then, so
  // the pump never ends on its own thread; were it to, the thread is past its last use of it
  // and a counted task joins it, since a thread cannot join itself.
  if (thread_.joinable()) {
    auto t = std::make_shared<std::thread>(std::move(thread_));
    util::TaskRunner::Default().Spawn("output pump join", [t] { t->join(); });
  }
}

EventSink OutputPump::Sink() {
  return [self = shared_from_this()](const protocol::EventPtr& event) { self->Push(event); };
}

void OutputPump::waitForRoom(std::unique_lock<std::mutex>& lk) {
  // The delivery thread itself never waits: a sink that makes the runner emit would wait for
  // its own delivery.
  if (std::this_thread::get_id() == deliveryThread_) return;
  roomCv_.wait(lk, [&] { return done_ || queuedBytes_ < limits_.maxQueuedBytes; });
}

void OutputPump::Push(const protocol::EventPtr& event) {
  if (!event) return;
  {
    std::unique_lock lk(mu_);
    waitForRoom(lk);
    if (!done_) {
      Item item;
      item.event = event;
      item.bytes = eventBytes(event);
      queuedBytes_ += item.bytes;
      items_.push_back(std::move(item));
      itemsCv_.notify_one();
      return;
    }
  }
  send(event);
}

void OutputPump::PushLines(const std::shared_ptr<const OutputLineSource>& source,
                           std::string&& text, size_t lines, bool noneBlank) {
  if (!source) return;
  if (lines == 0) return;
  {
    std::unique_lock lk(mu_);
    waitForRoom(lk);
    if (!done_) {
      // Lines of the same source in a row share an item, up to the size of one read. An item
      // counts what its storage takes.
      size_t bytes;
      if (!items_.empty() && !items_.back().event && items_.back().source == source &&
          items_.back().text.size() + text.size() + 1 <= kMaxLineItemBytes) {
        Item& last = items_.back();
        const size_t before = last.text.capacity();
        last.text.push_back('\n');
        last.text.append(text);
        last.lines += lines;
        last.noneBlank = last.noneBlank && noneBlank;
        bytes = last.text.capacity() - before;
        last.bytes += bytes;
      } else {
        bytes = text.capacity() + kItemOverheadBytes;
        Item item;
        item.source = source;
        item.text = std::move(text);
        item.lines = lines;
        item.bytes = bytes;
        item.noneBlank = noneBlank;
        items_.push_back(std::move(item));
      }
      queuedBytes_ += bytes;
      itemsCv_.notify_one();
      return;
    }
  }
  deliverLines(source, text, false, false);
}

void OutputPump::Finish() {
  std::lock_guard fl(finishMu_);
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  itemsCv_.notify_all();
  // Called on the delivery thread (a sink that ends the run), it leaves the thread to end once
  // the queue is empty; the destructor joins it.
  if (std::this_thread::get_id() == deliveryThread_) return;
  if (thread_.joinable()) thread_.join();
}

void OutputPump::run() {
  while (true) {
    std::deque<Item> batch;
    size_t backlog = 0;
    {
      std::unique_lock lk(mu_);
      itemsCv_.wait(lk, [&] { return stopping_ || !items_.empty(); });
      if (items_.empty()) {
        done_ = true;
        roomCv_.notify_all();
        return;
      }
      batch.swap(items_);
      backlog = queuedBytes_;
    }
    for (Item& item : batch) {
      deliver(item, backlog >= limits_.backlogBytes);
      std::lock_guard lk(mu_);
      queuedBytes_ -= item.bytes;
      roomCv_.notify_all();
    }
  }
}

void OutputPump::send(const protocol::EventPtr& event) {
  // A failing sink loses this event only; the run and the next events go on.
  logx::Recover("pty", "runner event delivery panic", [&] { sendEvent(sink_, event); });
}

void OutputPump::deliver(Item& item, bool backlog) {
  if (item.event) {
    lastLineSource_ = nullptr;
    send(item.event);
    return;
  }
  bool join = backlog && item.lines > 1 && policy_;
  if (join) {
    std::string_view text = item.text;
    auto first = makeOutputLineEvent(*item.source, std::string(text.substr(0, text.find('\n'))));
    join = false;
    logx::Recover("pty", "runner line coalescing panic",
                  [&] { join = policy_(*first->Get<protocol::LogEvent>()); });
  }
  if (join && item.noneBlank) return deliverJoinedLines(item.source, item.text);
  deliverLines(item.source, item.text, join, true);
}

// deliverLines for lines that may join and of which none is blank: only the first line after
// another event stands alone; the others join greedily up to maxJoinedBytes, so the cuts are
// found from the lengths, at the last line feed that fits.
void OutputPump::deliverJoinedLines(const std::shared_ptr<const OutputLineSource>& source,
                                    std::string_view text) {
  size_t pos = 0;
  if (lastLineSource_ != source) {
    const size_t nl = std::min(text.find('\n'), text.size());
    send(makeOutputLineEvent(*source, std::string(text.substr(0, nl))));
    lastLineSource_ = source;
    pos = nl + 1;
  }
  const size_t max = limits_.maxJoinedBytes;
  // No line is empty, so every cut leaves a line to start the next slice with.
  while (pos < text.size()) {
    size_t end;
    if (text.size() - pos <= max) {
      end = text.size();
    } else {
      // The last line end within max bytes; a line longer than that goes alone.
      const size_t nl = text.substr(0, pos + max + 1).rfind('\n');
      if (nl != std::string_view::npos && nl >= pos) {
        end = nl;
      } else {
        end = std::min(text.find('\n', pos + max + 1), text.size());
      }
    }
    send(makeOutputLineEvent(*source, std::string(text.substr(pos, end - pos))));
    pos = end + 1;
  }
}

void OutputPump::deliverLines(const std::shared_ptr<const OutputLineSource>& source,
                              std::string_view text, bool join, bool onDeliveryThread) {
  // The lines joined so far: a stretch of text, whose lines are already joined by line feeds.
  size_t sliceStart = 0, sliceEnd = 0;
  bool slicing = false;
  auto flush = [&] {
    if (!slicing) return;
    send(makeOutputLineEvent(*source, std::string(text.substr(sliceStart, sliceEnd - sliceStart))));
    slicing = false;
  };
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    const size_t start = pos;
    pos = nl + 1;
    // Alone: the first line after another event, and a blank line (it changes no row).
    if (!join || lastLineSource_ != source || util::TrimSpace(line).empty()) {
      flush();
      send(makeOutputLineEvent(*source, std::string(line)));
      if (onDeliveryThread) lastLineSource_ = source;
      continue;
    }
    if (slicing && nl - sliceStart > limits_.maxJoinedBytes) flush();
    if (!slicing) {
      slicing = true;
      sliceStart = start;
    }
    sliceEnd = nl;
  }
  flush();
}

}  // namespace quarvel::engine
