#pragma once
// What the gateway core uses of the native-history and transcript code: the transcript
// write-back of saved timelines and the pure merges of timeline parts. The default bridge writes
// no transcript; the merges are complete.

#include <functional>
#include <memory>
#include <optional>
#include <string>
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
  // The record with the transcript rows it lacks merged in (and stored). Without transcripts:
  // the record unchanged.
  virtual data::SessionRecord MergeClaudeJSONLToRecord(const util::ContextPtr& ctx,
                                                       data::Store* store,
                                                       data::SessionRecord record) {
    (void)ctx, (void)store;
    return record;
  }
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

}  // namespace quarvel::gateway
