/*
 * Reads and edits SDP as plain lines of text, without building a model of the session. One
 * function scans the first video section, gathers its rtpmap and fmtp lines by payload type and
 * picks a type only after the scan, so the two kinds of line may come in either order. The other
 * finds where the media sections end, groups the new candidate lines by section and rebuilds the
 * text around them. Neither keeps state between calls.
 */
#include "webrtc/sdp_text.h"

#include <charconv>
#include <map>

#include "util/text.h"

namespace quarvel::webrtc {

namespace {

// The whole text must be a number from 0 to 127: "96" gives 96, while "96x", "" and "200" give -1.
int parsePT(std::string_view s) {
  int pt = -1;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), pt);
  if (ec != std::errc() || p != s.data() + s.size() || pt < 0 || pt > 127) return -1;
  return pt;
}

// "key=value;key=value" of an fmtp line, keys lower-cased.
std::map<std::string, std::string> fmtpParams(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto part : util::Split(text, ";")) {
    part = util::TrimSpace(part);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    // The split is at the first '=', so a value may hold more of them. A repeated key keeps its
    // last value.
    out[util::ToLowerASCII(util::TrimSpace(part.substr(0, eq)))] =
        std::string(util::TrimSpace(part.substr(eq + 1)));
  }
  return out;
}

}  // namespace

util::Result<int> offerH264PayloadType(std::string_view sdp) {
  bool inVideo = false, seenVideo = false;
  std::vector<int> h264;  // in the order of the rtpmap lines
  std::map<int, std::map<std::string, std::string>> params;
  for (auto raw : util::Split(sdp, "\n")) {
    auto line = util::TrimSpace(raw);
    if (util::HasPrefix(line, "m=")) {
      if (seenVideo) break;  // only the first video section
      inVideo = util::HasPrefix(line, "m=video ");
      seenVideo = inVideo;
      continue;
    }
    if (!inVideo) continue;
    if (util::HasPrefix(line, "a=rtpmap:")) {
      auto rest = line.substr(9);
      auto sp = rest.find(' ');
      if (sp == std::string_view::npos) continue;
      int pt = parsePT(rest.substr(0, sp));
      auto codec = util::ToLowerASCII(util::TrimSpace(rest.substr(sp + 1)));
      if (pt >= 0 && util::HasPrefix(codec, "h264/90000")) h264.push_back(pt);
    } else if (util::HasPrefix(line, "a=fmtp:")) {
      auto rest = line.substr(7);
      auto sp = rest.find(' ');
      if (sp == std::string_view::npos) continue;
      int pt = parsePT(rest.substr(0, sp));
      if (pt >= 0) params[pt] = fmtpParams(rest.substr(sp + 1));
    }
  }
  if (!seenVideo) return util::Fail("offer has no video section");
  int fallback = -1;
  for (int pt : h264) {
    // A payload type without an fmtp line gets an empty map here, so its mode reads as "" and it
    // is passed over.
    auto& p = params[pt];
    if (p["packetization-mode"] != "1") continue;
    if (util::ToLowerASCII(p["profile-level-id"]) == "42e01f") return pt;
    // Remembers the first usable type in rtpmap order, while the loop goes on looking for a 42e01f
    // entry.
    if (fallback < 0) fallback = pt;
  }
  if (fallback >= 0) return fallback;
  return util::Fail("offer has no H.264 video with packetization-mode 1");
}

std::string spliceCandidates(std::string_view sdp,
                             const std::vector<std::pair<int, std::string>>& candidates) {
  const bool crlf = util::Contains(sdp, "\r\n");
  const std::string eol = crlf ? "\r\n" : "\n";
  std::vector<std::string> lines;
  for (auto raw : util::Split(sdp, "\n")) {
    // Dropping the '\r' lets the duplicate check below compare bare text; the output loop puts eol
    // back on every line.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    lines.emplace_back(raw);
  }
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  // Where each media section ends (the index of its last line + 1).
  std::vector<size_t> sectionEnd;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (util::HasPrefix(lines[i], "m=")) {
      if (!sectionEnd.empty()) sectionEnd.back() = i;
      // A provisional end that the next m= line moves back: with m= at indexes 1 and 3 of 5 lines,
      // the ends become {3, 5}.
      sectionEnd.push_back(lines.size());
    }
  }
  std::vector<std::vector<std::string>> extra(sectionEnd.size());
  for (const auto& [mline, cand] : candidates) {
    if (mline < 0 || static_cast<size_t>(mline) >= sectionEnd.size()) continue;
    std::string line = util::HasPrefix(cand, "a=") ? cand : "a=" + cand;
    bool present = false;
    size_t begin = 0;
    for (size_t i = 0, m = 0; i < lines.size(); ++i) {
      if (util::HasPrefix(lines[i], "m=")) {
        if (m == static_cast<size_t>(mline)) begin = i;
        ++m;
      }
    }
    for (size_t i = begin; i < sectionEnd[mline]; ++i) present = present || lines[i] == line;
    // Also catches a candidate given twice in the same call, which is not in lines yet.
    for (const auto& e : extra[mline]) present = present || e == line;
    if (!present) extra[mline].push_back(std::move(line));
  }
  std::string out;
  size_t section = 0;
  // Goes one step past the last line, because the last section ends at lines.size() and its
  // candidates are written there.
  for (size_t i = 0; i <= lines.size(); ++i) {
    while (section < sectionEnd.size() && sectionEnd[section] == i) {
      for (const auto& e : extra[section]) out += e + eol;
      ++section;
    }
    if (i < lines.size()) out += lines[i] + eol;
  }
  return out;
}

}  // namespace quarvel::webrtc
