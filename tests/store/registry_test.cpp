/*
 * Registers products and receives stock, then checks in the tables what was normalised, merged,
 * refused or rolled back. A product is recognised by its cleaned-up SKU and a batch by its product
 * together with its batch number, so repeated input updates a row instead of adding one. Most
 * tests first register a product, since a batch needs its id, and change one or two fields of
 * Paracetamol(). Helpers ending in "Ok" are for input that should be accepted; refusals are read
 * from the direct calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/support/temp_folder.h"

namespace apotrax::store {
namespace {

using apotrax::testing::StoreTest;

class RegistryTest : public StoreTest {
 protected:
  // Paracetamol as a pharmacist would register it; each test changes what it checks.
  static TProductInput Paracetamol() {
    // Filled by position, so the values must follow the field order of TProductInput. is_dispensed
    // is not given and stays unset, which leaves that flag to the category.
    return {"PCM-500", "Paracetamol 500mg",  "Paracetamol", "Analgesics", "Strip", 50, "EXEMPT", false,
            10,        "2 tabs thrice daily"};
  }

  // The product id, or 0 with the refusal in `message`.
  bool Upsert(const TProductInput& p, std::int32_t& id, std::string& message) {
    // Unlike UpsertOk, this hands a refusal back to the test, for the cases that expect one.
    const auto result = UpsertProduct(*db, p);
    id = result.Ok() ? result.Value() : 0;
    message = result.Message();
    return result.Ok();
  }

  std::int32_t UpsertOk(const TProductInput& p) { return testing::AddProduct(*db, p); }

  // Takes cost and quantity ahead of the supplier so that the supplier can have a default. The
  // receipt itself wants supplier, cost, quantity, so keep the two orders apart.
  std::int32_t ReceiveOk(std::int32_t product_id, const std::string& batch_no, const std::string& expiry, double cost,
                         std::int32_t qty, const std::string& supplier = "Dawa Ltd") {
    return testing::AddBatch(*db, {product_id, batch_no, expiry, supplier, cost, qty});
  }
};

TEST_F(RegistryTest, sku_is_normalised_and_a_second_upsert_updates_the_same_row) {
  TProductInput p = Paracetamol();
  // Outer blanks and the tab go, letters become capitals and the inner blank becomes a hyphen,
  // giving AB-12.
  p.sku = "  ab 12 \t";
  const std::int32_t id = UpsertOk(p);
  ASSERT_GT(id, 0);
  EXPECT_EQ(Scalar("SELECT sku_code FROM products"), "AB-12");
  EXPECT_EQ(Scalar("SELECT created_at FROM products"), "2026-06-15 10:30");

  // Later upserts, under another clock, with either spelling hit the same row
  // and keep its creation time while every other column takes the new values.
  platform::TClockPin later(platform::TLocalTime{2026, 7, 1, 8, 5, 0});
  p.sku = "AB-12";
  p.product_name = " Panadol Extra ";
  // A blank category is stored as "General" and a blank unit as "Pack", replacing the earlier
  // "Analgesics" and "Strip".
  p.category_name = "";
  p.unit_label = "  ";
  p.sell_price_kes = 75.5;
  p.is_controlled = true;
  // A negative reorder level is raised to 0, not refused.
  p.reorder_level = -5;
  p.default_dosage = " 1 tab ";
  EXPECT_EQ(UpsertOk(p), id);
  p.sku = "ab 12";
  EXPECT_EQ(UpsertOk(p), id);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM products"), "1");
  // Joins the columns into one text, so a single comparison shows all of them when one is wrong.
  EXPECT_EQ(Scalar("SELECT product_name || '|' || category_name || '|' || unit_label || '|' || sell_price_kes || '|' "
                   "|| is_controlled || '|' || reorder_level || '|' || default_dosage || '|' || created_at "
                   "FROM products"),
            "Panadol Extra|General|Pack|75.5|1|0|1 tab|2026-06-15 10:30");

  // Each inner blank becomes its own hyphen; other characters stay.
  p.sku = "x  y\tz";
  UpsertOk(p);
  // char(9) is the tab: inside the code it is kept, although at the ends it is trimmed. Two blanks
  // give two hyphens, so "x y" and "x  y" are different products.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM products WHERE sku_code = 'X--Y' || char(9) || 'Z'"), "1");
}

TEST_F(RegistryTest, empty_generic_name_keeps_the_stored_one_and_a_new_one_replaces_it) {
  TProductInput p = Paracetamol();
  p.generic_name = "Paracetamol";
  UpsertOk(p);
  // A blank generic name means "not given" and leaves the stored one alone, whereas a blank
  // category is replaced by its default.
  p.generic_name = "   ";
  UpsertOk(p);
  EXPECT_EQ(Scalar("SELECT generic_name FROM products"), "Paracetamol");
  p.generic_name = " Acetaminophen ";
  UpsertOk(p);
  EXPECT_EQ(Scalar("SELECT generic_name FROM products"), "Acetaminophen");
}

TEST_F(RegistryTest, dispensed_flag_defaults_from_the_category_and_is_kept_until_set) {
  auto flag = [&](const std::string& sku) {
    return Scalar("SELECT is_dispensed FROM products WHERE sku_code = '" + sku + "'");
  };
  const struct {
    const char* category;
    bool dispensed;
  } kCases[] = {{"Antibiotics", true},
                {"General", true},
                {"Toothpaste", false},
                {"Oral Care", false},
                {"cosmetics", false},
                {"Toiletries", false},
                {"Personal Care & Beauty", false}};
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.category);
    // The rule is checked twice: in the function itself and in the stored row of a product whose
    // flag was left unset.
    EXPECT_EQ(DispensedByDefault(c.category), c.dispensed);
    TProductInput p = Paracetamol();
    // Each category needs a new SKU. Reusing one would make the save an update, and an update with
    // the flag unset keeps the old flag instead of looking at the category.
    p.sku = "CAT-" + std::to_string(++n);
    p.category_name = c.category;
    UpsertOk(p);
    EXPECT_EQ(flag(p.sku), c.dispensed ? "1" : "0");
  }

  // Set by hand it overrides the category; an update that does not say keeps it.
  TProductInput paste = Paracetamol();
  paste.sku = "TP-1";
  paste.category_name = "Oral Care";
  // "Oral Care" alone would give 0, so the 1 read back can only come from this setting.
  paste.is_dispensed = true;
  UpsertOk(paste);
  EXPECT_EQ(flag("TP-1"), "1");
  // An emptied optional says nothing about the flag, which is not the same as false: this update
  // changes the price and keeps the 1, while the explicit false further down stores 0.
  paste.is_dispensed.reset();
  paste.sell_price_kes = 60;
  UpsertOk(paste);
  EXPECT_EQ(flag("TP-1"), "1");
  paste.is_dispensed = false;
  UpsertOk(paste);
  EXPECT_EQ(flag("TP-1"), "0");
}

TEST_F(RegistryTest, tax_mode_is_vat16_only_for_that_word) {
  // Case and outer blanks are ignored, but the word must match as a whole: "VAT 16" with an inner
  // blank is stored as EXEMPT. Unknown words are not refused.
  struct Case {
    const char* input;
    const char* stored;
  } cases[] = {{"vat16", "VAT16"}, {" Vat16 ", "VAT16"}, {"VAT16", "VAT16"}, {"VAT 16", "EXEMPT"},
               {"16%", "EXEMPT"},  {"", "EXEMPT"},       {"zero", "EXEMPT"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // The SKU is the same in each pass, so the table keeps one row and the query below needs no
    // WHERE.
    TProductInput p = Paracetamol();
    p.tax_mode = c.input;
    UpsertOk(p);
    EXPECT_EQ(Scalar("SELECT tax_mode FROM products"), c.stored);
  }
}

TEST_F(RegistryTest, invalid_product_input_is_refused_before_anything_is_written) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // SKU is checked first, then name, then price; the row with all three wrong hears about the SKU.
  // Prices under 0.01, such as 0.009, count as zero. NaN gets the lower-limit message: it is false
  // in any comparison, so a check written as "price <= 0" would miss it.
  struct Case {
    const char* sku;
    const char* name;
    double price;
    const char* message;
  } cases[] = {
      {"  \t ", "Name", 10, "Please enter a Barcode or Item Code (SKU)."},
      {"", "", 0, "Please enter a Barcode or Item Code (SKU)."},
      {"SKU1", " \n ", 10, "Please enter the Medicine / Product Name."},
      {"SKU1", "Name", 0, "Unit selling price must be greater than KES 0."},
      {"SKU1", "Name", 0.005, "Unit selling price must be greater than KES 0."},
      {"SKU1", "Name", 0.009, "Unit selling price must be greater than KES 0."},
      {"SKU1", "Name", -3, "Unit selling price must be greater than KES 0."},
      {"SKU1", "Name", nan, "Unit selling price must be greater than KES 0."},
      {"SKU1", "Name", -inf, "Unit selling price must be greater than KES 0."},
      {"SKU1", "Name", inf, "Unit selling price cannot be more than KES 100,000,000."},
      {"SKU1", "Name", 100'000'000.01, "Unit selling price cannot be more than KES 100,000,000."},
      {"SKU1", "Name", 1e308, "Unit selling price cannot be more than KES 100,000,000."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + std::string(" / ") + std::to_string(c.price));
    TProductInput p = Paracetamol();
    p.sku = c.sku;
    p.product_name = c.name;
    p.sell_price_kes = c.price;
    // Starts at -1 so that the 0 checked below must have been set by Upsert.
    std::int32_t id = -1;
    std::string message;
    EXPECT_FALSE(Upsert(p, id, message));
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(id, 0);
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM products"), "0");

  TProductInput cheapest = Paracetamol();
  // Both limits are themselves allowed: 0.01 here and 100,000,000 below.
  cheapest.sell_price_kes = 0.01;
  EXPECT_GT(UpsertOk(cheapest), 0);
  TProductInput dearest = Paracetamol();
  dearest.sell_price_kes = 100'000'000;
  EXPECT_GT(UpsertOk(dearest), 0);
}

TEST_F(RegistryTest, receiving_a_known_batch_number_tops_it_up_with_the_latest_terms) {
  const std::int32_t pid = UpsertOk(Paracetamol());
  const std::int32_t first = ReceiveOk(pid, " lot7 ", "2026-09-30", 12.5, 10, "Dawa Ltd");
  platform::TClockPin later(platform::TLocalTime{2026, 6, 20, 9, 0, 0});
  // The quantity is added, 10 + 5 = 15, while expiry, cost and supplier take the values of the
  // latest delivery. The time received stays that of the first one, although the clock has moved
  // to 20 June.
  const std::int32_t second = ReceiveOk(pid, "LOT7", " 2027-01-31 ", 14, 5, " Pharma Plus ");
  EXPECT_GT(first, 0);
  EXPECT_EQ(second, first);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM stock_batches"), "1");
  EXPECT_EQ(Scalar("SELECT batch_no || '|' || qty_received || '|' || qty_remaining || '|' || expiry_date || '|' || "
                   "cost_price_kes || '|' || supplier_name || '|' || status || '|' || received_at "
                   "FROM stock_batches"),
            "LOT7|15|15|2027-01-31|14.0|Pharma Plus|ACTIVE|2026-06-15 10:30");
}

TEST_F(RegistryTest, same_batch_number_for_two_products_gives_two_rows) {
  TProductInput a = Paracetamol(), b = Paracetamol();
  a.sku = "A1";
  b.sku = "B1";
  const std::int32_t pa = UpsertOk(a);
  const std::int32_t pb = UpsertOk(b);
  const std::int32_t ba = ReceiveOk(pa, "LOT1", "2027-01-01", 1, 3);
  // "lot1" becomes LOT1, the same number as the first batch. Only the product keeps the two rows
  // apart.
  const std::int32_t bb = ReceiveOk(pb, "lot1", "2027-01-01", 1, 4);
  EXPECT_NE(ba, bb);
  EXPECT_EQ(Scalar("SELECT group_concat(product_id || ':' || qty_remaining, ',') FROM stock_batches"),
            std::to_string(pa) + ":3," + std::to_string(pb) + ":4");
}

TEST_F(RegistryTest, batch_input_is_checked_in_order_and_nothing_is_written_on_refusal) {
  const std::int32_t pid = UpsertOk(Paracetamol());
  // The order is product, batch number, expiry, quantity: the first row has all four wrong and is
  // told about the product. Dates must exist in the calendar, use hyphens and have a four-digit
  // year; 1999 and 2101 are both refused.
  struct Case {
    std::int32_t product_id;
    const char* batch_no;
    const char* expiry;
    std::int32_t qty;
    const char* message;
  } cases[] = {
      {0, "", "bad", 0, "Please select a registered product first."},
      {-4, "L1", "2027-01-01", 5, "Please select a registered product first."},
      {pid, " \t ", "bad", 0, "Please enter the Manufacturer Batch / Lot Number."},
      {pid, "L1", "2024-02-30", 0, "Please enter a valid Expiry Date in YYYY-MM-DD format."},
      {pid, "L1", "24-01-01", 5, "Please enter a valid Expiry Date in YYYY-MM-DD format."},
      {pid, "L1", "2101-01-01", 5, "Please enter a valid Expiry Date in YYYY-MM-DD format."},
      {pid, "L1", "1999-12-31", 5, "Please enter a valid Expiry Date in YYYY-MM-DD format."},
      {pid, "L1", "2027/01/01", 5, "Please enter a valid Expiry Date in YYYY-MM-DD format."},
      {pid, "L1", "2027-13-01", 5, "Please enter a valid Expiry Date in YYYY-MM-DD format."},
      {pid, "L1", "2027-01-01", 0, "Quantity received must be at least 1."},
      {pid, "L1", "2027-01-01", -2, "Quantity received must be at least 1."},
      {pid, "L1", "2027-01-01", 1'000'000'001, "Quantity received cannot be more than 1,000,000,000."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + std::string(" / ") + c.expiry);
    const auto id = ReceiveBatch(*db, {c.product_id, c.batch_no, c.expiry, "", 1, c.qty});
    EXPECT_FALSE(id.Ok());
    EXPECT_EQ(id.Message(), c.message);
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM stock_batches"), "0");

  // A leap day is a real date; a past expiry is accepted (it only counts as expired stock).
  EXPECT_GT(ReceiveOk(pid, "L2", "2024-02-29", 1, 1), 0);
  // The last day of 2100 is still accepted, one day before the refused 2101-01-01.
  EXPECT_GT(ReceiveOk(pid, "L3", "2100-12-31", 1, 1), 0);
}

TEST_F(RegistryTest, negative_cost_is_stored_as_zero_and_one_that_is_not_a_sane_amount_is_refused) {
  const std::int32_t pid = UpsertOk(Paracetamol());
  ReceiveOk(pid, "N1", "2027-01-01", -8, 1);
  // The ceiling itself is a valid cost; one cent more is refused in the loop below.
  ReceiveOk(pid, "N2", "2027-01-01", 100'000'000, 1);
  EXPECT_EQ(Scalar("SELECT group_concat(cost_price_kes, ',') FROM stock_batches"), "0.0,100000000.0");
  // Minus infinity is refused, while -8 is stored as 0. The test for a finite number therefore has
  // to come before negative costs are raised to zero, or it would slip through as 0.
  for (const double cost : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(), 100'000'000.01, 1e308}) {
    SCOPED_TRACE(cost);
    const auto id = ReceiveBatch(*db, {pid, "N3", "2027-01-01", "", cost, 1});
    EXPECT_FALSE(id.Ok());
    EXPECT_EQ(id.Message(), "Unit cost must be a number no larger than KES 100,000,000.");
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM stock_batches"), "2");
}

TEST_F(RegistryTest, a_batch_never_receives_more_than_the_ceiling_in_all) {
  const std::int32_t pid = UpsertOk(Paracetamol());
  const std::int32_t bid = ReceiveOk(pid, "BULK", "2027-01-01", 1, 600'000'000);
  // The sum of 1,200,000,000 would still fit in 32 bits, so it is the ceiling that stops it and
  // not an overflow. The batch keeps its 600,000,000.
  const auto over = ReceiveBatch(*db, {pid, "BULK", "2027-01-01", "", 1, 600'000'000});
  EXPECT_FALSE(over.Ok());
  EXPECT_EQ(over.Message(),
            "Batch BULK has already received 600000000 units; one batch can receive at most 1,000,000,000 in all. "
            "Receive the rest under another batch number.");
  EXPECT_EQ(Scalar("SELECT qty_received || '|' || qty_remaining FROM stock_batches"), "600000000|600000000");
  // Up to the ceiling exactly, and not one more, even once units were sold.
  EXPECT_EQ(ReceiveOk(pid, "BULK", "2027-01-01", 1, 400'000'000), bid);
  // Selling 5 units leaves 999,999,995, but the ceiling counts what was received. Checked against
  // the remaining units, one more would be let in.
  testing::SellOk(*db, testing::Cart({{pid, 5, ""}}));
  EXPECT_FALSE(ReceiveBatch(*db, {pid, "BULK", "2027-01-01", "", 1, 1}).Ok());
  EXPECT_EQ(Scalar("SELECT qty_received || '|' || qty_remaining FROM stock_batches"), "1000000000|999999995");
  // Another batch number takes the rest; the product's total passes 32 bits.
  ReceiveOk(pid, "BULK2", "2027-01-01", 1, 1'000'000'000);
  ReceiveOk(pid, "BULK3", "2027-01-01", 1, 1'000'000'000);
  // 999,999,995 + 2 x 1,000,000,000 = 2,999,999,995, more than the 2,147,483,647 a signed 32-bit
  // integer can hold. Code that adds up stock needs a wider type.
  EXPECT_EQ(Scalar("SELECT SUM(qty_remaining) FROM stock_batches"), "2999999995");
}

TEST_F(RegistryTest, a_refused_opening_batch_leaves_no_product_behind) {
  TProductInput p = Paracetamol();
  // The product id is 0 because the product has none yet. ReceiveBatch alone would refuse that
  // with its "select a product" message; here the first complaint is about the expiry date.
  const TBatchReceipt bad_expiry{0, "O1", "31/12/2026", "Dawa", 5, 10};
  const auto refused = UpsertProductWithBatch(*db, p, bad_expiry);
  EXPECT_FALSE(refused.Ok());
  EXPECT_EQ(refused.Message(), "Please enter a valid Expiry Date in YYYY-MM-DD format.");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM products"), "0");

  // A refusal found inside the transaction (the batch's ceiling) also undoes
  // the update of an existing product.
  const std::int32_t pid = UpsertOk(p);
  // Leaves room for one more unit. The 2 units sent below under "o1", which is the same batch as
  // O1, would make 1,000,000,001.
  ReceiveOk(pid, "O1", "2027-01-01", 5, 999'999'999);
  p.product_name = "Renamed";
  const auto full = UpsertProductWithBatch(*db, p, TBatchReceipt{0, "o1", "2027-01-01", "", 5, 2});
  EXPECT_FALSE(full.Ok());
  // The new name was part of the refused call, so the old one must still be there.
  EXPECT_EQ(Scalar("SELECT product_name FROM products"), "Paracetamol 500mg");
  EXPECT_EQ(Scalar("SELECT qty_received FROM stock_batches"), "999999999");

  // The same rename now goes through, because O2 is a new batch with its own ceiling.
  const auto both = UpsertProductWithBatch(*db, p, TBatchReceipt{0, "o2", "2027-01-01", "", 5, 2});
  ASSERT_TRUE(both.Ok()) << both.Message();
  // The value returned is the product's id, not the batch's.
  EXPECT_EQ(both.Value(), pid);
  EXPECT_EQ(Scalar("SELECT product_name FROM products"), "Renamed");
  EXPECT_EQ(Scalar("SELECT group_concat(batch_no || ':' || qty_remaining) FROM stock_batches"), "O1:999999999,O2:2");
}

TEST_F(RegistryTest, batch_for_an_unknown_product_is_refused_by_the_database) {
  // 999 is positive, so it passes the check that stops 0 and -4 and is caught by the foreign key.
  // By default SQLite enforces those only on connections that switch them on; without that the
  // batch would be stored with no product.
  const auto id = ReceiveBatch(*db, {999, "L1", "2027-01-01", "", 1, 5});
  EXPECT_FALSE(id.Ok());
  EXPECT_NE(id.Message().find("FOREIGN KEY"), std::string::npos) << id.Message();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM stock_batches"), "0");
  // The store stays usable after the rolled-back failure.
  const std::int32_t pid = UpsertOk(Paracetamol());
  EXPECT_GT(ReceiveOk(pid, "L1", "2027-01-01", 1, 5), 0);
}

TEST_F(RegistryTest, quarantine_takes_a_batch_off_and_receiving_it_again_reactivates_it) {
  const std::int32_t pid = UpsertOk(Paracetamol());
  const std::int32_t bid = ReceiveOk(pid, "Q1", "2027-01-01", 3, 10);
  // Quarantine changes the status only; the 10 units stay on the row.
  EXPECT_TRUE(store::QuarantineBatch(*db, bid, {"DAMAGED", ""}).Ok());
  EXPECT_EQ(Scalar("SELECT status || '|' || qty_remaining FROM stock_batches"), "QUARANTINED|10");
  // Receiving "q1" finds the same row, adds 2 and sets it back to ACTIVE. The status belongs to
  // the whole batch, so the 10 units set aside before become active again with the new ones.
  EXPECT_EQ(ReceiveOk(pid, "q1", "2027-01-01", 3, 2), bid);
  EXPECT_EQ(Scalar("SELECT status || '|' || qty_remaining FROM stock_batches"), "ACTIVE|12");

  // An id that names no batch is refused and changes nothing.
  const auto missing = store::QuarantineBatch(*db, 4242, {"DAMAGED", ""});
  // ASSERT rather than EXPECT, because the next line reads the refusal, which exists only if the
  // call failed.
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Refusal().code, base::refusal::kNotFound);
  EXPECT_EQ(missing.Message(), "Selected batch does not exist in inventory.");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM stock_batches WHERE status = 'QUARANTINED'"), "0");
}

}  // namespace
}  // namespace apotrax::store
