#pragma once
// The state snapshot: everything the pharmacy screens show, in one document.
#include <string>

#include "api/uapi.h"

namespace apotrax::api {

// The settings object (also returned by POST /api/preset).
Json SettingsToJSON(const store::TPharmacySettings& settings);
// The whole state document, built afresh from the store. The caller holds
// the API lock; database errors throw.
Json BuildStateJSON(store::TApotraxDB& store);
void AddMilestone(Json& list, const char* code, const char* title, const char* desc, const char* icon,
                  bool unlocked);

}  // namespace apotrax::api
