#include "util/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <boost/json.hpp>
#include <charconv>
#include <cstring>

#include "util/json_convert.h"
#include "util/text.h"

namespace quarvel::util::json {
namespace {

struct Meta {
  std::string Source;
  std::string Command;
  std::string Cwd;
  int64_t Size = 0;
  static constexpr auto JsonFields() {
    return std::tuple{
        Field("source", &Meta::Source, kOmitEmpty), Field("command", &Meta::Command, kOmitEmpty),
        Field("cwd", &Meta::Cwd, kOmitEmpty), Field("sourceSize", &Meta::Size, kOmitEmpty)};
  }
};

struct Envelope {
  std::string Type;
  Time Timestamp;
  std::string SessionID;
  Meta RunMeta;
  static constexpr auto JsonFields() {
    return std::tuple{Field("type", &Envelope::Type), Field("timestamp", &Envelope::Timestamp),
                      Field("sessionId", &Envelope::SessionID, kOmitEmpty),
                      Embed(&Envelope::RunMeta)};
  }
};

struct Usage {
  int64_t Total = 0;
  static constexpr auto JsonFields() {
    return std::tuple{Field("totalTokens", &Usage::Total, kOmitEmpty)};
  }
};

// An event whose own "command" hides the run context's key.
struct ErrorRecord {
  Envelope Base;
  std::string Msg;
  std::string Command;
  Usage Usage_;
  std::optional<int> ExitCode;
  std::optional<std::vector<std::string>> Items;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> ByStream;
  boost::json::value Extra;
  bool Done = false;
  uint64_t Big = 0;
  Time SeenAt;
  static constexpr auto JsonFields() {
    return std::tuple{Embed(&ErrorRecord::Base),
                      Field("msg", &ErrorRecord::Msg),
                      Field("command", &ErrorRecord::Command, kOmitEmpty),
                      Field("usage", &ErrorRecord::Usage_, kOmitEmpty),
                      Field("exitCode", &ErrorRecord::ExitCode, kOmitEmpty),
                      Field("items", &ErrorRecord::Items),
                      Field("tags", &ErrorRecord::Tags, kOmitEmpty),
                      Field("rawTerminalByStream", &ErrorRecord::ByStream, kOmitEmpty),
                      Field("meta", &ErrorRecord::Extra, kOmitEmpty),
                      Field("done", &ErrorRecord::Done),
                      Field("big", &ErrorRecord::Big, kOmitEmpty),
                      Field("seenAt", &ErrorRecord::SeenAt, kOmitEmpty | kTimeSeconds)};
  }
};

TEST(JsonEncode, RulesGolden) {
  struct Case {
    const char* name;
    std::function<void(ErrorRecord&)> setup;
    const char* want;
  };
  const Case cases[] = {
      {"empty record: nested record and times always written, absent list null",
       [](ErrorRecord&) {},
       R"({"type":"","timestamp":"0001-01-01T00:00:00Z","msg":"","usage":{},"items":null,"done":false,"seenAt":"0001-01-01T00:00:00Z"})"},
      {"flattened envelope and meta in field order; own key hides embedded key",
       [](ErrorRecord& r) {
         r.Base.Type = "error";
         r.Base.Timestamp = Time::Unix(1772352902, 500000000);
         r.Base.SessionID = "s1";
         r.Base.RunMeta.Source = "skill";
         r.Base.RunMeta.Command = "claude";  // hidden by the record's own command
         r.Base.RunMeta.Cwd = "/w";
         r.Msg = "boom";
         r.Command = "ls";
       },
       R"({"type":"error","timestamp":"2026-03-01T08:15:02.5Z","sessionId":"s1","source":"skill","cwd":"/w","msg":"boom","command":"ls","usage":{},"items":null,"done":false,"seenAt":"0001-01-01T00:00:00Z"})"},
      {"present optional zero, empty list, sorted map, any value, exact uint64",
       [](ErrorRecord& r) {
         r.ExitCode = 0;
         r.Items.emplace();
         r.Tags = {"a"};
         r.ByStream = {{"stdout", "o"}, {"stderr", "e"}, {"Z", "z"}};
         r.Extra = boost::json::parse(R"({"k":[1,2.5,null]})");
         r.Done = true;
         r.Big = 18446744073709551615ULL;
         r.SeenAt = Time::Unix(1772352902, 999999999);
       },
       R"({"type":"","timestamp":"0001-01-01T00:00:00Z","msg":"","usage":{},"exitCode":0,"items":[],"tags":["a"],"rawTerminalByStream":{"Z":"z","stderr":"e","stdout":"o"},"meta":{"k":[1,2.5,null]},"done":true,"big":18446744073709551615,"seenAt":"2026-03-01T08:15:02Z"})"},
      {"invalid UTF-8 becomes U+FFFD; control characters escaped; CJK kept",
       [](ErrorRecord& r) { r.Msg = std::string("a\xff\"\\\n\x01\xe4\xbd\xa0\xe5", 10); },
       "{\"type\":\"\",\"timestamp\":\"0001-01-01T00:00:00Z\",\"msg\":"
       "\"a\xEF\xBF\xBD\\\"\\\\\\n\\u0001\xe4\xbd\xa0\xEF\xBF\xBD\",\"usage\":{},\"items\":null,"
       "\"done\":false,\"seenAt\":\"0001-01-01T00:00:00Z\"}"},
  };
  for (const auto& c : cases) {
    ErrorRecord r;
    c.setup(r);
    std::string got = Encode(r);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(EncodedSize(r), got.size()) << c.name;
    // What we write must be valid JSON.
    EXPECT_TRUE(Parse(got).has_value()) << c.name;
  }
}

TEST(JsonEncode, TimeZonesAndFractions) {
  struct Case {
    Time t;
    const char* nano;
    const char* sec;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {Time::Unix(0, 1), "1970-01-01T00:00:00.000000001Z", "1970-01-01T00:00:00Z"},
      {Time::Unix(1772352902, 120000000, 8 * 3600), "2026-03-01T16:15:02.12+08:00",
       "2026-03-01T16:15:02+08:00"},
      {Time::Unix(1772352902, 0, -(5 * 3600 + 30 * 60)), "2026-03-01T02:45:02-05:30",
       "2026-03-01T02:45:02-05:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.nano);
    EXPECT_EQ(c.t.FormatRFC3339(), c.sec);
    auto back = Time::ParseRFC3339(c.nano);
    ASSERT_TRUE(back.has_value()) << c.nano;
    EXPECT_EQ(*back, c.t) << c.nano;
  }
  EXPECT_FALSE(Time::ParseRFC3339("2026-02-30T00:00:00Z").has_value());
  EXPECT_FALSE(Time::ParseRFC3339("2026-03-01 00:00:00Z").has_value());
  EXPECT_FALSE(Time::ParseRFC3339("2026-03-01T00:00:00").has_value());
}

TEST(JsonDecode, GoSemantics) {
  ErrorRecord r;
  r.Msg = "kept";
  r.Items.emplace(std::vector<std::string>{"x"});
  r.Done = true;
  auto st = DecodeInto(
      R"({"TYPE":"error","Msg":null,"unknown":{"deep":[1]},"items":null,"command":"ls","cwd":"/w","done":false,"exitCode":3,"usage":{"totaltokens":7},"rawTerminalByStream":{"a":"b"},"meta":[true],"seenAt":"2026-03-01T08:15:02.5Z"})",
      r);
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(r.Base.Type, "error");        // case-insensitive match
  EXPECT_EQ(r.Msg, "kept");               // null leaves a plain field
  EXPECT_FALSE(r.Items.has_value());      // null resets an optional list
  EXPECT_EQ(r.Command, "ls");             // own field filled
  EXPECT_EQ(r.Base.RunMeta.Command, "");  // hidden embedded field untouched
  EXPECT_EQ(r.Base.RunMeta.Cwd, "/w");    // flattened embedded key
  EXPECT_FALSE(r.Done);
  ASSERT_TRUE(r.ExitCode.has_value());
  EXPECT_EQ(*r.ExitCode, 3);
  EXPECT_EQ(r.Usage_.Total, 7);
  EXPECT_EQ(r.ByStream.at("a"), "b");
  EXPECT_TRUE(r.Extra.is_array());
  EXPECT_EQ(r.SeenAt, Time::Unix(1772352902, 500000000));
}

TEST(JsonDecode, ExactKeyBeatsFoldedKey) {
  struct Two {
    std::string Lower;
    std::string Upper;
    static constexpr auto JsonFields() {
      return std::tuple{Field("name", &Two::Lower), Field("Name", &Two::Upper)};
    }
  };
  auto r = Decode<Two>(R"({"Name":"U","name":"L"})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Lower, "L");
  EXPECT_EQ(r->Upper, "U");
}

TEST(JsonDecode, ErrorsNameTheKey) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"msg":5})", "json: cannot unmarshal number into field \"msg\" of type string"},
      {R"({"exitCode":1.5})",
       "json: cannot unmarshal number 1.5 into field \"exitCode\" of type int32"},
      {R"({"exitCode":"1"})",
       "json: cannot unmarshal string into field \"exitCode\" of type int32"},
      {R"({"exitCode":4294967296})",
       "json: cannot unmarshal number 4294967296 into field \"exitCode\" of type int32"},
      {R"({"big":-1})", "json: cannot unmarshal number -1 into field \"big\" of type uint64"},
      {R"({"done":"true"})", "json: cannot unmarshal string into field \"done\" of type bool"},
      {R"({"usage":{"totalTokens":true}})",
       "json: cannot unmarshal bool into field \"usage.totalTokens\" of type int64"},
      {R"({"items":["a",3]})",
       "json: cannot unmarshal number into field \"items[1]\" of type string"},
      {R"({"items":{}})", "json: cannot unmarshal object into field \"items\" of type array"},
      {R"([1])", "json: cannot unmarshal array into value of type object"},
      {R"({"seenAt":"yesterday"})",
       "json: field \"seenAt\": parsing time \"yesterday\" as RFC 3339: invalid format"},
  };
  for (const auto& c : cases) {
    auto r = Decode<ErrorRecord>(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().Message(), c.want) << c.json;
  }
}

