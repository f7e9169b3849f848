#pragma once
// The per-connection dispatcher: the connection loop that greets the client, waits for client
// messages and for the results of the work the connection started, decodes each message into
// its action's request, hands it to the family that serves it (the action table), de-duplicates
// client actions, and cleans up when the connection ends.

#include <string>
#include <string_view>
#include <vector>

#include "data/records.h"
#include "gateway/client_conn.h"
#include "util/context.h"

namespace quarvel::gateway {

class Handler;

// Serves one client connection until it ends, cleans up and closes the client.
void serveClientConnection(Handler& handler, const util::ContextPtr& parent, ClientConn& client);

// A working directory made comparable: trimmed, without a Windows device prefix, absolute,
// symbolic links resolved, cleaned; an empty value stays empty.
std::string normalizeSessionCWD(std::string_view raw);
std::string trimWindowsDevicePathPrefix(std::string_view value);
// The sessions whose normalised working directory equals filterCWD or is empty (all for an
// empty filter), in their order.
std::vector<data::SessionSummary> filterStoreSessionsByCWD(
    const std::vector<data::SessionSummary>& items, std::string_view filterCWD);
// Marked external, of a native source, or a native mirror id (session_list_merge.cpp).
bool isExternalNativeSessionSummary(const data::SessionSummary& summary);
// An external or mirrored session whose stored state is busy or whose lifecycle is "active" or
// "starting".
bool isExternalNativeActiveRecord(const data::SessionRecord& record);

}  // namespace quarvel::gateway
