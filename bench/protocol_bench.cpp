// The wire protocol's hot paths: encoding "log" events and a 120-row "session_history" event
// through the shared event value, and decoding "exec" client requests, next to Boost.JSON's DOM
// doing the same texts (parse and serialise) as a reference.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdio>

#include "bench_data.h"
#include "protocol/client_message.h"
#include "protocol/events.h"
#include "util/json.h"

namespace {

using namespace quarvel;

// Everything the cases need, loaded and checked once. Texts feed the decoding and DOM cases,
// events feed the encoding cases, and the byte counts turn iterations into rates.
struct Data {
  std::vector<std::string> logLines;
  // Holds only the lines that decoded, so it can be shorter than logLines and the two must not be
  // matched by index.
  std::vector<protocol::EventPtr> logEvents;
  // Counts the lines behind logEvents only; a line that fails to decode adds nothing.
  size_t logBytes = 0;
  std::string historyText;
  // Null when the file's text could not be decoded; cases that use it must test it first.
  protocol::EventPtr history;
  std::vector<std::string> execLines;
  // Covers each line of execLines, whether it round-trips or not.
  size_t execBytes = 0;
  size_t mismatches = 0;  // records, over all data sets, that do not round-trip
};

// Runs the whole load and check on the first call and returns the same object afterwards. A case
// must call it before its timing loop, or the load would be part of the measurement.
const Data& data() {
  static Data d = [] {
    Data d;
    size_t mismatches = 0;
    d.logLines = bench::ReadLines("events-log.jsonl");
    for (const auto& l : d.logLines) {
      auto r = util::json::Decode<protocol::LogEvent>(l);
      // Such a line counts once as a mismatch and is left out of both the events and the bytes,
      // which keeps those two in step.
      if (!r) {
        ++mismatches;
        continue;
      }
      d.logEvents.push_back(protocol::MakeEvent(std::move(*r)));
      if (d.logEvents.back()->Encode() != l) ++mismatches;
      d.logBytes += l.size();
    }
    if (mismatches)
      std::fprintf(stderr, "protocol_bench: %zu of %zu log events do not round-trip\n", mismatches,
                   d.logLines.size());

    // Newlines at the end of the file are not part of the record. Left in place, they would make
    // the byte comparison with the encoded event fail.
    d.historyText = bench::ReadData("history-120.json");
    while (!d.historyText.empty() && d.historyText.back() == '\n') d.historyText.pop_back();
    if (auto h = util::json::Decode<protocol::SessionHistoryEvent>(d.historyText)) {
      d.history = protocol::MakeEvent(std::move(*h));
      if (d.history->Encode() != d.historyText)
        std::fprintf(stderr, "protocol_bench: the session_history event does not round-trip\n");
    } else {
      std::fprintf(stderr, "protocol_bench: history-120.json: %s\n", h.error().Message().c_str());
    }

    d.execLines = bench::ReadLines("exec-requests.jsonl");
    size_t bad = 0;
    // A line is bad if it does not decode, decodes as another kind of request, or encodes to
    // different text. The branches exclude each other, so it is counted at most once.
    for (const auto& l : d.execLines) {
      auto r = protocol::DecodeClientMessage(l);
      if (!r || !r->Get<protocol::ExecRequestEvent>())
        ++bad;
      else if (util::json::Encode(*r->Get<protocol::ExecRequestEvent>()) != l)
        ++bad;
      d.execBytes += l.size();
    }
    if (bad)
      std::fprintf(stderr, "protocol_bench: %zu of %zu exec requests do not round-trip\n", bad,
                   d.execLines.size());
    // Joins the separate counts into one verdict: two bad log lines, one bad exec line and a
    // missing history give 2 + 1 + 1 = 4. A history that decoded but encodes differently is added
    // by the next line.
    d.mismatches = mismatches + bad + (d.history ? 0 : 1);
    if (d.history && d.history->Encode() != d.historyText) ++d.mismatches;
    return d;
  }();
  return d;
}

// Rates in MB (10^6 bytes of the data set's compact JSON) per second, as the Go baseline
// reports them. A data set that did not round-trip byte for byte fails every case.
bool gFailed = false;

// To be called after the timing loop, when iterations() is final. kIsRate divides the total by the
// elapsed time: 10 iterations over 5,000,000 bytes are 50 MB, shown as 25 per second if they took
// 2 s.
void rates(benchmark::State& state, size_t items, size_t bytes) {
  const auto it = static_cast<double>(state.iterations());
  state.counters["MB"] =
      benchmark::Counter(it * static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsRate);
  state.counters["items"] =
      benchmark::Counter(it * static_cast<double>(items), benchmark::Counter::kIsRate);
  // The count spans the three data sets, so one bad exec line also fails the log cases. The flag
  // carries the result to main, which turns it into the exit status.
  if (data().mismatches) {
    gFailed = true;
    state.SkipWithError("the data set does not round-trip byte for byte");
  }
}

// ---- "log" events ------------------------------------------------------------------------------

void BM_EncodeLogEvent(benchmark::State& state) {
  const auto& d = data();
  std::string out;
  for (auto _ : state) {
    for (const auto& ev : d.logEvents) {
      // The string is emptied but reused, so after the first events the loop measures encoding and
      // not the growth of a new buffer.
      out.clear();
      ev->EncodeTo(out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  rates(state, d.logEvents.size(), d.logBytes);
}
BENCHMARK(BM_EncodeLogEvent)->Unit(benchmark::kMillisecond);

void BM_StampAndEncodeLogEvent(benchmark::State& state) {
  const auto& d = data();
  std::string out;
  // Runs on across iterations, so each event is stamped with a number not used before in this run.
  int64_t cursor = 0;
  for (auto _ : state) {
    for (const auto& ev : d.logEvents) {
      auto stamped = protocol::ApplyEventCursor(ev, ++cursor);
      out.clear();
      stamped->EncodeTo(out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  // The bytes are those of the unstamped lines, the same as in BM_EncodeLogEvent, so the gap
  // between the two rates is the cost of the stamping and of the longer text.
  rates(state, d.logEvents.size(), d.logBytes);
}
BENCHMARK(BM_StampAndEncodeLogEvent)->Unit(benchmark::kMillisecond);

void BM_DomLogEvent(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state) {
    for (const auto& l : d.logLines) {
      // Both directions are timed together here, building the DOM and writing it out again.
      std::string s = boost::json::serialize(boost::json::parse(l));
      benchmark::DoNotOptimize(s.data());
    }
  }
  rates(state, d.logLines.size(), d.logBytes);
}
BENCHMARK(BM_DomLogEvent)->Unit(benchmark::kMillisecond);

// ---- "session_history" of 120 rows -------------------------------------------------------------

void BM_EncodeSessionHistory120(benchmark::State& state) {
  const auto& d = data();
  // Without a decoded history there is nothing to call EncodeTo on, so the case reports an error
  // and leaves before the loop.
  if (!d.history) {
    state.SkipWithError("history-120.json missing or unreadable");
    return;
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    d.history->EncodeTo(out);
    benchmark::DoNotOptimize(out.data());
  }
  rates(state, 1, d.historyText.size());
}
BENCHMARK(BM_EncodeSessionHistory120)->Unit(benchmark::kMicrosecond);

// Times the size calculation alone. The rate still uses the length of the full text, so it can be
// set beside the encoding case.
void BM_SizeSessionHistory120(benchmark::State& state) {
  const auto& d = data();
  if (!d.history) {
    state.SkipWithError("history-120.json missing or unreadable");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(d.history->EncodedSize());
  rates(state, 1, d.historyText.size());
}
BENCHMARK(BM_SizeSessionHistory120)->Unit(benchmark::kMicrosecond);

void BM_DomSessionHistory120(benchmark::State& state) {
  const auto& d = data();
  // Parsed ahead of the loop, so only writing the text is timed. That matches
  // BM_EncodeSessionHistory120, which also starts from a decoded value.
  boost::json::value v = boost::json::parse(d.historyText);
  for (auto _ : state) {
    std::string s = boost::json::serialize(v);
    benchmark::DoNotOptimize(s.data());
  }
  rates(state, 1, d.historyText.size());
}
BENCHMARK(BM_DomSessionHistory120)->Unit(benchmark::kMicrosecond);

// ---- "exec" requests ---------------------------------------------------------------------------

void BM_DecodeExecRequest(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state) {
    for (const auto& l : d.execLines) {
      // The result is destroyed at the end of each pass, so releasing the request is part of the
      // time, as it is for the DOM value in the next case.
      auto r = protocol::DecodeClientMessage(l);
      benchmark::DoNotOptimize(r);
    }
  }
  rates(state, d.execLines.size(), d.execBytes);
}
BENCHMARK(BM_DecodeExecRequest)->Unit(benchmark::kMillisecond);

void BM_DomParseExecRequest(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state) {
    for (const auto& l : d.execLines) {
      boost::json::value v = boost::json::parse(l);
      benchmark::DoNotOptimize(v);
    }
  }
  rates(state, d.execLines.size(), d.execBytes);
}
BENCHMARK(BM_DomParseExecRequest)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv; what is left is unknown and is refused by the next
  // line.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Looked at only after the run, because the flag is set by cases as they finish. With a filter
  // that selects no case it stays false.
  if (gFailed) {
    std::fprintf(stderr, "protocol_bench: a data set does not round-trip byte for byte\n");
    return 1;
  }
  return 0;
}
