// The dispatcher's action table: for each action its family and the call that serves it.

#include "gateway/dispatch_internal.h"
#include "logx/logx.h"

namespace quarvel::gateway::dispatch_detail {

namespace {

using protocol::Action;
using protocol::ClientRequest;

}  // namespace

// Wraps a handler that takes the decoded request. The result holds two member pointers and no
// object; the dispatcher is handed in with each call, which lets one table serve all connections.
// R is deduced from the handler's parameter and must be the type decoded for that action, because
// the result of Get<R>() is dereferenced straight away.
template <class F, class R>
clientDispatcher::serveFn clientDispatcher::call(F clientDispatcher::*family,
                                                 void (F::*handle)(const R&)) {
  return [family, handle](clientDispatcher& d, const ClientRequest& r) {
    ((d.*family).*handle)(*r.Get<R>());
  };
}

// The same for handlers without a parameter: the request is ignored, and the handler works from
// the state of its connection alone.
template <class F>
clientDispatcher::serveFn clientDispatcher::call(F clientDispatcher::*family, void (F::*handle)()) {
  return [family, handle](clientDispatcher& d, const ClientRequest&) { ((d.*family).*handle)(); };
}

// The table is indexed by the action's number, and both familyOf and dispatch read it. An entry
// holds the family, which only classifies the action, and the function that serves it; the two are
// chosen independently of each other.
const std::array<clientDispatcher::route, protocol::kActionCount>& clientDispatcher::routes() {
  using F = actionFamily;
  using D = clientDispatcher;
  // A local static is built on the first call, once even if several connections arrive together,
  // and as a const it can then be read without a lock.
  static const auto table = [] {
    // The braces leave each entry with an empty serve. An action that is never passed to on()
    // keeps it, and dispatch then answers that action as unknown.
    std::array<route, protocol::kActionCount> t{};
    // Writes the entry at the action's own index, so the order of the calls below does not matter;
    // a second call for the same action would replace the first without notice.
    auto on = [&t](Action a, F family, serveFn serve) {
      t[static_cast<size_t>(a)] = {family, std::move(serve)};
    };
    on(Action::kPing, F::kConnection, call(&D::ping_, &PingAction::Ping));
    // Keeps an entry so that clients still sending it get the name of its successor and a code of
    // their own to test, and not the unknown-action error.
    on(Action::kReviewStateGet, F::kConnection, [](D& d, const ClientRequest&) {
      d.emitSelectedError("review_state_get is deprecated; use session_diff_page_get",
                          "review_state_get_deprecated");
    });

    using SA = SessionActions;
    on(Action::kSessionList, F::kSession, call(&D::sessions_, &SA::List));
    on(Action::kSessionLoad, F::kSession, call(&D::sessions_, &SA::Load));
    on(Action::kSessionResume, F::kSession, call(&D::sessions_, &SA::Resume));
    on(Action::kSessionCreate, F::kSession, call(&D::sessions_, &SA::Create));
    on(Action::kSessionDelete, F::kSession, call(&D::sessions_, &SA::Delete));

    using PQ = PageQueries;
    on(Action::kSessionHistoryPage, F::kQuery, call(&D::pages_, &PQ::HistoryPage));
    on(Action::kSessionDiffPageGet, F::kQuery, call(&D::pages_, &PQ::DiffPage));
    on(Action::kSessionTerminalRangeGet, F::kQuery, call(&D::pages_, &PQ::TerminalRange));
    on(Action::kSessionTerminalExecutionPageGet, F::kQuery,
       call(&D::pages_, &PQ::TerminalExecutionPage));
    on(Action::kSessionDeltaGet, F::kQuery, call(&D::deltas_, &DeltaQueries::SessionDelta));
    on(Action::kSessionContextGet, F::kQuery, call(&D::pages_, &PQ::ContextGet));
    // Of the query family, yet served by sessions_: it stores a change to the selected session,
    // while the matching get only reads through pages_.
    on(Action::kSessionContextUpdate, F::kQuery, call(&D::sessions_, &SA::ContextUpdate));
    // Two spellings of one request share a handler, so both have to decode to the same request
    // type.
    for (Action a : {Action::kContextWindowUsageGet, Action::kContextWindowsUsageGet}) {
      on(a, F::kQuery, call(&D::pages_, &PQ::ContextWindowUsage));
    }
    on(Action::kTaskSnapshotGet, F::kQuery, call(&D::pages_, &PQ::TaskSnapshotGet));
    on(Action::kRuntimeInfo, F::kQuery, call(&D::queries_, &QueryActions::RuntimeInfo));
    on(Action::kRuntimeProcessList, F::kQuery, call(&D::queries_, &QueryActions::ProcessList));
    on(Action::kRuntimeProcessLogGet, F::kQuery, call(&D::queries_, &QueryActions::ProcessLogGet));

    on(Action::kExec, F::kExec, call(&D::exec_, &ExecActions::Exec));
    on(Action::kInput, F::kExec, call(&D::exec_, &ExecActions::Input));
    on(Action::kAITurn, F::kExec, call(&D::exec_, &ExecActions::AITurn));
    // Stop takes the envelope and not a body of its own, which call() has no form for; hence the
    // lambda.
    on(Action::kStop, F::kExec, [](D& d, const ClientRequest& r) { d.exec_.Stop(r.Envelope); });
    on(Action::kCompact, F::kExec, call(&D::exec_, &ExecActions::Compact));
    on(Action::kSlashCommand, F::kExec, call(&D::exec_, &ExecActions::SlashCommand));
    on(Action::kSkillExec, F::kExec, call(&D::exec_, &ExecActions::SkillExec));

    using DA = DecisionActions;
    on(Action::kPlanDecision, F::kDecision, call(&D::decisions_, &DA::PlanDecision));
    on(Action::kReviewDecision, F::kDecision, call(&D::decisions_, &DA::ReviewDecision));
    on(Action::kPermissionDecision, F::kDecision, call(&D::decisions_, &DA::PermissionDecision));
    on(Action::kSetPermissionMode, F::kDecision, call(&D::decisions_, &DA::SetPermissionMode));
    on(Action::kPermissionRuleList, F::kDecision, call(&D::decisions_, &DA::RuleList));
    on(Action::kPermissionRuleUpsert, F::kDecision, call(&D::decisions_, &DA::RuleUpsert));
    on(Action::kPermissionRuleDelete, F::kDecision, call(&D::decisions_, &DA::RuleDelete));
    on(Action::kPermissionRulesSetEnabled, F::kDecision,
       call(&D::decisions_, &DA::RulesSetEnabled));

    on(Action::kFSList, F::kFile, call(&D::files_, &FileActions::List));
    on(Action::kFSRead, F::kFile, call(&D::files_, &FileActions::Read));
    on(Action::kFSWrite, F::kFile, call(&D::files_, &FileActions::Write));
    on(Action::kMediaPreview, F::kFile, call(&D::files_, &FileActions::MediaPreview));

    using AA = AndroidActions;
    on(Action::kADBTap, F::kAndroid, call(&D::android_, &AA::Tap));
    on(Action::kADBSwipe, F::kAndroid, call(&D::android_, &AA::Swipe));
    on(Action::kADBKeyevent, F::kAndroid, call(&D::android_, &AA::Keyevent));
    on(Action::kADBDevices, F::kAndroid, call(&D::android_, &AA::Devices));
    on(Action::kADBEmulatorStart, F::kAndroid, call(&D::android_, &AA::EmulatorStart));
    on(Action::kADBStreamStart, F::kAndroid, call(&D::android_, &AA::StreamStart));
    on(Action::kADBStreamStop, F::kAndroid, call(&D::android_, &AA::StreamStop));
    on(Action::kADBWebRTCOffer, F::kAndroid, call(&D::android_, &AA::WebRTCOffer));
    on(Action::kADBWebRTCStop, F::kAndroid, call(&D::android_, &AA::WebRTCStop));

    using FA = ForwardedActions;
    using CA = CatalogActions;
    on(Action::kMemoryList, F::kCatalog, call(&D::catalogs_, &CA::MemoryList));
    on(Action::kMemoryUpsert, F::kCatalog, call(&D::catalogs_, &CA::MemoryUpsert));
    // The body is tested for null here because a pull is also served without one; the directory is
    // then empty. SyncPull tells the two catalogs apart by its first argument.
    on(Action::kMemorySyncPull, F::kCatalog, [](D& d, const ClientRequest& r) {
      const auto* m = r.Get<protocol::MemoryRequestEvent>();
      d.catalogs_.SyncPull("memory", r.Envelope, m ? m->CWD : "");
    });
    on(Action::kSkillCatalogGet, F::kCatalog, call(&D::catalogs_, &CA::SkillCatalogGet));
    on(Action::kSkillCatalogUpsert, F::kCatalog, call(&D::catalogs_, &CA::SkillCatalogUpsert));
    // A skill pull has no directory to pass on, so the last argument is empty.
    on(Action::kSkillSyncPull, F::kCatalog,
       [](D& d, const ClientRequest& r) { d.catalogs_.SyncPull("skill", r.Envelope, ""); });
    // The family kForwarded is split between two objects: relayDevices_ serves the four device
    // actions and forwarded_ the push token.
    on(Action::kRelayDeviceList, F::kForwarded, call(&D::relayDevices_, &RelayDeviceActions::List));
    on(Action::kRelayDeviceRegister, F::kForwarded,
       call(&D::relayDevices_, &RelayDeviceActions::Register));
    on(Action::kRelayDeviceRevoke, F::kForwarded,
       call(&D::relayDevices_, &RelayDeviceActions::Revoke));
    on(Action::kRelayDeviceRotate, F::kForwarded,
       call(&D::relayDevices_, &RelayDeviceActions::Rotate));
    on(Action::kRegisterPushToken, F::kForwarded, call(&D::forwarded_, &FA::RegisterPushToken));
    return t;
  }();
  return table;
}

// Returns nullopt for an action without a handler, which is how the table's test finds a gap. The
// action's number is used as the index directly, so it must be below kActionCount.
std::optional<actionFamily> clientDispatcher::familyOf(protocol::Action action) {
  const route& r = routes()[static_cast<size_t>(action)];
  if (!r.serve) return std::nullopt;
  return r.family;
}

// Runs the handler on this connection's dispatcher. serve hands nothing back, so a handler has to
// report its own failures to the client.
void clientDispatcher::dispatch(const protocol::ClientRequest& req) {
  if (const route& r = routes()[static_cast<size_t>(req.Action)]; r.serve) {
    r.serve(*this, req);
    return;
  }
  // Actions this server does not serve yet are answered like unknown ones.
  logx::Warn("ws", "unknown action: {} action={}", Log(), req.Envelope.Action);
  // Repeats the name as the client wrote it. Names are case-sensitive: "Ping" is answered with
  // "unknown action: Ping".
  emitSelectedError("unknown action: " + req.Envelope.Action);
}

}  // namespace quarvel::gateway::dispatch_detail