TEST(JsonDecode, SyntaxDepthAndUTF8) {
  EXPECT_FALSE(Decode<ErrorRecord>("{\"msg\":").has_value());
  EXPECT_FALSE(Decode<ErrorRecord>("{} x").has_value());  // trailing text refused
  // Far deeper than Boost's default limit of 32.
  std::string deep = "{\"meta\":" + std::string(2000, '[') + std::string(2000, ']') + "}";
  auto r = Decode<ErrorRecord>(deep);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Invalid UTF-8 inside strings is accepted and replaced.
  auto bad = Decode<ErrorRecord>(std::string("{\"msg\":\"a\xff\"}"));
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->Msg, "a\xEF\xBF\xBD");
}

struct Priced {
  double Cost = 0;
  std::map<std::string, std::string> Tags;
  static constexpr auto JsonFields() {
    return std::tuple{Field("cost", &Priced::Cost), Field("tags", &Priced::Tags, kOmitEmpty)};
  }
};

// A number reads as the double nearest to its text, so the shortest text the writer puts out
// reads back as the same number and does not drift on each write and read.
TEST(JsonDecode, NumbersReadAsTheNearestDouble) {
  const char* const texts[] = {"3.333333333333334e+31",
                               "5.409760742964738e+124",
                               "-2.128409656321987e-239",
                               "1.3927926388013963e-143",
                               "1.7161392603081718e+277",
                               "0.1",
                               "1e-320",
                               "123456789012345678901234567890",
                               "2.5e3"};
  for (const char* text : texts) {
    double want = 0;
    std::from_chars(text, text + std::strlen(text), want);
    auto r = Decode<Priced>(std::string("{\"cost\":") + text + "}");
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(std::bit_cast<uint64_t>(r->Cost), std::bit_cast<uint64_t>(want)) << text;
    auto again = Decode<Priced>(Encode(*r));
    ASSERT_TRUE(again.has_value()) << text;
    EXPECT_EQ(std::bit_cast<uint64_t>(again->Cost), std::bit_cast<uint64_t>(want)) << text;
    for (auto v : {Parse(text), Parse(std::string("[") + text + "]")}) {
      ASSERT_TRUE(v.has_value()) << text;
      const boost::json::value& x = v->is_array() ? v->as_array()[0] : *v;
      if (x.is_double()) {
        EXPECT_EQ(std::bit_cast<uint64_t>(x.get_double()), std::bit_cast<uint64_t>(want)) << text;
      }
    }
  }
}

