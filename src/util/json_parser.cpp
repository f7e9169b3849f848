/*
 * Feeds JSON text through Boost.JSON's basic_parser into a value stack, reading doubles again from
 * their own digits and mending keys that are not valid UTF-8. Text goes in through write or
 * write_some, the handler pushes what it meets, and release hands out the finished value; reset
 * prepares for another text.
 */
#include "util/json_parser.h"

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <system_error>

#include "util/text.h"

namespace quarvel::util::json {

namespace bj = boost::json;

double ReadNumberText(std::string_view text, double fallback) {
  // from_chars takes no leading '+' (JSON has none) and reads the '-' itself.
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Both a partial match and a value out of range end here: 1e400 yields the fallback, the
  // parser's own double.
  if (ec != std::errc() || ptr != text.data() + text.size()) return fallback;
  return v;
}

namespace detail {

bool PreciseHandler::on_double(double d, bj::string_view s, bj::error_code&) {
  // Empty means the number came in one piece; otherwise s is just its tail.
  if (number.empty()) {
    st.push_double(ReadNumberText(std::string_view(s.data(), s.size()), d));
  } else {
    number.append(s.data(), s.size());
    st.push_double(ReadNumberText(number, d));
    number.clear();
  }
  return true;
}

bool PreciseHandler::on_key(bj::string_view s, std::size_t, bj::error_code&) {
  std::string_view whole(s.data(), s.size());
  if (!key.empty()) {
    key.append(whole);
    whole = key;
  }
  // Keys need no check when the parser itself refuses invalid UTF-8.
  if (!mendKeys || IsValidUTF8(whole)) {
    st.push_key(bj::string_view(whole.data(), whole.size()));
  } else {
    std::string mended = ToValidUTF8(whole);
    st.push_key(bj::string_view(mended.data(), mended.size()));
  }
  // A leftover here would be taken for the start of the next key.
  key.clear();
  return true;
}

}  // namespace detail

Parser::Parser(bj::storage_ptr sp, const bj::parse_options& opt, unsigned char* buffer,
               std::size_t size)
    : p_(opt, std::move(sp), buffer, size) {
  p_.handler().mendKeys = opt.allow_invalid_utf8;
  reset();
}

Parser::Parser(bj::storage_ptr sp, const bj::parse_options& opt)
    : p_(opt, std::move(sp), nullptr, 0) {
  p_.handler().mendKeys = opt.allow_invalid_utf8;
  reset();
}

Parser::~Parser() = default;

void Parser::reset(bj::storage_ptr sp) noexcept {
  p_.reset();
  p_.handler().number.clear();
  p_.handler().key.clear();
  p_.handler().st.reset(std::move(sp));
}

std::size_t Parser::write_some(const char* data, std::size_t size, bj::error_code& ec) {
  // False says no more input follows, so a text cut short is an error.
  return p_.write_some(false, data, size, ec);
}

std::size_t Parser::write(const char* data, std::size_t size, bj::error_code& ec) {
  std::size_t n = write_some(data, size, ec);
  // For "{} x", 3 of 4 bytes are used; recording the error in p_ makes release throw too.
  if (!ec && n < size) {
    ec = bj::error::extra_data;
    p_.fail(ec);
  }
  return n;
}

bj::value Parser::release() {
  if (!p_.done()) {
    bj::error_code ec;
    if (!p_.last_error()) {
      ec = bj::error::incomplete;
      p_.fail(ec);
    }
    boost::throw_exception(boost::system::system_error(p_.last_error()));
  }
  return p_.handler().st.release();
}

}  // namespace quarvel::util::json
