/*
 * Turns the session id of a client request into a set of handles and runs the steps that requests
 * share on that session. Resolve picks the id, moves the connection to it and filters out repeated
 * actions; For then collects runtime, service and sink into the target that the later steps take.
 * A new user row is added by building a snapshot from the connection's records, appending to it
 * and persisting the result. When the session has a live runtime, this happens under the runtime's
 * timeline lock, with the stored part read before the lock is taken.
 */
#include "gateway/action_targets.h"

#include "data/skills/conversation_prefixes.h"
#include "gateway/image_attachments.h"
#include "gateway/projection_snapshots.h"
#include "logx/logx.h"
#include "projection/agent_state_views.h"
#include "util/text.h"

namespace quarvel::gateway {

using protocol::EventPtr;
using protocol::MakeEvent;

namespace {

// The service as the resume-notice rule asks it.
struct resumeProbe {
  // Borrowed: the probe lives on the stack of EmitTransientResumeNotice, and the target passed
  // there holds the service meanwhile.
  RuntimeService* svc;
  bool IsRunning() const { return svc->IsRunning(); }
  bool CanResumeAISession(const session::ExecuteRequest& r) const {
    return svc->CanResumeAISession(r);
  }
  bool HasResumeSession(const session::ExecuteRequest& r) const { return svc->HasResumeSession(r); }
};

}  // namespace

std::optional<ActionTarget> ActionTargets::Resolve(const std::string& requested,
                                                   std::string_view action,
                                                   const protocol::ClientEvent& envelope) {
  // An id in the request wins over the selection, so "s2" requested while "s1" is selected works
  // on "s2".
  const std::string target = firstNonEmptyString({requested, ctx_.SelectedSessionID()});
  // The connection's own id counts as no session, so it gets the same error as an empty id.
  if (target.empty() || target == ctx_.ConnectionID()) {
    ctx_.EmitSelectedError("请先创建或加载会话后再发送命令");
    return std::nullopt;
  }
  // The switch comes before the duplicate check, so a repeated action still moves the selection to
  // its target.
  if (target != ctx_.SelectedTrimmed()) ctx_.SwitchSession(target);
  // A refused action is logged and dropped without an error to the client; the caller sees the
  // same nullopt as for a missing session.
  if (!ctx_.AcceptClientAction(target, std::string(action), envelope)) {
    logx::Info("ws",
               "duplicate client action ignored: {} "
               "action={} clientActionID={}",
               ctx_.Log(target), action, envelope.ClientActionID);
    return std::nullopt;
  }
  return For(target);
}

std::pair<RuntimeSessionPtr, RuntimeServicePtr> ActionTargets::RuntimeFor(const std::string& id) {
  if (id == ctx_.SelectedTrimmed()) {
    // A selection that has no runtime yet falls through to the registry below.
    if (auto rt = records_.selection().Runtime) return {rt, rt->Service()};
  }
  if (auto rt = runtimes_.Ensure(id)) return {rt, rt->Service()};
  // Here the runtime is null while the service may still be set, or null as well. This is why the
  // steps on a target test both handles before they use them.
  return {nullptr, records_.selection().Service};
}

void ActionTargets::InstallRuntimeSink(const ActionTarget& t) {
  // Does nothing unless there is a runtime to buffer in and a service with runners to feed it.
  if (!t.runtime || !t.service || !t.service->HasRunners()) return;
  t.service->SetSink(t.runtime->EnsureBufferedSinkWithProcessor(t.sink));
}

std::string ActionTargets::ApplyConversationPrefixes(const std::string& text,
                                                     const data::ProjectionSnapshot& projection,
                                                     const std::string& sessionID) {
  // A block that can't be built stays empty and is logged; the user's text is still sent, without
  // that block.
  std::string skills, memory;
  if (auto built = data::skills::BuildEnabledSkillsPrefix(store_, projection.SessionContext)) {
    skills = std::move(*built);
  } else {
    logx::Warn("ws", "build enabled skills prefix failed: {} err={}", ctx_.Log(sessionID),
               built.error().Message());
  }
  if (auto built = data::skills::BuildEnabledMemoryPrefix(store_, projection.SessionContext)) {
    memory = std::move(*built);
  } else {
    logx::Warn("ws", "build enabled memory prefix failed: {} err={}", ctx_.Log(sessionID),
               built.error().Message());
  }
  // The order is fixed: skills first, then memory.
  return data::skills::InjectConversationPrefixes(text, {std::move(skills), std::move(memory)});
}

void ActionTargets::EmitTransientResumeNotice(const ActionTarget& t,
                                              const session::ExecuteRequest& q,
                                              const data::ProjectionSnapshot& p,
                                              std::string_view source) {
  // The notice goes out through the connection's context alone; no projection is changed or
  // persisted here. Without runners, or when the projection rule declines the request, nothing is
  // emitted.
  if (!t.service || !t.service->HasRunners()) return;
  const resumeProbe probe{t.service.get()};
  if (!projection::ShouldEmitTransientResumeThinkingEvent(&probe, q)) return;
  auto notice = protocol::NewAgentStateEvent(t.id, "THINKING", "恢复会话中", false, q.Command,
                                             p.Controller.LastStep, p.Controller.LastTool);
  protocol::RuntimeMeta overlay;
  overlay.Source = std::string(source);
  overlay.ClaudeLifecycle = "active";
  overlay.ResumeSessionID = q.Meta.ResumeSessionID;
  overlay.Command = q.Command;
  // The engine named by the request is preferred; the projection's engine fills in when the
  // request leaves it empty.
  overlay.Engine = firstNonEmptyString({q.Meta.Engine, p.Runtime.Engine});
  overlay.CodexSandboxMode = q.Meta.CodexSandboxMode;
  overlay.CWD = q.CWD;
  overlay.PermissionMode = q.PermissionMode;
  ctx_.Emit(protocol::ApplyRuntimeMeta(
      MakeEvent(std::move(notice)), protocol::MergeRuntimeMeta(p.Controller.ActiveMeta, overlay)));
}

void ActionTargets::AppendUserRow(const ActionTarget& t, const std::string& text,
                                  const std::string& label,
                                  const std::vector<data::TimelineAttachment>& attachments) {
  // The stored timeline is read before the timeline lock (a slow store then holds up no event
  // of the session); the lock is held from the live merge to the hand-over, so an event of a
  // running agent that is reduced meanwhile is not overwritten by this copy.
  std::unique_lock<std::mutex> timeline;
  std::optional<StoredReadAhead> ahead;
  // Without a runtime there is no timeline lock to take, so nothing is read ahead and the snapshot
  // builder gets an empty option.
  if (t.runtime) {
    ahead = records_.readRawProjectionAhead(t.id);
    // Held until the function returns, so building the snapshot, appending and persisting form one
    // step for others that take this lock.
    timeline = std::unique_lock(t.runtime->Live().timelineMutex());
  }
  appendUserRowLocked(t, text, label, attachments, std::move(ahead));
}

void ActionTargets::appendUserRowLocked(const ActionTarget& t, const std::string& text,
                                        const std::string& label,
                                        const std::vector<data::TimelineAttachment>& attachments,
                                        std::optional<StoredReadAhead> ahead) {
  // Must run with the timeline lock held if the target has a runtime. It never takes the lock
  // itself, because it is also called back from the live session, where the lock is already held.
  auto [projection, appended] = appendUserProjectionEntry(
      records_.buildRawProjectionSnapshotForService(t.id, t.service, std::move(ahead)), t.id, text,
      label, ctx_.ConnectionID(), ctx_.RemoteAddr(), attachments, clock_.Now());
  // When the entry was not added, the snapshot is discarded and nothing is persisted.
  if (appended) PersistNow(t.id, std::move(projection));
}

ActionTargets::ArmedUserRow::ArmedUserRow(ActionTargets& a, const ActionTarget& t, std::string text,
                                          std::string label,
                                          const std::vector<data::TimelineAttachment>& attachments)
    : a_(a), t_(t), text_(std::move(text)), label_(std::move(label)), attachments_(attachments) {
  // With no runtime nothing is armed and id_ stays 0; write() then appends the row directly.
  if (!t_.runtime) return;
  // The row may be written by a reply reduced under the timeline lock: what it would read of
  // the store is read now, outside that lock.
  ahead_ = a_.records_.readRawProjectionAhead(t_.id);
  // Arming under the lock also stores id_ before a reply reduced under the same lock can run the
  // callback.
  std::lock_guard timeline(t_.runtime->Live().timelineMutex());
  // The callback keeps a pointer to this object, so the object can't be copied and must disarm
  // before it dies. It moves ahead_ out, so it is good for one run.
  id_ = t_.runtime->Live().armUserRow(
      [this] { a_.appendUserRowLocked(t_, text_, label_, attachments_, std::move(ahead_)); });
}

ActionTargets::ArmedUserRow::~ArmedUserRow() {
  // Removes a row that was never written, for example on an early return, so the live session
  // keeps no callback into a destroyed object. After write() this does nothing.
  drop();
}

void ActionTargets::ArmedUserRow::write() {
  if (done_) return;
  // Marks this handle as used, so a later write(), drop() or the destructor has no effect. The
  // flag is read outside the lock, so the calls on one handle belong on one thread.
  done_ = true;
  if (!t_.runtime) return a_.AppendUserRow(t_, text_, label_, attachments_);
  std::lock_guard timeline(t_.runtime->Live().timelineMutex());
  t_.runtime->Live().writeArmedUserRow(id_);
}

void ActionTargets::ArmedUserRow::drop() {
  if (done_) return;
  done_ = true;
  if (!t_.runtime) return;
  std::lock_guard timeline(t_.runtime->Live().timelineMutex());
  // The id names this row alone, so other rows armed on the session are left as they are.
  t_.runtime->Live().disarmUserRow(id_);
}

std::optional<ActionTargets::StoredImages> ActionTargets::StoreRequestImages(
    const ActionTarget& t, std::string_view action, const std::string& data,
    const std::vector<protocol::ImageAttachment>& images) {
  AttachmentOptions attachmentOptions;
  attachmentOptions.Clock = &clock_;
  auto attachments = persistImageAttachments(ctx_.Context(), t.id, images, attachmentOptions);
  if (!attachments) {
    logx::Warn("ws",
               "persist {} image attachments failed: {} "
               "err={}",
               action, ctx_.Log(t.id), attachments.error().Message());
    ctx_.EmitError(t.id, attachments.error().Message());
    return std::nullopt;
  }
  // The paths must be read before the next statement moves the attachments out.
  std::string inputData = appendAttachmentPathPrompt(data, attachmentPaths(*attachments));
  return StoredImages{std::move(*attachments), std::move(inputData)};
}

// The connection's records serve these, so exec, input, AI turns and decisions read and update
// the same cached timeline as session loads.
data::ProjectionSnapshot ActionTargets::MutationProjection(std::string_view action,
                                                           const ActionTarget& t) {
  logx::Info("ws",
             "full projection load for interactive mutation: {}"
             " action={}",
             ctx_.Log(t.id), action);
  return records_.buildProjectionSnapshotForService(t.id, t.service);
}

void ActionTargets::PersistNow(const std::string& id, data::ProjectionSnapshot p) {
  records_.persistProjectionNow(id, std::move(p));
}

std::string ActionTargets::ClaudeSessionUUID(const std::string& id) {
  return records_.lookupClaudeSessionUUID(id);
}

ActionTarget ActionTargets::For(const std::string& id) {
  ActionTarget t;
  t.id = id;
  // Runtime and service are taken from one lookup, and either may be null.
  std::tie(t.runtime, t.service) = RuntimeFor(id);
  t.sink = ctx_.RuntimeEventSink(id);
  return t;
}

}  // namespace quarvel::gateway
