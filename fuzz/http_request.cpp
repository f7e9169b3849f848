// An HTTP request head as our routes see it: Beast's request parser with the server's header
// limit, then the target split into its decoded path and raw query, the query parameters the
// routes read, and the date headers of conditional requests. A target that fails leaves the
// request as it was; a path that parses, escaped again with the same query, parses to the same
// path and query; the router's clean path is rooted and cleans to itself; a date that parses
// prints back to the same second.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "fuzz_check.h"
#include "transport/http_request.h"
#include "transport/http_text.h"

namespace {

using namespace quarvel;
namespace http = boost::beast::http;

constexpr size_t kMaxHeaderBytes = (1u << 20) + 4096;

void checkTarget(std::string_view target) {
  transport::HttpRequest req;
  req.path = "unchanged";
  req.rawQuery = "unchanged";
  auto st = transport::ParseRequestTarget(target, req);
  if (!st) {
    FUZZ_CHECK(req.path == "unchanged" && req.rawQuery == "unchanged");
    FUZZ_CHECK(!st.error().Message().empty());
    return;
  }
  for (auto key : {"token", "path", "sessionId", "id"}) (void)req.QueryGet(key);
  if (!req.path.empty() && req.path[0] == '/') {
    std::string again = transport::EscapePath(req.path);
    if (!req.rawQuery.empty() || target.find('?') != std::string_view::npos) again += "?" + req.rawQuery;
    transport::HttpRequest back;
    auto st2 = transport::ParseRequestTarget(again, back);
    if (!st2) quarvel::fuzz::Broken(__FILE__, __LINE__, "escaped path parses", again, st2.error().Message());
    FUZZ_CHECK_EQ(back.path, req.path);
    FUZZ_CHECK_EQ(back.rawQuery, req.rawQuery);
  }
  if (req.path != "*") {
    std::string clean = transport::CleanRequestPath(req.path);
    FUZZ_CHECK(!clean.empty() && clean[0] == '/');
    FUZZ_CHECK_EQ(transport::CleanRequestPath(clean), clean);
    FUZZ_CHECK(clean.find("/../") == std::string::npos);
  }
}

void checkDate(std::string_view text) {
  auto t = transport::ParseHTTPDate(text);
  if (!t) return;
  std::string printed = transport::FormatHTTPDate(*t);
  auto back = transport::ParseHTTPDate(printed);
  if (!back) quarvel::fuzz::Broken(__FILE__, __LINE__, "printed date parses", printed, back.error().Message());
  FUZZ_CHECK(back->UnixSeconds() == t->UnixSeconds());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quarvel::fuzz::Text(data, size);
  checkTarget(text);  // a bare target too, so the corpus of targets reaches it directly
  checkDate(text);

  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  parser.body_limit(1 << 20);
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(text.data(), text.size()), ec);
  if (!parser.is_header_done()) return 0;
  const auto& msg = parser.get();
  checkTarget(std::string_view(msg.target().data(), msg.target().size()));
  for (const auto& field : msg) {
    auto name = field.name_string();
    if (boost::beast::iequals(name, "If-Modified-Since") || boost::beast::iequals(name, "If-Unmodified-Since") ||
        boost::beast::iequals(name, "If-Range"))
      checkDate(std::string_view(field.value().data(), field.value().size()));
  }
  return 0;
}
