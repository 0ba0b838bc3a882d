#pragma once
// The one way tests make catalogue entries, stock and sales. Each builder
// fails the running test (with the store's message) when the store refuses,
// and returns the new id, or 0 after a refusal.
#include <cstdint>
#include <string>
#include <vector>

#include "store/catalogue.h"
#include "store/checkout.h"
#include "store/database.h"

namespace apotrax::testing {

// A product; unset fields take the store's defaults.
std::int32_t AddProduct(store::TApotraxDB& db, const store::TProductInput& product);
// Stock received into a batch.
std::int32_t AddBatch(store::TApotraxDB& db, const store::TBatchReceipt& receipt);
// A cash cart of the given lines; set the other fields on the result.
store::TCheckoutInput Cart(std::vector<store::TCartLineInput> lines, std::string payment_mode = "Cash");
// A sale that must succeed; its stored record.
store::TSaleReceiptRecord SellOk(store::TApotraxDB& db, const store::TCheckoutInput& cart);

}  // namespace apotrax::testing
