#pragma once
// The hardware routes: /api/zarvik/hardware/scan (GET or POST),
// POST /api/zarvik/hardware/print and POST /api/zarvik/hardware/cash-drawer.
// Settings are read under the manager lock and the lock is released before
// any printer or port is touched; the scan's answer is kept by the manager
// as the last hardware scan.
#include <string>

#include "net/router.h"
#include "suite/devices/modem.h"
#include "suite/messaging/messaging.h"

namespace apotrax::suite {
class TZarvikManager;
}

namespace apotrax::suite::devices {

// ESC p 0 25 250: a pulse on drawer pin 2, 50 ms on, 500 ms off.
inline constexpr char kDrawerPulse[] = {'\x1B', 'p', '\x00', '\x19', '\xFA'};

Json ScanHardware(TZarvikManager& manager, const TModemTimings& timings = {});
// `request` members: "printerName", "title", "content" (all optional).
messaging::TRouteAnswer PrintText(TZarvikManager& manager, const Json& request);
// `request` member: "printerName" (optional).
messaging::TRouteAnswer OpenCashDrawer(TZarvikManager& manager, const Json& request);

// The three routes (suite stage, no lock). `manager` must outlive the server.
void RegisterDevices(net::TRouter& router, TZarvikManager& manager, TModemTimings timings = {});

}  // namespace apotrax::suite::devices
