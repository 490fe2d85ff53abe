#pragma once
// The router's answer (router/reachability.h) as the status row pictures
// it (router_row.h): each of the router's states as the row's, the
// protocol by its name, the external address and the times as the row
// shows them, and a family with nothing to map (no global IPv6 address)
// left out.
//
// What the router still holds after the exit has no picture in the row:
// the window is gone by then, and the full status says it. For such an
// answer there is none, and the row keeps what it showed.

#include "app/router_row.h"
#include "router/reachability.h"

#include <optional>

namespace app {

std::optional<Reachability> rowReachabilityOf(const router::Reachability &reachability);

} // namespace app