// Negative zero is written as 0, the value the decoder reads back from "-0" (the integer 0), so
// the first encoding of a number that reads as -0 is already the one every later round gives.
TEST(JsonEncode, NegativeZeroIsWrittenAsZero) {
  for (const char* text : {"-0E499", "-0e-1", "[-0.0,{\"a\":-0.00}]"}) {
    auto v = Decode<boost::json::value>(text);
    ASSERT_TRUE(v.has_value()) << text;
    const std::string once = Encode(*v);
    EXPECT_EQ(once.find("-0"), std::string::npos) << once;
    auto again = Decode<boost::json::value>(once);
    ASSERT_TRUE(again.has_value()) << once;
    EXPECT_EQ(Encode(*again), once) << text;
  }
  EXPECT_EQ(Encode(Priced{-0.0, {}}), R"({"cost":0})");
}

struct Keyed {
  std::map<std::string, std::string> Tags;
  std::map<std::string, Usage> ByName;
  boost::json::value Any;
  static constexpr auto JsonFields() {
    return std::tuple{Field("tags", &Keyed::Tags, kOmitEmpty),
                      Field("byName", &Keyed::ByName, kOmitEmpty),
                      Field("any", &Keyed::Any, kOmitEmpty)};
  }
};

// Invalid UTF-8 in an object's key becomes U+FFFD as in a string value, so the key written out
// reads back as the same key. Keys that become the same text are one key: the later value wins
// whole (null too), as for any duplicate key, and the record written out reads back as itself.
TEST(JsonDecode, InvalidUTF8InKeys) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  // A key longer than the parser's buffer arrives in parts.
  const std::string longKey = [] {
    std::string k;
    for (int i = 0; i < 3000; ++i) k += "\\u0041";
    return k;
  }();
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{\"tags\":{\"a\xff\":\"b\xfe\",\"ok\":\"v\"}}",
       "{\"tags\":{\"a" + kFFFD + "\":\"b" + kFFFD + "\",\"ok\":\"v\"}}"},
      {"{\"tags\":{\"s\xff\":\"one\",\"s\xfe\":\"two\"}}",
       "{\"tags\":{\"s" + kFFFD + "\":\"two\"}}"},
      {"{\"tags\":{\"s\xff\":\"one\",\"s\xfe\":null}}", "{\"tags\":{\"s" + kFFFD + "\":\"\"}}"},
      {"{\"byName\":{\"u\xff\":{\"totalTokens\":1},\"u\xfe\":{}}}",
       "{\"byName\":{\"u" + kFFFD + "\":{}}}"},
      {"{\"any\":{\"session\xff\":1,\"session\xfe\":2}}", "{\"any\":{\"session" + kFFFD + "\":2}}"},
      {"{\"any\":[{\"k\xff\":1,\"j\":3,\"k\xfe\":2}]}",
       "{\"any\":[{\"k" + kFFFD + "\":2,\"j\":3}]}"},
      {"{\"any\":{\"" + longKey + "\xff\":1,\"" + std::string(3000, 'A') + "\xfe\":2}}",
       "{\"any\":{\"" + std::string(3000, 'A') + kFFFD + "\":2}}"},
  };
  for (const auto& c : cases) {
    auto r = Decode<Keyed>(c.text);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(Encode(*r), c.want) << c.text;
    auto back = Decode<Keyed>(Encode(*r));
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(Encode(*back), c.want) << c.text;
  }
  auto v = Parse("{\"a\xff\":1,\"a\xfe\":2}");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, (boost::json::object{{"a" + kFFFD, 2}}));
}

