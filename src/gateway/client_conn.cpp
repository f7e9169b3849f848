/*
 * Defines the error kind that marks input which is not valid JSON.
 */
#include "gateway/client_conn.h"

namespace quarvel::gateway {

const util::ErrorKind kErrInvalidJSON{"invalid json"};

}  // namespace quarvel::gateway
