#pragma once
// The Asio and Beast names this area's network code uses, and their errors in our terms. Only
// the area's own files include it: no public header of the area names Asio or Beast.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <string>

#include "util/error.h"

namespace quarvel::transport {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

// The error of a read or write on a connection that has been closed.
extern const char* const kErrClosedConn;

// "ip:port", or "[ip6]:port"; an IPv4 address mapped into IPv6 is written as IPv4.
std::string formatEndpoint(const tcp::endpoint& ep);
// The operating system's error as util::Error::FromErrno gives it, Beast's own by message.
util::Error netError(const boost::system::error_code& ec);
// Whether an accept failed because every descriptor is taken.
bool outOfDescriptors(const boost::system::error_code& ec);

}  // namespace quarvel::transport