TEST(JsonDecode, FirstValueOnly) {
  ErrorRecord r;
  ASSERT_TRUE(DecodeFirstInto(R"({"msg":"one"} {"msg":"two"} trailing)", r).has_value());
  EXPECT_EQ(r.Msg, "one");
  size_t used = 0;
  auto v = ParseFirst("[1,2] tail", &used);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(used, 6u);
}

// A text field that holds another record's JSON, decoded while the outer text's value is still
// being read.
struct Nested {
  ErrorRecord Inner;
};

}  // namespace

template <>
struct Traits<Nested> {
  static void Write(Writer& w, const Nested& v, unsigned) { w.String(Encode(v.Inner)); }
  static bool Empty(const Nested&) { return false; }
  static bool Read(const boost::json::value& v, Nested& out, unsigned, DecodeCtx& ctx) {
    if (!v.is_string()) return ctx.Fail(v, "string");
    const auto& s = v.get_string();
    return DecodeInto(std::string_view(s.data(), s.size()), out.Inner).has_value();
  }
  static void ReadNull(Nested&) {}
};

namespace {

struct Outer {
  std::string Before;
  Nested Mid;
  std::string After;
  std::vector<std::string> Rest;
  static constexpr auto JsonFields() {
    return std::tuple{Field("before", &Outer::Before), Field("mid", &Outer::Mid),
                      Field("after", &Outer::After), Field("rest", &Outer::Rest)};
  }
};

// Decodes on one thread share memory kept from one decode to the next; none of them may see
// another's values.
TEST(JsonDecode, DecodesInARowAndInsideEachOther) {
  const std::string longText(100, 'x');
  Outer o;
  o.Before = "before " + longText;
  o.Mid.Inner.Msg = "inner " + longText;
  o.Mid.Inner.Tags.assign(50, "tag " + longText);
  o.After = "after " + longText;
  o.Rest = {"r1 " + longText, "r2 " + longText};
  const std::string text = Encode(o);
  auto back = Decode<Outer>(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(Encode(*back), text);

  // A failed parse leaves nothing behind for the next one.
  EXPECT_FALSE(Decode<ErrorRecord>(R"({"msg":"cut)").has_value());
  auto small = Decode<ErrorRecord>(R"({"msg":"whole"})");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->Msg, "whole");

  // Values far larger than the memory kept between decodes, then small ones again.
  Outer big;
  big.Rest.assign(60000, "item " + longText);
  const std::string bigText = Encode(big);
  for (int round = 0; round < 2; ++round) {
    auto b = Decode<Outer>(bigText);
    ASSERT_TRUE(b.has_value()) << b.error().Message();
    EXPECT_EQ(Encode(*b), bigText);
    auto again = Decode<Outer>(text);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(Encode(*again), text);
  }
}

TEST(JsonRoundTrip, EncodeDecodeEncode) {
  ErrorRecord r;
  r.Base.Type = "error";
  r.Base.Timestamp = Time::Unix(1, 5);
  r.Msg = "中文 text";
  r.Items = std::vector<std::string>{"a", "b"};
  r.ByStream = {{"stdout", "x"}};
  r.Big = 1ULL << 63;
  std::string once = Encode(r);
  auto back = Decode<ErrorRecord>(once);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(Encode(*back), once);
}

}  // namespace
}  // namespace quarvel::util::json

