#pragma once
// The hardware routes: /api/zarvik/hardware/scan (GET or POST),
// POST /api/zarvik/hardware/print and POST /api/zarvik/hardware/cash-drawer.
// Settings are read under the manager lock and the lock is released before
// any printer or port is touched; the scan's answer is kept by the manager
// as the last hardware scan.
#include <string>

#include "net/router.h"
#include "suite/devices/modem.h"
#include "suite/devices/printers.h"
#include "suite/messaging/messaging.h"

namespace apotrax::suite {
class TZarvikManager;
}

namespace apotrax::suite::devices {

// ESC p 0 25 250: a pulse on drawer pin 2, 50 ms on, 500 ms off.
inline constexpr char kDrawerPulse[] = {'\x1B', 'p', '\x00', '\x19', '\xFA'};

// A drawer pulse not out of the printer by then is cancelled: the drawer
// opens while the cashier is there, or not at all.
inline constexpr std::chrono::milliseconds kDrawerJobLimit{10000};

Json ScanHardware(TZarvikManager& manager, const TModemTimings& timings = {}, const TCupsLimits& limits = {});
// `request` members (all optional): "printerName" (a CUPS queue), "title",
// "content" (text laid out for 42 columns), "content58mm" (the same for 32
// columns, used on 58 mm paper), "kind" ("receipt": the drawer may open after
// it), "qr" (text printed as a QR code under an ESC/POS receipt). The printer
// settings say how the printer is reached and what it speaks: "printerConnection"
// ("cups", "usb", "network"), "printerDevice" (USB device path or network
// address), "printerLanguage" ("escpos" or "text"), "paperWidth" ("80" or "58"),
// "drawerAfterReceipt".
messaging::TRouteAnswer PrintText(TZarvikManager& manager, const Json& request, const TCupsLimits& limits = {});
// `request` member: "printerName" (optional).
messaging::TRouteAnswer OpenCashDrawer(TZarvikManager& manager, const Json& request, const TCupsLimits& limits = {});

// The three routes (suite stage, no lock). `manager` must outlive the server.
void RegisterDevices(net::TRouter& router, TZarvikManager& manager, TModemTimings timings = {},
                     TCupsLimits limits = {});

}  // namespace apotrax::suite::devices
