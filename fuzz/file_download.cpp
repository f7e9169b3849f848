// The phone's frames on a file-download stream, as the relay connection takes them once they are
// decrypted: the first byte sets the send window and how many data frames are in flight, the
// rest is the tunnel frame's JSON.
// Invariants: a frame is refused or validates; a refused frame, and any frame but an ack, leaves
// the window as it was; an ack sets the window to its own and leaves no seq at or below it in
// flight; the window then takes exactly as many data frames as it has room for. An open's path,
// when it resolves, is allowed under a root only when it is the root or below it, with no ".."
// element.

#include "relay/e2ee/file_download.h"

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "relay/e2ee/tunnel.h"
#include "relayclient/download_target.h"

using namespace quarvel;
using namespace quarvel::relay::e2ee;

namespace {

constexpr std::string_view kRoot = "/nonexistent-download-root";

void checkPath(const TunnelFrame& f) {
  auto path = f.Metadata.find("path");
  if (path == f.Metadata.end()) return;
  auto resolved = relayclient::resolveDownloadPath(path->second);
  if (!resolved) return;
  QUARVEL_FUZZ_CHECK(!resolved->empty() && (*resolved)[0] == '/');
  if (!relayclient::downloadPathAllowed(*resolved, {std::string(kRoot)})) return;
  const std::string& p = *resolved;
  QUARVEL_FUZZ_CHECK(p.rfind(kRoot, 0) == 0);
  QUARVEL_FUZZ_CHECK(p.size() == kRoot.size() || p[kRoot.size()] == '/');
  QUARVEL_FUZZ_CHECK(p.find("/../") == std::string::npos && p.find("/./") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint32_t window = 1 + (data[0] & 0x0f);
  const uint32_t inFlight = data[0] >> 4;
  auto frame = UnmarshalTunnelFrameForRouting(fuzz::Text(data + 1, size - 1));
  if (!frame) return 0;

  auto w = FileDownloadSendWindow::New(window);
  QUARVEL_FUZZ_CHECK(w);
  uint64_t seq = 0;
  for (uint32_t i = 0; i < inFlight && i < window; ++i)
    QUARVEL_FUZZ_CHECK(w->ObserveSend(NewFileDownloadDataFrame(7, ++seq, "x", 0).first));
  const size_t before = w->InFlight();

  util::Status st = w->ObserveAck(*frame);
  QUARVEL_FUZZ_CHECK(bool(st) == bool(ValidateFileDownloadFrame(*frame, 0)));
  if (!st || frame->Type != kTunnelStreamAck) {
    QUARVEL_FUZZ_CHECK(w->Window() == window && w->InFlight() == before);
  } else {
    QUARVEL_FUZZ_CHECK(w->Window() == frame->Window);
    const uint64_t acked = std::min<uint64_t>(frame->Ack, seq);
    QUARVEL_FUZZ_CHECK(w->InFlight() == before - acked);
    // As many more data frames as there is room for, then a refusal.
    size_t room = w->Window() > w->InFlight() ? w->Window() - w->InFlight() : 0;
    for (size_t i = 0; i < room && i < 64; ++i)
      QUARVEL_FUZZ_CHECK(w->ObserveSend(NewFileDownloadDataFrame(7, ++seq, "x", 0).first));
    if (room < 64)
      QUARVEL_FUZZ_CHECK(!w->ObserveSend(NewFileDownloadDataFrame(7, ++seq, "x", 0).first));
  }
  if (frame->Type == kTunnelStreamOpen) checkPath(*frame);
  return 0;
}
