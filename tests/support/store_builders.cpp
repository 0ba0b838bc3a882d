#include "tests/support/store_builders.h"

#include <gtest/gtest.h>

#include <optional>

#include "platform/clock.h"

namespace apotrax::testing {

std::int32_t AddProduct(store::TApotraxDB& db, const store::TProductInput& product) {
  const auto id = store::UpsertProduct(db, product);
  EXPECT_TRUE(id.Ok()) << product.sku << ": " << id.Message();
  return id.Ok() ? id.Value() : 0;
}

std::int32_t AddBatch(store::TApotraxDB& db, const store::TBatchReceipt& receipt) {
  // Fixtures state what is on the shelf: a batch near its expiry is taken as
  // confirmed, and an expired one is received as it was, before it expired.
  store::TBatchReceipt confirmed = receipt;
  confirmed.confirm_near_expiry = true;
  std::optional<platform::TClockPin> before_expiry;
  if (confirmed.expiry_date < platform::TodayIso()) before_expiry.emplace(platform::TLocalTime{2000, 1, 1, 8, 0, 0});
  const auto id = store::ReceiveBatch(db, confirmed);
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
