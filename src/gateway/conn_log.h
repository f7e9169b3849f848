#pragma once
// The fields that name a connection in its log lines, written as
// "connectionID=<id> sessionID=<session> remoteAddr=<address>":
//   logx::Warn("ws", "read file failed: {} path={}", log, path);
// Lines that name more of the connection write those fields between the session and the address,
// and lines without a session or an address leave that field out:
//   ctx.Log().Field("requestedSessionID", id)  // connectionID=… sessionID=… requestedSessionID=…
//   remoteAddr=… ctx.Log().NoSession()                      // connectionID=… remoteAddr=…

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <string_view>
#include <utility>

namespace quarvel::gateway {

struct ConnLog {
  std::string_view ConnectionID;
  std::string SessionID;
  std::string_view RemoteAddr;
  // " key=value" fields written after the session field, before the address.
  std::string Fields{};
  bool WithSession = true;
  bool WithAddr = true;

  // These fields with key=value added after the session (and any field added before).
  template <class T>
  ConnLog Field(std::string_view key, const T& value) && {
    fmt::format_to(std::back_inserter(Fields), " {}={}", key, value);
    return std::move(*this);
  }
  // These fields without the session field.
  ConnLog NoSession() && {
    WithSession = false;
    return std::move(*this);
  }
  // These fields without the address field.
  ConnLog NoAddr() && {
    WithAddr = false;
    return std::move(*this);
  }
};

}  // namespace quarvel::gateway

template <>
struct fmt::formatter<quarvel::gateway::ConnLog> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class FormatContext>
  auto format(const quarvel::gateway::ConnLog& l, FormatContext& ctx) const {
    auto out = fmt::format_to(ctx.out(), "connectionID={}", l.ConnectionID);
    if (l.WithSession) out = fmt::format_to(out, " sessionID={}", l.SessionID);
    out = fmt::format_to(out, "{}", l.Fields);
    if (l.WithAddr) out = fmt::format_to(out, " remoteAddr={}", l.RemoteAddr);
    return out;
  }
};
