/*
 * Turns Asio endpoints and error codes into the text and util::Error values that the transport
 * code works with.
 */
#include "transport/net.h"

#include <fmt/format.h>

#include <boost/asio.hpp>

namespace quarvel::transport {

const char* const kErrClosedConn = "use of closed network connection";

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

util::Error netError(const boost::system::error_code& ec) {
  // Only these categories carry errno numbers; another category's number would name an unrelated
  // error.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == net::error::get_system_category()) {
    return util::Error::FromErrno(ec.value());
  }
  return util::Error(ec.message());
}

bool outOfDescriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace quarvel::transport
