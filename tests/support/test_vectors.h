#pragma once
// Readers for the published known-answer files that Debian's python3-cryptography-vectors
// installs (NIST CAVP .rsp/.fax files and the RFC test-case texts), for the crypto tests.
//
// A file is a run of records of "Name = value" lines. Bracketed lines ("[Keylen = 256]",
// "[P-256,SHA-256]") set the headers of the records that follow; a bare word on a line of its
// own ("FAIL") is a flag of the current record. A record ends where a name it already holds comes
// again, at a "Count"/"COUNT" line, or at a bracketed line; blank lines and "#" comments do not
// end it (the RFC texts put blank lines inside a case).

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quarvel::testing {

struct VectorRecord {
  // "Keylen" -> "256"; a bracketed line without "=" ("[P-256,SHA-256]") is the "section".
  std::map<std::string, std::string> headers;
  std::map<std::string, std::string> fields;
  std::set<std::string> flags;  // "FAIL"
  int line = 0;                 // where the record begins

  const std::string& Get(const std::string& name) const {
    static const std::string empty;
    auto it = fields.find(name);
    return it == fields.end() ? empty : it->second;
  }
};

inline std::string VectorTrim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The whole file below the package's folder; the test fails (never skips) when the package is
// missing, since scripts/deps installs it.
inline std::string ReadVectorFile(const std::string& root, const std::string& relative) {
  const std::string path = root + "/" + relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "known-answer file " << path
                  << " is missing: install python3-cryptography-vectors (scripts/deps does)";
    return {};
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::vector<VectorRecord> ParseVectorRecords(const std::string& text) {
  std::vector<VectorRecord> out;
  std::map<std::string, std::string> headers;
  bool open = false;
  auto finish = [&] { open = false; };
  std::istringstream in(text);
  std::string raw;
  int lineNo = 0;
  while (std::getline(in, raw)) {
    ++lineNo;
    std::string line = VectorTrim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      if (open) finish();
      std::string body = line.substr(1, line.size() - 2);
      auto eq = body.find('=');
      if (eq == std::string::npos)
        headers["section"] = body;
      else
        headers[VectorTrim(body.substr(0, eq))] = VectorTrim(body.substr(eq + 1));
      continue;
    }
    auto eq = line.find('=');
    if (eq == std::string::npos) {
      if (open) out.back().flags.insert(line);
      continue;
    }
    std::string name = VectorTrim(line.substr(0, eq));
    std::string value = VectorTrim(line.substr(eq + 1));
    bool isCount = name == "Count" || name == "COUNT";
    if (!open || isCount || out.back().fields.count(name)) {
      out.push_back({headers, {}, {}, lineNo});
      open = true;
    }
    out.back().fields[name] = value;
  }
  return out;
}

// Hex text to bytes; an odd length or a non-hex digit fails the test.
inline std::string VectorHex(const std::string& hex) {
  std::string out;
  if (hex.size() % 2 != 0) {
    ADD_FAILURE() << "odd hex length: " << hex;
    return out;
  }
  auto nibble = [&](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    ADD_FAILURE() << "bad hex digit in " << hex;
    return 0;
  };
  for (size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

inline std::string ToHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// A hex number left-padded with zeros to width bytes.
inline std::string VectorHexPadded(const std::string& hex, size_t width) {
  std::string padded = hex.size() % 2 ? "0" + hex : hex;
  std::string bytes = VectorHex(padded);
  if (bytes.size() < width) bytes.insert(0, width - bytes.size(), '\0');
  return bytes;
}

}  // namespace quarvel::testing
