#pragma once
// A parser into boost::json::value with the interface of boost::json::parser, whose numbers
// with a fraction or an exponent are read correctly rounded (std::from_chars) from their text.
// Boost.JSON 1.81's own conversion is off by one unit in the last place for some 16- and
// 17-digit numbers, so a number written with the shortest text that reads back as itself drifts
// on each write and read; everything the server parses goes through this parser instead.
// Object keys that are not valid UTF-8 are read with U+FFFD in place of the bad bytes, as the
// writer puts them out; keys that become the same text are one key and the later value wins,
// as for any duplicate key (and as Go's encoding/json reads them).

#include <boost/json/basic_parser.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>
#include <cstddef>
#include <string>
#include <string_view>

namespace quarvel::util::json {

namespace detail {

// Builds the value on a value_stack, as Boost.JSON's own parser does, but converts each number
// with a fraction or an exponent itself.
struct PreciseHandler {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  boost::json::value_stack st;
  std::string number;  // the text of a number the parser handed over in parts
  std::string key;     // the text of a key the parser handed over in parts
  bool mendKeys = true;  // false when the parser refuses invalid UTF-8 itself

  template <class... Args>
  explicit PreciseHandler(Args&&... args) : st(std::forward<Args>(args)...) {}

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(std::size_t n, boost::json::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(std::size_t n, boost::json::error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&);
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::json::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::json::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view s, boost::json::error_code&);
  bool on_bool(bool b, boost::json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }
};

}  // namespace detail

// The JSON number text (as the grammar allows it) read as the nearest double; fallback when
// the text is out of double's range or not a number text.
double ReadNumberText(std::string_view text, double fallback);

class Parser {
 public:
  Parser(boost::json::storage_ptr sp, const boost::json::parse_options& opt,
         unsigned char* buffer, std::size_t size);
  Parser(boost::json::storage_ptr sp, const boost::json::parse_options& opt);
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser();

  // Starts a new value whose elements are allocated from sp.
  void reset(boost::json::storage_ptr sp = {}) noexcept;
  // Parses one value from the start of data and returns how many bytes it used.
  std::size_t write_some(const char* data, std::size_t size, boost::json::error_code& ec);
  // Parses data as one whole value: trailing text is an error.
  std::size_t write(const char* data, std::size_t size, boost::json::error_code& ec);
  // The value of the last successful write; the parser is reset to parse the next one.
  boost::json::value release();

 private:
  boost::json::basic_parser<detail::PreciseHandler> p_;
};

}  // namespace quarvel::util::json
