#pragma once
// The one implementation of EventValue, for the files that define event records. Each of those
// files instantiates MakeEvent for its records (the headers declare them extern), so the JSON
// encoding of a record is compiled once, there, and not in every file that builds events.

#include <memory>
#include <type_traits>
#include <utility>

#include "protocol/event.h"

namespace quarvel::protocol::detail {

template <class R>
Event& envelopeOf(R& r) {
  if constexpr (std::is_same_v<R, Event>)
    return r;
  else
    return r.Base;
}

// Records with an own `EventCursor` field ("session_updated") carry their sequence number there.
template <class R>
concept OwnCursor = !std::is_same_v<R, Event> && requires(R r) {
  r.EventCursor = int64_t{};
};

template <class R>
class EventHolder final : public EventValue {
 public:
  // Taken by reference: a record is about a kilobyte of strings, each move a copy of its bytes.
  explicit EventHolder(R&& rec) : EventValue(R::kKind, nullptr), rec_(std::move(rec)) {
    bindEnvelope();
  }
  // The record that build returns, constructed in place (not moved).
  template <class F>
  EventHolder(std::in_place_t, F&& build)
      : EventValue(R::kKind, nullptr), rec_(std::forward<F>(build)()) {
    bindEnvelope();
    Event& env = envelopeOf(rec_);
    if (env.Type.empty() && R::kKind != EventKind::kEnvelope) env.Type = KindInfo(R::kKind).Type;
  }
  EventHolder(const EventHolder& o) : EventValue(R::kKind, nullptr), rec_(o.rec_) {
    bindEnvelope();
  }

  void Write(util::json::Writer& w) const override { util::json::Write(w, rec_); }

 private:
  void bindEnvelope() { rebind(&envelopeOf(rec_)); }
  const void* record() const override { return &rec_; }
  int64_t cursor() const override {
    if constexpr (OwnCursor<R>)
      return rec_.EventCursor;
    else
      return envelopeOf(const_cast<R&>(rec_)).EventCursor;
  }
  std::unique_ptr<EventValue> clone() const override {
    return std::make_unique<EventHolder>(*this);
  }
  Event& mutableEnvelope() override { return envelopeOf(rec_); }
  void setCursor(int64_t c) override {
    if constexpr (OwnCursor<R>)
      rec_.EventCursor = c;
    else
      envelopeOf(rec_).EventCursor = c;
  }

  R rec_;
};

template <class R>
EventPtr makeEvent(R&& record) {
  Event& env = envelopeOf(record);
  if (env.Type.empty() && R::kKind != EventKind::kEnvelope) env.Type = KindInfo(R::kKind).Type;
  // Built non-const: ApplyEventCursor may stamp a value that nobody else holds in place.
  return std::make_shared<EventHolder<R>>(std::move(record));
}

// MakeEvent of the record that build returns, without moving it.
template <class R, class F>
EventPtr makeEventInPlace(F&& build) {
  return std::make_shared<EventHolder<R>>(std::in_place, std::forward<F>(build));
}

}  // namespace quarvel::protocol::detail

namespace quarvel::protocol {

template <class R>
EventPtr MakeEvent(R record) {
  return detail::makeEvent<R>(std::move(record));
}

}  // namespace quarvel::protocol
