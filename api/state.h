#pragma once
// The state snapshot: everything the pharmacy screens show, in one document.
#include <cstdint>
#include <mutex>
#include <string>

#include "api/uapi.h"
#include "store/settings.h"

namespace apotrax::api {

// The settings object (also returned by POST /api/preset).
Json SettingsToJSON(const store::TPharmacySettings& settings);
// The whole state document, built afresh from the store. The caller holds
// the API lock; database errors throw.
Json BuildStateJSON(store::TApotraxDB& store);
// The state document as JSON text: byte for byte the compact dump of
// BuildStateJSON (invalid UTF-8 replaced) at one moment, except that figures
// and lists whose tables and dates are unchanged since the last call are
// reused instead of read again. Takes `pharmacy_lock` (which the caller must
// not hold) only to take a snapshot of the store, and reads it outside the
// lock, so even a full rebuild never holds up a sale. State builds run one at
// a time. Database errors throw.
std::string BuildStateText(store::TApotraxDB& store, std::mutex& pharmacy_lock);
// Builds the state once and keeps what it read, so the first GET /api/state
// after start-up answers like any later one. Run on a worker at start-up;
// a failure is logged and left to the first request to meet again.
void WarmState(store::TApotraxDB& store, std::mutex& pharmacy_lock) noexcept;
// The dashboard's charts: takings per day of the last 30 days (today
// included) by payment mode with the refunds of each day, and the cost value
// of stock by expiry month for this month and the eleven after it, with the
// value expiring later, expired, quarantined and in batches of any other
// status. The caller holds the pharmacy lock; database errors throw.
Json DashboardChartsJSON(store::TApotraxDB& store);
// How many lists BuildStateText has read from the store so far (the rest were
// reused); for tests and benchmarks.
std::uint64_t StateListBuilds();
void AddMilestone(Json& list, const char* code, const char* title, const char* desc, const char* icon, bool unlocked);

}  // namespace apotrax::api
