/*
 * Checks the text a ConnLog formats to, alone and inside a longer log line, over a table of field
 * combinations.
 */
#include "gateway/conn_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarvel::gateway {
namespace {

TEST(ConnLog, WritesTheConnectionFieldsInOneOrder) {
  // ConnLog keeps views of the ID and the address, so these strings must outlive the cases.
  const std::string conn = "conn-7";
  const std::string addr = "127.0.0.1:9";
  // Field, NoSession and NoAddr can be called on temporaries only, so each case starts from a
  // fresh value.
  auto log = [&] { return ConnLog{conn, "s1", addr}; };
  struct Case {
    ConnLog log;
    std::string want;
  };
  const std::vector<Case> cases = {
      {log(), "connectionID=conn-7 sessionID=s1 remoteAddr=127.0.0.1:9"},
      {ConnLog{conn, "", addr}, "connectionID=conn-7 sessionID= remoteAddr=127.0.0.1:9"},
      {log().Field("requestedSessionID", "s2"),
       "connectionID=conn-7 sessionID=s1 requestedSessionID=s2 remoteAddr=127.0.0.1:9"},
      {log().Field("pendingSessionID", "").Field("requestedSessionID", 3),
       "connectionID=conn-7 sessionID=s1 pendingSessionID= requestedSessionID=3 "
       "remoteAddr=127.0.0.1:9"},
      {log().NoSession(), "connectionID=conn-7 remoteAddr=127.0.0.1:9"},
      {log().NoSession().Field("previousSessionID", "a").Field("nextSessionID", "b"),
       "connectionID=conn-7 previousSessionID=a nextSessionID=b remoteAddr=127.0.0.1:9"},
      {log().NoAddr(), "connectionID=conn-7 sessionID=s1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.log), c.want);
    // The fields must also fit between other text without extra blanks at either end.
    EXPECT_EQ(fmt::format("head: {} err=x", c.log), "head: " + c.want + " err=x");
  }
}

}  // namespace
}  // namespace quarvel::gateway
