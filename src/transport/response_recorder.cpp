/*
 * Keeps a handler's answer in memory; the first status call copies the headers, so later changes
 * miss sent.
 */
#include "transport/response_recorder.h"

namespace quarvel::transport {

void ResponseRecorder::WriteHeader(int c) {
  if (wroteHeader) return;
  wroteHeader = true;
  code = c;
  sent = header_;
}

bool ResponseRecorder::Write(std::string_view data) {
  if (!wroteHeader) WriteHeader(200);
  body.append(data);
  return true;
}

}  // namespace quarvel::transport
