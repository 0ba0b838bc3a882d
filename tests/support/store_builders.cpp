#include "tests/support/store_builders.h"

#include <gtest/gtest.h>

namespace apotrax::testing {

std::int32_t AddProduct(store::TApotraxDB& db, const store::TProductInput& product) {
  const auto id = store::UpsertProduct(db, product);
  EXPECT_TRUE(id.Ok()) << product.sku << ": " << id.Message();
  return id.Ok() ? id.Value() : 0;
}

std::int32_t AddBatch(store::TApotraxDB& db, const store::TBatchReceipt& receipt) {
  const auto id = store::ReceiveBatch(db, receipt);
  EXPECT_TRUE(id.Ok()) << receipt.batch_no << ": " << id.Message();
  return id.Ok() ? id.Value() : 0;
}

store::TCheckoutInput Cart(std::vector<store::TCartLineInput> lines, std::string payment_mode) {
  store::TCheckoutInput cart;
  cart.cart = std::move(lines);
  cart.payment_mode = std::move(payment_mode);
  return cart;
}

store::TSaleReceiptRecord SellOk(store::TApotraxDB& db, const store::TCheckoutInput& cart) {
  auto sale = store::Checkout(db, cart);
  EXPECT_TRUE(sale.Ok()) << sale.Message();
  return sale.Ok() ? std::move(sale.Value()) : store::TSaleReceiptRecord{};
}

}  // namespace apotrax::testing
