#pragma once
// The credit note of a customer refund: an A4 page and the 80 mm text form,
// both naming the receipt the goods were sold on.
#include <string>

#include "store/settings.h"
#include "store/stock_moves.h"

namespace apotrax::documents {

std::string RenderCreditNoteA4(const store::TRefundRecord& refund, const store::TPharmacySettings& settings);
std::string RenderCreditNote80mm(const store::TRefundRecord& refund, const store::TPharmacySettings& settings);

}  // namespace apotrax::documents
