// Permission-rule targets: a client's permission decision (the input, as the JSON message the
// phone sends) becomes a rule that must match the same request again, and the target path
// checks hold for its path under both path styles: an empty prefix covers every path, a prefix
// covers itself and what lies below it, and ".." never climbs out of an absolute prefix.
#include "data/records.h"
#include "fuzz_check.h"
#include "platform/path_style.h"
#include "protocol/client_message.h"
#include "session/permission_rules.h"
#include "util/clock.h"
#include "util/text.h"

namespace {

using namespace quarvel;
using platform::PathStyle;

void checkPaths(std::string_view prefix, std::string_view target, PathStyle style) {
  const char sep = platform::PathSeparator(style);
  FUZZ_CHECK(session::PermissionPathCovers("", target, style));
  if (util::TrimSpace(prefix).empty()) return;
  FUZZ_CHECK(!session::PermissionPathCovers(prefix, "", style));
  if (!session::PermissionPathCovers(prefix, prefix, style))
    quarvel::fuzz::Broken(__FILE__, __LINE__, "a prefix covers itself", prefix, style == PathStyle::Windows ? "windows" : "posix");
  // A Windows prefix that starts a UNC name (\\server) is no folder of its own: a name below it
  // is a share, whose volume differs, and is not covered (the rule asks again: safe).
  const bool uncStart = style == PathStyle::Windows && prefix.size() >= 2 &&
                        platform::IsPathSeparator(style, prefix[0]) &&
                        platform::IsPathSeparator(style, prefix[1]);
  std::string child = std::string(prefix) + sep + "child";
  if (!uncStart && !session::PermissionPathCovers(prefix, child, style))
    quarvel::fuzz::Broken(__FILE__, __LINE__, "a prefix covers its child", prefix, child);
  if (session::PermissionPathCovers(prefix, target, style)) {
    std::string below = std::string(target) + sep + "child";
    if (!target.empty() && !uncStart && !session::PermissionPathCovers(prefix, below, style))
      quarvel::fuzz::Broken(__FILE__, __LINE__, "a covered path covers its child", prefix, below);
  }
  std::string clean = platform::CleanPath(style, prefix);
  std::string parent = platform::DirPath(style, clean);
  if (platform::IsAbsPath(style, clean) && parent != clean) {
    std::string climb = std::string(prefix) + sep + ".." + sep + "zz-outside";
    if (session::PermissionPathCovers(prefix, climb, style))
      quarvel::fuzz::Broken(__FILE__, __LINE__, "\"..\" climbs out of the prefix", prefix, climb);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = quarvel::fuzz::Text(data, size);
  auto msg = protocol::DecodeClientMessage(text);
  if (!msg) return 0;
  const auto* req = msg->Get<protocol::PermissionDecisionRequestEvent>();
  if (req == nullptr) return 0;

  data::ProjectionSnapshot projection;
  data::ControllerSnapshot controller;
  for (PathStyle style : {PathStyle::Posix, PathStyle::Windows}) {
    checkPaths(req->TargetPath, req->FallbackTarget, style);
    checkPaths(req->FallbackTarget, req->TargetPath, style);

    data::PermissionRule rule = session::BuildPermissionRule(*req, req->Scope, projection, controller);
    FUZZ_CHECK_EQ(rule.ID, session::PermissionRuleID(rule));
    auto ctx = session::PermissionContextFromDecision(*req, projection, controller);
    FUZZ_CHECK(ctx.Kind == "shell" || ctx.Kind == "write" || ctx.Kind == "network" || ctx.Kind == "generic");
    auto matched = session::MatchPermissionRule({rule}, ctx, style);
    // The approval is remembered for the request it came from.
    if (!matched)
      quarvel::fuzz::Broken(__FILE__, __LINE__, "a rule matches the request it was made from", rule.ID, ctx.TargetPath);
    auto marked = session::MarkPermissionRuleMatched({rule}, rule.ID);
    FUZZ_CHECK(marked.size() == 1 && marked[0].MatchCount == rule.MatchCount + 1);
  }
  return 0;
}
