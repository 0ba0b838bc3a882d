#pragma once
// The A4 record of a disposal of expired or unfit medicines, for the
// pharmacist and the witness to sign.
#include <string>

#include "store/settings.h"
#include "store/stock_moves.h"

namespace apotrax::documents {

std::string RenderDisposalA4(const store::TDisposal& disposal, const store::TPharmacySettings& settings);

}  // namespace apotrax::documents