namespace quarvel::util::json {
namespace {

// The writer's eight-byte fast path must never skip a byte that needs escaping.
TEST(JsonEncode, EscapesAtEveryOffset) {
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""},          {"\\", "\\\\"},   {"\n", "\\n"},
      {"\x1f", "\\u001f"},     {"\x7f", "\x7f"}, {"\xe4\xbd\xa0", "\xe4\xbd\xa0"},
      {"\xff", "\xEF\xBF\xBD"}};
  for (const auto& [raw, escaped] : specials) {
    for (size_t pos = 0; pos < 20; ++pos) {
      std::string in(20, 'a');
      in.insert(pos, raw);
      std::string want = "\"" + std::string(pos, 'a') + escaped + std::string(20 - pos, 'a') + "\"";
      std::string got;
      Writer w(got);
      w.String(in);
      EXPECT_EQ(got, want) << pos;
      Writer counter;
      counter.String(in);
      EXPECT_EQ(counter.Count(), want.size()) << pos;
    }
  }
}

// A writer that hands its text on in pieces writes the same bytes as one that keeps it all, and
// never holds much more than a piece, however long one string is.
TEST(JsonEncode, FlushingWriterWritesTheSameBytesInBoundedPieces) {
  ErrorRecord r;
  r.Base.Type = "log";
  r.Msg = std::string(10000, 'x') + "\n\"\xff" + std::string(3000, 'y');
  r.Tags = {"a", "b\tc"};
  r.ByStream = {{"stdout", std::string(5000, 'z')}, {"stderr", "e"}};
  const std::string whole = Encode(r);
  for (size_t flushAt : {1u, 7u, 64u, 4096u, 1u << 20}) {
    std::string buf, written;
    size_t largest = 0;
    Writer w(buf, flushAt, [&](std::string_view piece) {
      largest = std::max(largest, piece.size());
      written.append(piece);
    });
    Write(w, r);
    EXPECT_EQ(w.Count(), whole.size()) << flushAt;
    w.Flush();
    EXPECT_EQ(written, whole) << flushAt;
    EXPECT_TRUE(buf.empty()) << flushAt;
    // A piece ends at the bound, or one key, escape or number past it.
    EXPECT_LE(largest, std::max<size_t>(flushAt, 1) + 32) << flushAt;
  }
}

}  // namespace
}  // namespace quarvel::util::json

