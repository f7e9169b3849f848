#pragma once
// The session runtime's Service seen through the gateway's RuntimeService, and the factory the
// server installs so every live runtime session gets a real Service with the engine's runners.

#include "gateway/runtime_service.h"
#include "session/service.h"

namespace quarvel::gateway {

// The service behind the gateway's view; a null service gives a null pointer.
RuntimeServicePtr NewSessionRuntimeService(session::ServicePtr service);

// A factory of real services: one session::Service per session id, its runners made by deps
// (the engine's exec and PTY runners where a factory is missing).
ServiceFactory NewSessionServiceFactory(session::Dependencies deps = {},
                                        session::ServiceOptions options = {});

}  // namespace quarvel::gateway
