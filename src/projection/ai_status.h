#pragma once
// The AI busy indicator of a session ("ai_status"): whether it shows, a short label of what the
// agent does and a phase, derived from one event, the live controller and the projection.

#include <optional>
#include <string>
#include <string_view>

#include "data/records.h"
#include "protocol/events.h"

namespace quarvel::projection {

// live is the live session service's controller snapshot, or null when the session has no
// service. Nothing when the event does not affect the indicator.
std::optional<protocol::AIStatusEvent> AIStatusEventForBackendEvent(
    const std::string& sessionID, const data::ControllerSnapshot* live,
    const data::ProjectionSnapshot& projection, const protocol::EventValue* event);

bool isAIStatusContext(std::string_view command, const protocol::RuntimeMeta& meta,
                       const data::ProjectionSnapshot& projection);
protocol::AIStatusEvent buildAIStatusEventFromSnapshot(const std::string& sessionID,
                                                       const protocol::TaskSnapshotEvent& snapshot,
                                                       const data::ProjectionSnapshot& projection);
protocol::AIStatusEvent buildAIStatusEvent(const std::string& sessionID, std::string_view state,
                                           bool awaitInput, std::string_view step,
                                           std::string_view tool, std::string_view command,
                                           const protocol::RuntimeMeta& meta,
                                           const data::ProjectionSnapshot& projection);
std::string aiStatusLabelFromState(std::string_view state, std::string_view step,
                                   std::string_view tool, std::string_view command,
                                   const protocol::RuntimeMeta& meta,
                                   const data::ProjectionSnapshot& projection);
std::string aiStatusVerbForTool(std::string_view tool);
std::string normalizeToolLabel(std::string_view tool);
std::string pathBase(std::string_view path);

}  // namespace quarvel::projection
