/*
 * One lock covers the flags and the shutdown, so httpOpen cannot change between test and shutdown.
 */
#include "transport/http_connection.h"

#include <boost/asio.hpp>

namespace quarvel::transport {

void HttpConnection::Close() {
  {
    std::lock_guard lk(mu);
    closed = true;
    if (httpOpen) {
      boost::system::error_code ec;
      stream->socket().shutdown(tcp::socket::shutdown_both, ec);
    }
  }
  cancel();
}

}  // namespace quarvel::transport
