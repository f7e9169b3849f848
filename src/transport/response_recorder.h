#pragma once
// A ResponseWriter that keeps what was written, so handlers are tested without a network.

#include <string>
#include <string_view>

#include "transport/response_writer.h"

namespace quarvel::transport {

class ResponseRecorder final : public ResponseWriter {
 public:
  HttpHeaders& Header() override { return header_; }
  void WriteHeader(int code) override;
  bool Write(std::string_view data) override;

  int code = 200;
  bool wroteHeader = false;
  HttpHeaders sent;  // the header as it stood at WriteHeader
  std::string body;

 private:
  HttpHeaders header_;
};

}  // namespace quarvel::transport
