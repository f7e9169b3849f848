#pragma once
// The few SDP readings and edits the answering side needs, on the SDP text itself.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace quarvel::webrtc {

// The payload type the offer's first video section gives H.264 with packetization-mode 1,
// preferring the constrained baseline profile-level-id 42e01f the track is encoded with.
util::Result<int> offerH264PayloadType(std::string_view sdp);

// Adds the candidate lines ("candidate:…", one per media line index) that the SDP does not hold
// yet to the end of their media sections, with an "a=" before each and the SDP's own line end.
std::string spliceCandidates(std::string_view sdp,
                             const std::vector<std::pair<int, std::string>>& candidates);

}  // namespace quarvel::webrtc
