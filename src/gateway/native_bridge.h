#pragma once
// What the gateway core uses of the native-history and transcript code: the transcript
// write-back of saved timelines and the pure merges of timeline parts. The default bridge writes
// no transcript; the merges are complete.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "data/claudesync/env.h"
#include "data/claudesync/transcript.h"
#include "data/records.h"
#include "data/store.h"
#include "gateway/mirror_records.h"
#include "gateway/snapshot_merge.h"
#include "projection/command_rules.h"
#include "protocol/event.h"
#include "protocol/records.h"

namespace quarvel::gateway {

// One turn written back to a Claude Code transcript, and the turns of a timeline's rows from an
// index on (with the number of rows).
using TranscriptEvent = data::claudesync::JSONLEvent;
using data::claudesync::ExtractJSONLEvents;

using projection::firstNonEmptyString;

class NativeBridge {
 public:
  using Emit = std::function<void(const protocol::EventPtr&)>;
  virtual ~NativeBridge() = default;

  // Whether WriteSessionToJSONL appends to real transcripts; without a writer the persistence
  // worker records no transcript progress.
  virtual bool WritesTranscripts() const { return false; }
  virtual util::Status WriteSessionToJSONL(const std::string& cwd, const std::string& claudeUUID,
                                           const std::vector<TranscriptEvent>& events) {
    (void)cwd, (void)claudeUUID, (void)events;
    return util::Ok();
  }

  // The count-based read-back of an own session's bound transcript, for a session delta: the
  // transcript rows beyond the summary's import count appended to the stored timeline with the
  // transcript's row count as the new import count; the stored summary after the append, or
  // nullopt when nothing was appended. A read or append failure fails the request. Without
  // transcripts: nullopt.
  virtual util::Result<std::optional<data::SessionSummary>> AppendTranscriptRows(
      const util::ContextPtr& ctx, data::Store* store, const data::SessionRecord& stored) {
    (void)ctx, (void)store, (void)stored;
    return std::optional<data::SessionSummary>();
  }

  // A session's record for a request: for a mirror id the native history merged with the stored
  // copy, for an own id the stored record completed from its transcript. Without native
  // histories: the stored record.
  virtual util::Result<data::SessionRecord> LoadSessionRecord(const util::ContextPtr& ctx,
                                                              data::Store* store,
                                                              const std::string& sessionID);
  // An own Claude session whose timeline has user rows but no replies, completed from the
  // native session. Without native histories: the record unchanged.
  virtual data::SessionRecord AugmentLocalClaudeRecordFromNative(const util::ContextPtr& ctx,
                                                                 data::SessionRecord record) {
    (void)ctx;
    return record;
  }
  // The record with the transcript rows it lacks merged in (and stored); service, when given,
  // is the session's runtime, whose runner decides who owns the session. Without transcripts:
  // the record unchanged.
  virtual data::SessionRecord MergeClaudeJSONLToRecord(const util::ContextPtr& ctx,
                                                       data::Store* store,
                                                       data::SessionRecord record,
                                                       const RuntimeService* service) {
    (void)ctx, (void)store, (void)service;
    return record;
  }
  // The session list: the store's summaries with the native sessions of the folder merged in;
  // fails only when the store's deletion set cannot be read. Without native histories: the
  // store's summaries of the folder.
  virtual util::Result<std::vector<data::SessionSummary>> MergeSessionSummaries(
      const util::ContextPtr& ctx, data::Store* store,
      const std::vector<data::SessionSummary>& items, std::string_view filterCWD);
  // The per-session timeline locks that loads and transcript merges take; the gateway hands
  // its own over before serving, and null when it goes.
  virtual void UseTimelineLocks(SessionTimelineLocks* locks) { (void)locks; }
};

// The bridge of a server that keeps own Claude Code sessions and their transcripts in step:
// saved turns are written back, session deltas read back the transcript's new rows. Everything
// else is the default bridge's.
class ClaudeTranscriptBridge : public NativeBridge {
 public:
  explicit ClaudeTranscriptBridge(data::claudesync::Env env = {}) : env_(std::move(env)) {}
  bool WritesTranscripts() const override { return true; }
  util::Status WriteSessionToJSONL(const std::string& cwd, const std::string& claudeUUID,
                                   const std::vector<TranscriptEvent>& events) override;
  util::Result<std::optional<data::SessionSummary>> AppendTranscriptRows(
      const util::ContextPtr& ctx, data::Store* store, const data::SessionRecord& stored) override;

 private:
  data::claudesync::Env env_;
};

// The server's bridge: the transcript side of ClaudeTranscriptBridge, and the agents' own
// histories (Claude Code sessions and Codex threads) merged into the session list and loaded as
// mirror records, with own Claude sessions completed from their transcripts.
class NativeHistoryBridge : public ClaudeTranscriptBridge {
 public:
  explicit NativeHistoryBridge(NativeHistories natives);
  util::Result<data::SessionRecord> LoadSessionRecord(const util::ContextPtr& ctx,
                                                      data::Store* store,
                                                      const std::string& sessionID) override;
  data::SessionRecord AugmentLocalClaudeRecordFromNative(const util::ContextPtr& ctx,
                                                         data::SessionRecord record) override;
  data::SessionRecord MergeClaudeJSONLToRecord(const util::ContextPtr& ctx, data::Store* store,
                                               data::SessionRecord record,
                                               const RuntimeService* service) override;
  util::Result<std::vector<data::SessionSummary>> MergeSessionSummaries(
      const util::ContextPtr& ctx, data::Store* store,
      const std::vector<data::SessionSummary>& items, std::string_view filterCWD) override;
  void UseTimelineLocks(SessionTimelineLocks* locks) override;

 private:
  MirrorRecords records_;
};

}  // namespace quarvel::gateway