namespace quarvel::util::json {
namespace {

// A lone UTF-16 surrogate escape (a text cut inside an emoji) decodes as U+FFFD, as Go reads it;
// pairs, other escapes and an escaped backslash before "u" stay as they are.
TEST(JsonDecode, LoneSurrogateEscapes) {
  const std::string kFFFD = "\xEF\xBF\xBD";
  const std::string kGrin = "\xF0\x9F\x98\x80";
  const std::pair<std::string, std::string> cases[] = {
      {R"("\ud83d")", kFFFD},
      {R"("a\ud83db")", "a" + kFFFD + "b"},
      {R"("\uD83D")", kFFFD},
      {R"("\udc00x")", kFFFD + "x"},
      {R"("\ud83d\ude00")", kGrin},
      {R"("\ud83d\ud83d\ude00")", kFFFD + kGrin},
      {R"("\ud83d\u0041\n")", kFFFD + "A\n"},
      {R"("\\ud83d \ud83d")", "\\ud83d " + kFFFD},
      {"\"\xff\\ud83d\"", kFFFD + kFFFD},  // invalid UTF-8 as well
  };
  for (const auto& [text, want] : cases) {
    auto s = Decode<std::string>(text);
    ASSERT_TRUE(s.has_value()) << text << ": " << s.error().Message();
    EXPECT_EQ(*s, want) << text;
    auto v = Parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(ToValidUTF8(std::string(v->as_string())), want) << text;  // Parse keeps bad bytes
  }
  // In keys too, inside records, and for the first value of a longer text.
  ErrorRecord r;
  ASSERT_TRUE(DecodeInto(R"({"msg":"\ud83d","\udc00":1})", r).has_value());
  EXPECT_EQ(r.Msg, kFFFD);
  size_t used = 0;
  auto first = ParseFirst(R"(["\ud83d"] rest)", &used);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(used, 11u);  // the value and the blank after it
  // Other faults of the text are still reported.
  EXPECT_FALSE(Decode<std::string>(R"("\ud83d)").has_value());
  EXPECT_FALSE(Decode<std::string>(R"("\ud83d\u12")").has_value());
}

// kOmitEmpty leaves out an absent optional list or map and a present empty one alike; without
// the flag a present empty list is [] and an absent one null.
TEST(JsonEncode, OmitEmptyOptionalLists) {
  struct Rec {
    std::optional<std::vector<std::string>> Omitted;
    std::optional<std::map<std::string, int>> OmittedMap;
    std::optional<std::vector<std::string>> Kept;
    static constexpr auto JsonFields() {
      return std::tuple{Field("omitted", &Rec::Omitted, kOmitEmpty),
                        Field("omittedMap", &Rec::OmittedMap, kOmitEmpty),
                        Field("kept", &Rec::Kept)};
    }
  };
  struct Case {
    Rec rec;
    const char* want;
  } cases[] = {
      {{}, R"({"kept":null})"},
      {{std::vector<std::string>{}, std::map<std::string, int>{}, std::vector<std::string>{}},
       R"({"kept":[]})"},
      {{std::vector<std::string>{"a"}, std::map<std::string, int>{{"k", 1}}, std::nullopt},
       R"({"omitted":["a"],"omittedMap":{"k":1},"kept":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.rec), c.want);
    EXPECT_EQ(EncodedSize(c.rec), std::string_view(c.want).size());
  }
}

}  // namespace
}  // namespace quarvel::util::json

namespace quarvel::util::json {
namespace {

// ---- Conversion between records of the same keys

namespace convert {

struct StoredItem {
  std::string ID;
  int64_t Count = 0;
  static constexpr auto JsonFields() {
    return std::tuple{Field("itemId", &StoredItem::ID), Field("count", &StoredItem::Count)};
  }
};
struct StoredRecord {
  std::string Name;
  Time At;
  std::optional<StoredItem> First;
  std::vector<StoredItem> Items;
  std::string Cwd;
  std::string Private;
  static constexpr auto JsonFields() {
    return std::tuple{
        Field("name", &StoredRecord::Name),   Field("at", &StoredRecord::At),
        Field("first", &StoredRecord::First), Field("items", &StoredRecord::Items),
        Field("cwd", &StoredRecord::Cwd),     Field("private", &StoredRecord::Private)};
  }
};
struct WireItem {
  std::string ID;
  int64_t Count = 0;
  static constexpr auto JsonFields() {
    return std::tuple{Field("id", &WireItem::ID), Field("count", &WireItem::Count)};
  }
};
struct WireMeta {
  std::string Cwd;
  static constexpr auto JsonFields() { return std::tuple{Field("cwd", &WireMeta::Cwd)}; }
};
struct WireRecord {
  WireMeta Meta;
  std::string Name;
  std::string At;
  std::optional<WireItem> First;
  std::vector<WireItem> Items;
  std::string Extra = "kept";
  static constexpr auto JsonFields() {
    return std::tuple{Embed(&WireRecord::Meta),           Field("name", &WireRecord::Name),
                      Field("at", &WireRecord::At),       Field("first", &WireRecord::First),
                      Field("items", &WireRecord::Items), Field("extra", &WireRecord::Extra)};
  }
};

}  // namespace convert

// Fields meet by key, through optionals, lists and embedded records; what does not convert or
// has no twin keeps the target's value.
TEST(JsonConvert, CopiesFieldsOfEqualKeys) {
  convert::StoredRecord in;
  in.Name = "n";
  in.At = Time::Unix(100);
  in.First = convert::StoredItem{"a", 1};
  in.Items = {{"b", 2}, {"c", 3}};
  in.Cwd = "/work";
  in.Private = "secret";
  auto out = Convert<convert::WireRecord>(in);
  EXPECT_EQ(out.Name, "n");
  EXPECT_EQ(out.At, "");
  ASSERT_TRUE(out.First);
  EXPECT_EQ(out.First->Count, 1);
  EXPECT_EQ(out.First->ID, "");  // "itemId" is not "id"
  ASSERT_EQ(out.Items.size(), 2u);
  EXPECT_EQ(out.Items[1].Count, 3);
  EXPECT_EQ(out.Meta.Cwd, "/work");
  EXPECT_EQ(out.Extra, "kept");
  EXPECT_EQ(Encode(out), R"({"cwd":"/work","name":"n","at":"","first":{"id":"","count":1},)"
                         R"("items":[{"id":"","count":2},{"id":"","count":3}],"extra":"kept"})");

  in.First.reset();
  in.Items.clear();
  out.First = convert::WireItem{"x", 9};
  CopyFields(in, out);
  EXPECT_FALSE(out.First);
  EXPECT_TRUE(out.Items.empty());
}

}  // namespace
}  // namespace quarvel::util::json
