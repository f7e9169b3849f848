#pragma once
// Test doubles of the session service and its runner, for the runtime's stateless helpers.

#include <memory>
#include <string>

#include "data/records.h"
#include "engine/engine.h"
#include "session/service_view.h"

namespace quarvel::session::testing {

// A runner with the process and permission capabilities, answering fixed values.
class FakeRunner : public engine::Engine,
                   public engine::ProcessProvider,
                   public engine::PermissionResponseWriter {
 public:
  engine::ProcessRef ref;
  std::string requestID;
  bool pending = false;

  util::Status Close() override { return {}; }
  util::Status Run(util::ContextPtr, engine::ExecRequest, engine::EventSink) override { return {}; }
  util::Status Write(util::ContextPtr, std::string_view) override { return {}; }
  engine::ProcessRef ProcessRef() override { return ref; }
  std::string CurrentPermissionRequestID() override { return requestID; }
  bool HasPendingPermissionRequest() override { return pending; }
  util::Status WritePermissionResponse(util::ContextPtr, std::string_view) override { return {}; }
};

// A runner with no optional capability.
class PlainRunner : public engine::Engine {
 public:
  util::Status Close() override { return {}; }
  util::Status Run(util::ContextPtr, engine::ExecRequest, engine::EventSink) override { return {}; }
  util::Status Write(util::ContextPtr, std::string_view) override { return {}; }
};

// A service whose slot and controller are plain fields.
class FakeService : public ServiceView {
 public:
  Snapshot slot;
  data::ControllerSnapshot controller;
  std::shared_ptr<engine::Engine> runner;
  std::string requestID;  // what CurrentPermissionRequestID answers for the slot's session

  Snapshot RuntimeSnapshot() override { return slot; }
  data::ControllerSnapshot ControllerSnapshot() override { return controller; }
  std::string CurrentPermissionRequestID(std::string_view sessionID) override {
    if (!sessionID.empty() && sessionID != slot.ActiveSession) return "";
    return requestID;
  }
  CurrentRun Current() override { return {runner, slot.ActiveMeta, slot.ActiveSession}; }
};

}  // namespace quarvel::session::testing
