#pragma once
// Records the store keeps in exactly their wire form.

#include "protocol/records.h"
#include "protocol/runtime_meta.h"

namespace quarvel::data {

using protocol::ContextWindowUsage;
using protocol::RuntimeMeta;
using protocol::TerminalExecution;
using protocol::TimelineAttachment;
// A timeline row and the context it shows.
using SnapshotContext = protocol::HistoryContext;
using SnapshotLogEntry = protocol::HistoryLogEntry;

}  // namespace quarvel::data
