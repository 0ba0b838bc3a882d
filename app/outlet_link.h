#pragma once
// The business profile's outlet members, kept in the outlet settings of the
// store: the one place documents and messages read them from.
#include <mutex>

#include "store/database.h"
#include "suite/business/business.h"

namespace apotrax::app {

// Reads and writes the settings under `pharmacy_lock`; both must outlive the link.
suite::business::TOutletLink MakeOutletLink(store::TApotraxDB& store, std::mutex& pharmacy_lock);

}  // namespace apotrax::app
