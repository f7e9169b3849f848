#pragma once
// The error of a failed OpenSSL call: the given text, then the reason OpenSSL queued for this
// thread (its queue is emptied, so a later failure does not report this one's reason).

#include <string_view>

#include "util/error.h"

namespace quarvel::crypto::detail {

util::Error OpenSSLError(std::string_view what);

}  // namespace quarvel::crypto::detail
