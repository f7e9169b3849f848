// The JSON record layer against Boost.JSON's DOM on 10,000 timeline-shaped rows.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdio>

#include "bench_data.h"
#include "util/json.h"

namespace {

using namespace quarvel::util::json;

struct Attachment {
  std::string ID, Kind, Name, Path, MimeType, PreviewStatus, Source;
  int64_t Size = 0;
  static constexpr auto JsonFields() {
    return std::tuple{Field("id", &Attachment::ID, kOmitEmpty),
                      Field("kind", &Attachment::Kind, kOmitEmpty),
                      Field("name", &Attachment::Name, kOmitEmpty),
                      Field("mimeType", &Attachment::MimeType, kOmitEmpty),
                      Field("size", &Attachment::Size, kOmitEmpty),
                      Field("path", &Attachment::Path, kOmitEmpty),
                      Field("previewStatus", &Attachment::PreviewStatus, kOmitEmpty),
                      Field("source", &Attachment::Source, kOmitEmpty)};
  }
};

struct RowContext {
  std::string ID, Type, Message, Status, Trigger, Target, TargetPath, Tool, Command, Timestamp,
      Title, Stack, Code, RelatedStep, Path, Diff, Lang, Source, SkillName, ExecutionID, GroupID,
      GroupTitle, ReviewStatus;
  bool PendingReview = false;
  static constexpr auto JsonFields() {
    using C = RowContext;
    return std::tuple{Field("id", &C::ID, kOmitEmpty),
                      Field("type", &C::Type, kOmitEmpty),
                      Field("message", &C::Message, kOmitEmpty),
                      Field("status", &C::Status, kOmitEmpty),
                      Field("trigger", &C::Trigger, kOmitEmpty),
                      Field("target", &C::Target, kOmitEmpty),
                      Field("targetPath", &C::TargetPath, kOmitEmpty),
                      Field("tool", &C::Tool, kOmitEmpty),
                      Field("command", &C::Command, kOmitEmpty),
                      Field("timestamp", &C::Timestamp, kOmitEmpty),
                      Field("title", &C::Title, kOmitEmpty),
                      Field("stack", &C::Stack, kOmitEmpty),
                      Field("code", &C::Code, kOmitEmpty),
                      Field("relatedStep", &C::RelatedStep, kOmitEmpty),
                      Field("path", &C::Path, kOmitEmpty),
                      Field("diff", &C::Diff, kOmitEmpty),
                      Field("lang", &C::Lang, kOmitEmpty),
                      Field("pendingReview", &C::PendingReview, kOmitEmpty),
                      Field("source", &C::Source, kOmitEmpty),
                      Field("skillName", &C::SkillName, kOmitEmpty),
                      Field("executionId", &C::ExecutionID, kOmitEmpty),
                      Field("groupId", &C::GroupID, kOmitEmpty),
                      Field("groupTitle", &C::GroupTitle, kOmitEmpty),
                      Field("reviewStatus", &C::ReviewStatus, kOmitEmpty)};
  }
};

struct Row {
  std::string Kind, Message, Label, Timestamp, Stream, Text, ExecutionID, Phase;
  std::optional<int> ExitCode;
  std::optional<RowContext> Context;
  std::optional<std::vector<Attachment>> Attachments;
  static constexpr auto JsonFields() {
    return std::tuple{Field("kind", &Row::Kind),
                      Field("message", &Row::Message, kOmitEmpty),
                      Field("label", &Row::Label, kOmitEmpty),
                      Field("timestamp", &Row::Timestamp, kOmitEmpty),
                      Field("stream", &Row::Stream, kOmitEmpty),
                      Field("text", &Row::Text, kOmitEmpty),
                      Field("executionId", &Row::ExecutionID, kOmitEmpty),
                      Field("phase", &Row::Phase, kOmitEmpty),
                      Field("exitCode", &Row::ExitCode, kOmitEmpty),
                      Field("context", &Row::Context, kOmitEmpty),
                      Field("attachments", &Row::Attachments, kOmitEmpty)};
  }
};

struct Data {
  std::vector<std::string> lines;
  std::vector<Row> rows;
  std::string joined;  // one JSON array of all rows
  size_t bytes = 0;
};

const Data& data() {
  static Data d = [] {
    Data d;
    d.lines = quarvel::bench::ReadLines("timeline-10k.jsonl");
    d.joined = "[";
    for (const auto& l : d.lines) {
      auto r = Decode<Row>(l);
      if (r) d.rows.push_back(std::move(*r));
      if (d.joined.size() > 1) d.joined.push_back(',');
      d.joined += l;
      d.bytes += l.size();
    }
    d.joined.push_back(']');
    // The layer must reproduce the data byte for byte; say so loudly when it does not.
    size_t mismatches = 0;
    for (size_t i = 0; i < d.rows.size() && i < d.lines.size(); ++i) {
      if (Encode(d.rows[i]) != d.lines[i]) ++mismatches;
    }
    if (mismatches || d.rows.size() != d.lines.size())
      std::fprintf(stderr, "json_bench: %zu of %zu rows do not round-trip\n", mismatches,
                   d.lines.size());
    return d;
  }();
  return d;
}

// Builds the DOM the way a hand-written mapping would, then serialises it.
boost::json::value toDom(const Row& r) {
  boost::json::object o;
  o["kind"] = r.Kind;
  auto put = [&](boost::json::object& obj, const char* k, const std::string& v) {
    if (!v.empty()) obj[k] = v;
  };
  put(o, "message", r.Message);
  put(o, "label", r.Label);
  put(o, "timestamp", r.Timestamp);
  put(o, "text", r.Text);
  put(o, "executionId", r.ExecutionID);
  put(o, "phase", r.Phase);
  put(o, "stream", r.Stream);
  if (r.ExitCode) o["exitCode"] = *r.ExitCode;
  if (r.Attachments && !r.Attachments->empty()) {
    boost::json::array arr;
    for (const auto& a : *r.Attachments) {
      boost::json::object ao;
      put(ao, "id", a.ID);
      put(ao, "kind", a.Kind);
      put(ao, "name", a.Name);
      put(ao, "path", a.Path);
      put(ao, "mimeType", a.MimeType);
      if (a.Size) ao["size"] = a.Size;
      put(ao, "previewStatus", a.PreviewStatus);
      put(ao, "source", a.Source);
      arr.push_back(std::move(ao));
    }
    o["attachments"] = std::move(arr);
  }
  if (r.Context) {
    const auto& c = *r.Context;
    boost::json::object co;
    put(co, "id", c.ID);
    put(co, "type", c.Type);
    put(co, "message", c.Message);
    put(co, "timestamp", c.Timestamp);
    put(co, "title", c.Title);
    put(co, "source", c.Source);
    put(co, "executionId", c.ExecutionID);
    put(co, "command", c.Command);
    put(co, "status", c.Status);
    put(co, "target", c.Target);
    put(co, "targetPath", c.TargetPath);
    put(co, "tool", c.Tool);
    put(co, "path", c.Path);
    put(co, "diff", c.Diff);
    put(co, "groupId", c.GroupID);
    put(co, "reviewStatus", c.ReviewStatus);
    if (c.PendingReview) co["pendingReview"] = true;
    put(co, "lang", c.Lang);
    put(co, "trigger", c.Trigger);
    put(co, "stack", c.Stack);
    put(co, "code", c.Code);
    o["context"] = std::move(co);
  }
  return o;
}

void BM_EncodeRecords(benchmark::State& state) {
  const auto& d = data();
  size_t total = 0;
  std::string out;
  for (auto _ : state) {
    out.clear();
    Writer w(out);
    Write(w, d.rows);
    benchmark::DoNotOptimize(out.data());
    total += out.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(d.rows.size()),
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_EncodeRecords)->Unit(benchmark::kMillisecond);

void BM_EncodeCountOnly(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state) benchmark::DoNotOptimize(EncodedSize(d.rows));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.joined.size()));
}
BENCHMARK(BM_EncodeCountOnly)->Unit(benchmark::kMillisecond);

void BM_DomBuildAndSerialize(benchmark::State& state) {
  const auto& d = data();
  size_t total = 0;
  for (auto _ : state) {
    boost::json::array arr;
    arr.reserve(d.rows.size());
    for (const auto& r : d.rows) arr.push_back(toDom(r));
    std::string s = boost::json::serialize(arr);
    benchmark::DoNotOptimize(s.data());
    total += s.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_DomBuildAndSerialize)->Unit(benchmark::kMillisecond);

void BM_DecodeRecords(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state) {
    auto rows = Decode<std::vector<Row>>(d.joined);
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.joined.size()));
}
BENCHMARK(BM_DecodeRecords)->Unit(benchmark::kMillisecond);

void BM_BoostParseOnly(benchmark::State& state) {
  const auto& d = data();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(d.joined);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * d.joined.size()));
}
BENCHMARK(BM_BoostParseOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
