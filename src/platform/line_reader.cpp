#include "platform/line_reader.h"

#include <fmt/format.h>

#include <memory>
#include <string>

namespace quarvel::platform {

const util::ErrorKind kErrLineTooLong{"line too long"};

util::Status ForEachLine(Reader& reader, const LineLimits& limits,
                         const std::function<util::Status(std::string_view line)>& fn) {
  const size_t bufSize = limits.ReadBuffer == 0 ? 65536 : limits.ReadBuffer;
  auto buf = std::make_unique<char[]>(bufSize);
  size_t pos = 0, len = 0;
  std::string line;
  auto tooLong = [&] {
    return util::Fail(util::Error(fmt::format("line too long: exceeded {} bytes", limits.MaxLine),
                                  &kErrLineTooLong));
  };
  while (true) {
    if (pos == len) {
      QUARVEL_TRY_ASSIGN(auto n, reader.Read(buf.get(), bufSize));
      if (n == 0) {
        if (!line.empty()) return fn(line);
        return util::Ok();
      }
      pos = 0;
      len = n;
    }
    std::string_view avail(buf.get() + pos, len - pos);
    size_t nl = avail.find('\n');
    std::string_view piece = nl == std::string_view::npos ? avail : avail.substr(0, nl);
    // A carriage return at the end of what is read so far may be the first half of a line end
    // (also when the line feed comes with the next read): it does not count towards the cap
    // until a byte other than the line feed follows it.
    size_t counted = line.size() + piece.size();
    if (limits.CountLineEnd) {
      if (nl != std::string_view::npos) ++counted;
    } else {
      const char last = !piece.empty() ? piece.back() : (!line.empty() ? line.back() : '\0');
      if (last == '\r') --counted;
    }
    if (counted > limits.MaxLine) return tooLong();
    if (line.empty() && nl != std::string_view::npos) {
      // The whole line is in the buffer: handed over from there, without a copy.
      pos += nl + 1;
      if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
      if (!piece.empty()) {
        if (auto st = fn(piece); !st) return st;
      }
      continue;
    }
    line.append(piece);
    if (nl == std::string_view::npos) {
      pos = len;
      continue;
    }
    pos += nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) {
      if (auto st = fn(line); !st) return st;
    }
    line.clear();
  }
}

}  // namespace quarvel::platform
