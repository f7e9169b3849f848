#pragma once
// The fields that name a connection in its log lines, written as
// "connectionID=<id> sessionID=<session> remoteAddr=<address>":
//   logx::Warn("ws", "read file failed: {} path={}", log, path);

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace quarvel::gateway {

struct ConnLog {
  std::string_view ConnectionID;
  std::string SessionID;
  std::string_view RemoteAddr;
};

}  // namespace quarvel::gateway

template <>
struct fmt::formatter<quarvel::gateway::ConnLog> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class FormatContext>
  auto format(const quarvel::gateway::ConnLog& l, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "connectionID={} sessionID={} remoteAddr={}", l.ConnectionID,
                          l.SessionID, l.RemoteAddr);
  }
};
