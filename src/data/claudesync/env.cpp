/*
 * Supplies the mirror's outside inputs and its rules for ids and folder names. Each accessor uses
 * the replacement set in Env when there is one and the process's real source otherwise, so code
 * handed an Env never has to ask which it has.
 */
#include "data/claudesync/env.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "config/environment.h"
#include "platform/fs.h"
#include "platform/path_style.h"
#include "util/random.h"
#include "util/text.h"

namespace quarvel::data::claudesync {

util::Time Env::Now() const {
  return (Clock ? *Clock : util::RealClock()).Now();
}

std::string Env::UUID() const {
  return NewUUID ? NewUUID() : util::NewUUID();
}

uint8_t Env::Byte() const {
  if (RandomByte) return RandomByte();
  unsigned char b = 0;
  // A failed random source throws, because a byte has no spare value that could report the error.
  if (RAND_bytes(&b, 1) != 1) throw std::runtime_error("random source failed");
  return b;
}

const Env& ProcessEnv() {
  static const Env env;
  return env;
}

bool IsMirrorSessionID(std::string_view sessionID) {
  return util::HasPrefix(util::TrimSpace(sessionID), kMirrorPrefix);
}

std::string SessionIDFromMirror(std::string_view sessionID) {
  std::string_view id = util::TrimSpace(sessionID);
  // The prefix is taken off once, so a bare id passes through unchanged.
  if (util::HasPrefix(id, kMirrorPrefix)) id.remove_prefix(kMirrorPrefix.size());
  return std::string(id);
}

util::Result<std::string> ClaudeProjectsDir(const Env& env) {
  auto home = env.UserHomeDir ? env.UserHomeDir() : config::ProcessEnvironment().UserHomeDir();
  if (!home) return util::Fail(util::Wrap("resolve home dir failed", home.error()));
  if (util::TrimSpace(*home).empty())
    return util::Fail("resolve home dir failed: home directory is blank");
  return platform::JoinPath(platform::JoinPath(*home, ".claude"), "projects");
}

std::string EncodeCWDToProjectDir(std::string_view cwd) {
  // The mapping cannot be reversed: "/a/b" and "/a-b" both become "-a-b".
  return util::ReplaceNonAlnumRunes(util::TrimSpace(cwd), '-');
}

bool isTranscriptFileID(std::string_view sessionID) {
  return platform::IsSafePathElement(sessionID);
}

}  // namespace quarvel::data::claudesync
