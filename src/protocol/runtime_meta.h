#pragma once
// The run context that rides in every event, in the requests that start or steer a run, in a
// session summary and in the runner's execution request. Every key is left out when empty.

#include <cstdint>
#include <string>
#include <tuple>

#include "util/json.h"

namespace quarvel::protocol {

struct RuntimeMeta {
  std::string Source{};
  std::string SkillName{};
  std::string Target{};
  std::string TargetType{};
  std::string TargetPath{};
  std::string ResultView{};
  std::string ResumeSessionID{};
  std::string ExecutionID{};
  std::string GroupID{};
  std::string GroupTitle{};
  std::string ContextID{};
  std::string ContextTitle{};
  std::string TargetText{};
  std::string Command{};
  std::string Engine{};
  std::string Model{};
  std::string ReasoningEffort{};
  std::string CodexSandboxMode{};
  std::string CWD{};
  std::string PermissionMode{};
  std::string PermissionRequestID{};
  std::string ClaudeSessionUUID{};
  std::string ClaudeLifecycle{};
  std::string BlockingKind{};
  std::string SourcePath{};
  int64_t SourceSize = 0;
  int64_t SourceModUnixNS = 0;
  int64_t SourceEntryCount = 0;

  bool operator==(const RuntimeMeta&) const = default;

  static constexpr auto JsonFields() {
    using namespace util::json;
    using M = RuntimeMeta;
    return std::tuple{
        Field("source", &M::Source, kOmitEmpty),
        Field("skillName", &M::SkillName, kOmitEmpty),
        Field("target", &M::Target, kOmitEmpty),
        Field("targetType", &M::TargetType, kOmitEmpty),
        Field("targetPath", &M::TargetPath, kOmitEmpty),
        Field("resultView", &M::ResultView, kOmitEmpty),
        Field("resumeSessionId", &M::ResumeSessionID, kOmitEmpty),
        Field("executionId", &M::ExecutionID, kOmitEmpty),
        Field("groupId", &M::GroupID, kOmitEmpty),
        Field("groupTitle", &M::GroupTitle, kOmitEmpty),
        Field("contextId", &M::ContextID, kOmitEmpty),
        Field("contextTitle", &M::ContextTitle, kOmitEmpty),
        Field("targetText", &M::TargetText, kOmitEmpty),
        Field("command", &M::Command, kOmitEmpty),
        Field("engine", &M::Engine, kOmitEmpty),
        Field("model", &M::Model, kOmitEmpty),
        Field("reasoningEffort", &M::ReasoningEffort, kOmitEmpty),
        Field("codexSandboxMode", &M::CodexSandboxMode, kOmitEmpty),
        Field("cwd", &M::CWD, kOmitEmpty),
        Field("permissionMode", &M::PermissionMode, kOmitEmpty),
        Field("permissionRequestId", &M::PermissionRequestID, kOmitEmpty),
        Field("claudeSessionUUID", &M::ClaudeSessionUUID, kOmitEmpty),
        Field("claudeLifecycle", &M::ClaudeLifecycle, kOmitEmpty),
        Field("blockingKind", &M::BlockingKind, kOmitEmpty),
        Field("sourcePath", &M::SourcePath, kOmitEmpty),
        Field("sourceSize", &M::SourceSize, kOmitEmpty),
        Field("sourceModUnixNs", &M::SourceModUnixNS, kOmitEmpty),
        Field("sourceEntryCount", &M::SourceEntryCount, kOmitEmpty),
    };
  }
};

// base overlaid by overlay: a text of at least one byte (a single blank too) and a number other
// than 0 (negative ones too) replace the base's; empty ones keep it. Nothing can be cleared.
RuntimeMeta MergeRuntimeMeta(const RuntimeMeta& base, const RuntimeMeta& overlay);

}  // namespace quarvel::protocol
