/*
 * Compares the results of the path, target, date and answer functions with exact strings, error
 * messages included. Each test builds its own inputs, so the tests can run in any order. Inside
 * TargetAndQuery the order does matter, because one request is parsed into repeatedly and later
 * checks rely on what an earlier call left there.
 */
#include "transport/http_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transport/http_request.h"
#include "transport/response_recorder.h"
#include "util/time.h"

namespace quarvel::transport {
namespace {

TEST(HttpPaths, CleanAndEscape) {
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"", "/"},         {"/", "/"},           {"a", "/a"},
      {"/a//b", "/a/b"}, {"/a/./b/", "/a/b/"}, {"/a/../../b", "/b"},
      {"/..", "/"},      {"/a/b/..", "/a"},    {"/ws/", "/ws/"},
      {"//ws", "/ws"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanRequestPath(in), want) << in;
  // Without a leading slash there is no root to stop at, so the second ".." is kept.
  EXPECT_EQ(CleanPath("a/../../b"), "../b");
  EXPECT_EQ(EscapePath("/a b/c?d#e%"), "/a%20b/c%3Fd%23e%25");
}

TEST(HttpRequests, TargetAndQuery) {
  HttpRequest r;
  ASSERT_TRUE(ParseRequestTarget("/a%20b?token=x+y%21&token=second&e=%zz&path=%2Ftmp", r));
  EXPECT_EQ(r.path, "/a b");
  EXPECT_EQ(r.QueryGet("token"), "x y!");  // the first value wins
  EXPECT_EQ(r.QueryGet("path"), "/tmp");
  EXPECT_EQ(r.QueryGet("e"), "");  // a bad escape drops the pair
  EXPECT_EQ(r.QueryGet("missing"), "");
  ASSERT_TRUE(ParseRequestTarget("http://host:1/x?y=1", r));
  EXPECT_EQ(r.path, "/x");
  EXPECT_EQ(r.QueryGet("y"), "1");
  // A bad target is an error naming what is wrong, and the request keeps what it had.
  for (auto [target, message] : {std::pair{"/bad%2", R"(invalid URL escape "%2")"},
                                 {"/bad%zz/x", R"(invalid URL escape "%zz")"},
                                 {"nonsense", R"(invalid request target "nonsense")"},
                                 {"", R"(invalid request target "")"}}) {
    auto st = ParseRequestTarget(target, r);
    ASSERT_FALSE(st) << target;
    EXPECT_EQ(st.error().Message(), message);
    EXPECT_EQ(r.path, "/x") << target;
  }
  // The fallback "?" makes an unexpected failure show up as a plain mismatch.
  EXPECT_EQ(Unescape("a+b%20c", true).value_or("?"), "a b c");
  EXPECT_EQ(Unescape("a+b", false).value_or("?"), "a+b");
  ASSERT_TRUE(ParseRequestTarget("/?a;b=1&c=2", r));
  EXPECT_EQ(r.QueryGet("c"), "2");
}

TEST(HttpDates, FormatAndParse) {
  util::Time t = util::Time::Unix(1700000000);
  EXPECT_EQ(FormatHTTPDate(t), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(FormatHTTPDate(util::Time::Unix(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  // All three layouts name the same instant, so they must give the same seconds.
  for (std::string_view text : {"Tue, 14 Nov 2023 22:13:20 GMT", "Tuesday, 14-Nov-23 22:13:20 GMT",
                                "Tue Nov 14 22:13:20 2023"}) {
    auto got = ParseHTTPDate(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->UnixSeconds(), 1700000000) << text;
  }
  // This text fits the first layout field by field and is refused only by the day limit of the
  // month.
  auto feb31 = ParseHTTPDate("Tue, 31 Feb 2023 22:13:20 GMT");
  ASSERT_FALSE(feb31);
  EXPECT_EQ(feb31.error().Message(), R"(invalid HTTP date "Tue, 31 Feb 2023 22:13:20 GMT")");
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
}

TEST(HttpAnswers, ErrorAndContentSniffing) {
  ResponseRecorder w;
  // A length set earlier for another body must not survive: the error body is 13 bytes with its
  // newline, not 99.
  w.Header().Set("Content-Length", "99");
  HttpError(w, "unauthorized", 401);
  EXPECT_EQ(w.code, 401);
  EXPECT_EQ(w.body, "unauthorized\n");
  EXPECT_FALSE(w.sent.Has("Content-Length"));
  EXPECT_EQ(w.sent.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(DetectContentType("ok"), "text/plain; charset=utf-8");
  EXPECT_EQ(DetectContentType("  <!doctype html><p>"), "text/html; charset=utf-8");
  // The length 2 keeps the leading NUL. Without it the view would be empty, and empty data counts
  // as plain text.
  EXPECT_EQ(DetectContentType(std::string_view("\x00\x01", 2)), "application/octet-stream");
}

}  // namespace
}  // namespace quarvel::transport
