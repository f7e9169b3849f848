#pragma once
// A stand-in for the local speech service on loopback (HTTP/1.1 on Beast): POST /synthesize and
// GET /healthz answered from a script, with optional delays, and every request recorded.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarvel::testing {

struct SpeechRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct SpeechAnswer {
  int status = 200;
  std::optional<std::string> contentType = "audio/wav";  // none when empty
  std::string body = "RIFF-audio";
  std::chrono::milliseconds delay{0};  // waited before the answer (ends early when stopping)
};

class FakeSpeechService {
 public:
  FakeSpeechService();
  ~FakeSpeechService();
  FakeSpeechService(const FakeSpeechService&) = delete;
  FakeSpeechService& operator=(const FakeSpeechService&) = delete;

  int Port() const;
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(Port()); }
  // How each following request is answered (the default SpeechAnswer until set).
  void Script(std::function<SpeechAnswer(const SpeechRequest&)> fn);
  std::vector<SpeechRequest> Requests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarvel::testing
