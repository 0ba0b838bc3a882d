/*
 * Runs carts through Checkout against a SQLite store and compares the returned receipt with the
 * rows read back by SQL. The fixture adds products and batches to the open store `db` that it gets
 * from StoreTest, and each test then sells from them, so ids, receipt numbers and stock carry on
 * from one sale to the next within a test. Expected dates and receipt numbers rest on a clock
 * standing at 2026-06-15 10:30:00, except where a test moves it into 2027. Refusals are judged by
 * their exact message and by the stored state staying as it was. Later tests also cover numbering
 * after an older database file is put back, and loading a sale by its receipt number.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "store/backup_copy.h"
#include "tests/support/temp_folder.h"

namespace apotrax::store {
namespace {

using apotrax::testing::StoreTest;

// The result of one sale in a form that can be inspected whether it succeeded or not. After a
// refusal `sale` keeps its default values, so tests can check that receipt_no is still empty.
struct TSaleOutcome {
  bool ok = false;
  std::string message;
  TSaleReceiptRecord sale;
};

class CheckoutTest : public StoreTest {
 protected:
  // Returns the new product's id. It has no parameter for the category, so a test that depends on
  // one calls testing::AddProduct itself.
  std::int32_t Product(const std::string& sku, const std::string& name, double price, const std::string& tax = "EXEMPT",
                       bool controlled = false, const std::string& dosage = "") {
    return testing::AddProduct(*db, {.sku = sku,
                                     .product_name = name,
                                     .unit_label = "Pack",
                                     .sell_price_kes = price,
                                     .tax_mode = tax,
                                     .is_controlled = controlled,
                                     .reorder_level = 5,
                                     .default_dosage = dosage});
  }

  // Returns the new batch's id. The cost is per unit: 8 units drawn as 3 at cost 2 and 5 at cost 3
  // give a sale cost of 21. It defaults to 0 for tests that do not look at costs.
  std::int32_t Batch(std::int32_t product_id, const std::string& batch_no, const std::string& expiry, std::int32_t qty,
                     double cost = 0) {
    return testing::AddBatch(*db, {product_id, batch_no, expiry, "Dawa Ltd", cost, qty});
  }

  // The cart's lines with the payment and names of `in` (a cash sale by default).
  TSaleOutcome Sell(const std::vector<TCartLineInput>& cart, TCheckoutInput in = testing::Cart({})) {
    // `in` is a copy, so a test can pass the same payment and names to several sales. A cart
    // already set in it is replaced here.
    in.cart = cart;
    TSaleOutcome out;
    auto sale = Checkout(*db, in);
    out.ok = sale.Ok();
    out.message = sale.Message();
    // The value is read only after Ok(). Moving from it is fine because the result is local and is
    // not used again.
    if (sale.Ok()) out.sale = std::move(sale.Value());
    return out;
  }

  // Gives the count as text, as Scalar returns it, so callers compare with "5" and not 5.
  std::string Remaining(std::int32_t batch_id) {
    return Scalar("SELECT qty_remaining FROM stock_batches WHERE id = " + std::to_string(batch_id));
  }

  // Everything a sale writes, as one comparable text.
  std::string WrittenState() {
    // Reads like "1:10,2:5 / 0 / 0 / 0 / 0". The last part is SQLite's AUTOINCREMENT counter,
    // which has no row before the first insert, hence the COALESCE to 0. Including it shows
    // whether a failed sale used up an id even though its row is gone.
    return Scalar("SELECT group_concat(id || ':' || qty_remaining, ',') FROM stock_batches") + " / " +
           Scalar("SELECT COUNT(*) FROM dispense_sales") + " / " + Scalar("SELECT COUNT(*) FROM dispense_items") +
           " / " + Scalar("SELECT COUNT(*) FROM controlled_register") + " / " +
           Scalar("SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'dispense_sales'), 0)");
  }
};

// The batches are added out of expiry order, so insertion order alone cannot give the expected
// result. A expires first and gives its 3 units, then 5 of the 8 are still needed. B and C expire
// on the same day; the earlier added B supplies them and C stays at 5.
TEST_F(CheckoutTest, lines_are_served_earliest_expiry_first_and_record_their_batches) {
  const std::int32_t pid = Product("AMX", "Amoxil 250", 20);
  const std::int32_t b = Batch(pid, "B", "2026-12-31", 10, 3);
  const std::int32_t a = Batch(pid, "A", "2026-07-31", 3, 2);
  const std::int32_t c = Batch(pid, "C", "2026-12-31", 5, 4);
  const TSaleOutcome out = Sell({{pid, 8, ""}});
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(Remaining(a), "0");
  EXPECT_EQ(Remaining(b), "5");
  EXPECT_EQ(Remaining(c), "5");
  ASSERT_EQ(out.sale.items.size(), 1u);
  EXPECT_EQ(out.sale.items[0].batches_used, "A (Exp 2026-07-31) x3, B (Exp 2026-12-31) x5");
  // Each unit is costed at its own batch's price: 3 x 2 from A plus 5 x 3 from B is 21. An average
  // over the product's batches would give another figure.
  EXPECT_DOUBLE_EQ(out.sale.total_cost_kes, 3 * 2 + 5 * 3);
  EXPECT_EQ(Scalar("SELECT line_cost_kes || '|' || batches_used FROM dispense_items"),
            "21.0|A (Exp 2026-07-31) x3, B (Exp 2026-12-31) x5");
}

// A batch may be sold up to and including its expiry date. OLD expires a day before the clock's
// date and would come first by expiry, so its untouched 5 units show that it was passed over and
// not merely sorted later.
TEST_F(CheckoutTest, batch_expiring_today_is_sold_and_yesterdays_is_skipped) {
  const std::int32_t pid = Product("ORS", "ORS Sachet", 10);
  const std::int32_t old = Batch(pid, "OLD", "2026-06-14", 5);
  const std::int32_t today = Batch(pid, "TODAY", "2026-06-15", 3);
  const TSaleOutcome out = Sell({{pid, 3, ""}});
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(out.sale.items[0].batches_used, "TODAY (Exp 2026-06-15) x3");
  EXPECT_EQ(Remaining(old), "5");
  EXPECT_EQ(Remaining(today), "0");
}

// The message depends on what is left to sell. With no usable unit but a blocked batch on the
// shelf, it names the batch with the earliest expiry, here EX2 although EX1 was added first. With
// some usable units it gives their count: Mixed Tabs has 52 units on the shelf but reports 2. A
// product without batches reports 0.
TEST_F(CheckoutTest, shortage_messages_name_what_is_really_usable) {
  const std::int32_t expired_only = Product("E1", "Expired Syrup", 10);
  Batch(expired_only, "EX1", "2026-06-14", 5);
  Batch(expired_only, "EX2", "2026-05-01", 5);  // earlier expiry, so it is the first one noted
  const std::int32_t quarantined_only = Product("Q1", "Recalled Cream", 10);
  const std::int32_t qb = Batch(quarantined_only, "QB7", "2027-03-31", 4);
  ASSERT_TRUE(store::QuarantineBatch(*db, qb, {"DAMAGED", ""}).Ok());
  const std::int32_t mixed = Product("M1", "Mixed Tabs", 10);
  Batch(mixed, "OK", "2027-01-01", 2);
  Batch(mixed, "OUT", "2026-01-01", 50);
  const std::int32_t none = Product("N1", "Never Stocked", 10);

  struct Case {
    std::int32_t product_id;
    std::int32_t qty;
    const char* message;
  } cases[] = {
      {expired_only, 1,
       "EXPIRED STOCK BLOCKED: \"Expired Syrup\" Batch EX2 expired on 2026-05-01 and cannot be dispensed!"},
      {quarantined_only, 1,
       "EXPIRED STOCK BLOCKED: \"Recalled Cream\" Batch QB7 expired on 2027-03-31 and cannot be dispensed!"},
      {mixed, 5, "Insufficient unexpired stock for \"Mixed Tabs\": requested 5, only 2 unexpired in stock."},
      {none, 1, "Insufficient unexpired stock for \"Never Stocked\": requested 1, only 0 unexpired in stock."},
  };
  // Taken after the setup and compared once after the loop, so one comparison covers the four
  // refusals together.
  const std::string before = WrittenState();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const TSaleOutcome out = Sell({{c.product_id, c.qty, ""}});
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(out.sale.receipt_no, "");
  }
  EXPECT_EQ(WrittenState(), before);
}

TEST_F(CheckoutTest, line_checks_run_in_cart_order_and_the_guard_after_all_lines) {
  const std::int32_t pid = Product("P1", "Plain", 10);
  Batch(pid, "L1", "2027-01-01", 5);
  const std::int32_t ctl = Product("C1", "Codeine Linctus", 10, "EXEMPT", /*controlled=*/true);
  Batch(ctl, "L2", "2027-01-01", 5);
  struct Case {
    std::vector<TCartLineInput> cart;
    const char* message;
  } cases[] = {
      {{}, "Cart is empty. Add at least one item before completing checkout."},
      {{{pid, 1, ""}, {pid, 0, ""}, {777, 1, ""}}, "Item quantity must be at least 1."},
      {{{pid, 1, ""}, {777, 1, ""}, {pid, -1, ""}}, "Selected item does not exist in inventory."},
      {{{pid, 1'000'000'001, ""}}, "Item quantity cannot be more than 1,000,000,000."},
      // The controlled line lacks both names, but the later shortage is found first.
      {{{ctl, 1, ""}, {pid, 9, ""}},
       "Insufficient unexpired stock for \"Plain\": requested 9, only 5 unexpired in stock."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const TSaleOutcome out = Sell(c.cart);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, c.message);
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM dispense_sales"), "0");
}

TEST_F(CheckoutTest, a_price_stored_beyond_the_ceiling_never_reaches_a_total) {
  // A store written before prices were bounded may hold one that makes every
  // total infinite; such a line is refused and nothing is written.
  const std::int32_t pid = Product("BIG", "Gold Pill", 10);
  Batch(pid, "G1", "2027-01-01", 5);
  // Written straight into the table, since the point is a price that is already stored. Two units
  // at 1e308 would come to 2e308, above the largest double of about 1.8e308, so the line total
  // would be infinite.
  ExecSql("UPDATE products SET sell_price_kes = 1e308 WHERE id = " + std::to_string(pid));
  const std::string before = WrittenState();
  const TSaleOutcome out = Sell({{pid, 2, ""}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message,
            "The selling price of \"Gold Pill\" is not a valid amount. Correct it in the catalogue first.");
  EXPECT_EQ(WrittenState(), before);

  // The ceiling itself sells, and the largest possible line stays finite.
  ExecSql("UPDATE products SET sell_price_kes = 100000000 WHERE id = " + std::to_string(pid));
  // Five units at 100,000,000 give 500,000,000. Even the quantity ceiling of 1,000,000,000 at this
  // price comes to 1e17, far inside the range of a double.
  const TSaleOutcome sold = Sell({{pid, 5, ""}});
  ASSERT_TRUE(sold.ok) << sold.message;
  EXPECT_DOUBLE_EQ(sold.sale.total_kes, 500'000'000.0);
}

// The rows share one store and their order matters. The second row records QK12AB, and the next
// three collide with it whatever their payment mode or letter case. Reordering the rows would
// change both the messages and the receipt numbers.
TEST_F(CheckoutTest, payment_reference_rules) {
  const std::int32_t pid = Product("P1", "Plain", 10);
  Batch(pid, "L1", "2027-01-01", 100);
  const std::string need_ref =
      "Please enter the M-Pesa Confirmation Code, SHA/Insurance Claim No, or Card Slip Reference.";
  // Receipt 0002 is the second row's sale, as the cash sale before it took 0001. Refused rows use
  // no number, which is why the next accepted sale is 0003.
  const std::string dup = "DUPLICATE PAYMENT BLOCKED: Reference \"QK12AB\" was already used on Receipt PHM-2026-0002!";
  struct Case {
    const char* mode;
    const char* ref;
    const char* message;  // empty: accepted
  } cases[] = {
      {"Cash", "", ""},
      {"M-Pesa", " qk12ab ", ""},  // stored upper-cased
      {"M-Pesa", "QK12AB", dup.c_str()},
      {"Cash", "qk12AB", dup.c_str()},
      {"SHA Claim", "qk12ab", dup.c_str()},
      {"M-Pesa", "", need_ref.c_str()},
      {"Card", " \t ", need_ref.c_str()},
      {"SHA Claim", "", need_ref.c_str()},
      {" cash (till float) ", "", ""},
      {"Card", "slip-9", ""},
  };
  // Blank text such as " \t " counts as no reference. The cash rule also accepts " cash (till
  // float) ", so it does not need the exact word "Cash"; that mode is stored trimmed but otherwise
  // as typed.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " / " + c.ref);
    TCheckoutInput in = testing::Cart({});
    in.payment_mode = c.mode;
    in.payment_ref = c.ref;
    const TSaleOutcome out = Sell({{pid, 1, ""}}, in);
    EXPECT_EQ(out.ok, std::string(c.message).empty());
    EXPECT_EQ(out.message, c.message);
  }
  EXPECT_EQ(Scalar("SELECT group_concat(receipt_no || '=' || COALESCE(ref_code, 'NULL') || '=' || payment_mode, ',') "
                   "FROM dispense_sales"),
            "PHM-2026-0001=NULL=Cash,PHM-2026-0002=QK12AB=M-Pesa,PHM-2026-0003=NULL=cash (till float),"
            "PHM-2026-0004=SLIP-9=Card");
}

// The gateway's own reference of a confirmed M-Pesa prompt is taken; other
// text that is not an M-Pesa code is refused before the sale.
TEST_F(CheckoutTest, an_mpesa_sale_takes_the_gateways_reference_of_a_confirmed_prompt) {
  // The accepted form is MERCH_, 14 digits, an underscore and more digits, in either letter case.
  // Each refused row breaks it in one way: 13 digits, a hyphen for the second underscore, digits
  // alone, or a letter in front.
  const std::int32_t pid = Product("P1", "Plain", 10);
  Batch(pid, "L1", "2027-01-01", 100);
  const struct {
    const char* ref;
    bool ok;
  } kCases[] = {{"MERCH_20261218081412_794", true}, {"merch_20261218081413_100", true},
                {"MERCH_2026121808141_794", false}, {"MERCH_20261218081412-794", false},
                {"6001067223344", false},           {"XMERCH_20261218081412_79", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.ref);
    TCheckoutInput in = testing::Cart({});
    // Not the plain "M-Pesa" of other tests: the code check applies to this longer mode name as
    // well.
    in.payment_mode = "M-Pesa Till";
    in.payment_ref = c.ref;
    const TSaleOutcome out = Sell({{pid, 1, ""}}, in);
    EXPECT_EQ(out.ok, c.ok) << out.message;
    if (!c.ok) {
      EXPECT_NE(out.message.find("is not an M-Pesa confirmation code"), std::string::npos) << out.message;
    }
  }
}

// Prices include VAT, so the net part is the price divided by 1.16: 116 splits into 100 and 16.
// Two exempt units at 25 add 50 for a total of 166, and the cost is 60 + 2 x 5 = 70. The
// lower-case "vat16" of the third product is taxed the same way.
TEST_F(CheckoutTest, vat_is_split_out_of_inclusive_prices_without_rounding) {
  const std::int32_t vat = Product("V1", "Sunscreen", 116, "VAT16");
  const std::int32_t exempt = Product("E1", "Paracetamol", 25);
  const std::int32_t odd = Product("V2", "Lotion", 9.99, "vat16");
  Batch(vat, "L1", "2027-01-01", 10, 60);
  Batch(exempt, "L2", "2027-01-01", 10, 5);
  Batch(odd, "L3", "2027-01-01", 10, 1);
  TSaleOutcome out = Sell({{vat, 1, ""}, {exempt, 2, ""}});
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_NEAR(out.sale.taxable_net_kes, 100.0, 1e-9);
  EXPECT_NEAR(out.sale.vat16_kes, 16.0, 1e-9);
  EXPECT_DOUBLE_EQ(out.sale.exempt_subtotal_kes, 50.0);
  EXPECT_DOUBLE_EQ(out.sale.total_kes, 166.0);
  EXPECT_DOUBLE_EQ(out.sale.total_cost_kes, 70.0);

  // An amount that does not divide evenly is kept to full precision.
  out = Sell({{odd, 1, ""}});
  ASSERT_TRUE(out.ok) << out.message;
  // 9.99 / 1.16 is about 8.61207. Rounding to cents would store 8.61 and fail here.
  EXPECT_DOUBLE_EQ(out.sale.taxable_net_kes, 9.99 / 1.16);
  EXPECT_DOUBLE_EQ(out.sale.vat16_kes, 9.99 - 9.99 / 1.16);
  // Seventeen significant digits are enough to restore a double exactly, so this can compare for
  // equality. Plain text conversion in SQLite keeps fewer digits and could hide or cause a small
  // difference.
  EXPECT_EQ(std::stod(Scalar("SELECT printf('%.17g', taxable_net_kes) FROM dispense_sales WHERE id = 2")), 9.99 / 1.16);
}

// The three rows lack the prescriber, the client and both; a single space counts as missing. The
// message names both fields in each case, using the labels of the outlet preset in force.
TEST_F(CheckoutTest, controlled_items_need_both_names_in_the_outlets_own_words) {
  const std::int32_t ctl = Product("C1", "Codeine Linctus", 10, "EXEMPT", /*controlled=*/true);
  const std::int32_t bid = Batch(ctl, "L1", "2027-01-01", 10);
  struct Case {
    const char* preset;
    const char* client;
    const char* prescriber;
    const char* message;
  } cases[] = {
      {"pharmacy", "Jane Wanjiku", " ",
       "CONTROLLED / PRESCRIPTION GUARD: Please enter both Patient / Customer Name and Prescribing Doctor / "
       "Clinician Name before dispensing controlled items."},
      {"agrovet", "", "Dr. Otieno",
       "CONTROLLED / PRESCRIPTION GUARD: Please enter both Farmer / Client Name and Vet Surgeon / Paravet Name "
       "before dispensing controlled items."},
      {"clinic", "", "",
       "CONTROLLED / PRESCRIPTION GUARD: Please enter both Patient Name and Clinical Officer / Doctor Name before "
       "dispensing controlled items."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preset);
    TPharmacySettings s;
    store::LoadSettings(*db, s);
    ApplyOutletPreset(c.preset, s);
    // Saved before the sale because Checkout is handed only the database and the cart input, not
    // these settings.
    ASSERT_TRUE(store::SaveSettings(*db, s).Ok());
    TCheckoutInput in = testing::Cart({});
    in.client_name = c.client;
    in.prescriber_name = c.prescriber;
    const TSaleOutcome out = Sell({{ctl, 1, ""}}, in);
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, c.message);
  }
  EXPECT_EQ(Remaining(bid), "10");
  // The two counts are joined as text, so "00" means no sale and no register entry.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM dispense_sales") + Scalar("SELECT COUNT(*) FROM controlled_register"), "00");
}

TEST_F(CheckoutTest, successful_sale_returns_and_stores_the_complete_record) {
  const std::int32_t ctl = Product("C1", "Codeine Linctus", 12.5, "EXEMPT", /*controlled=*/true, "10ml at night");
  const std::int32_t plain = Product("P1", "Vitamin C", 116, "VAT16", false, "1 daily");
  Batch(ctl, "K1", "2027-01-01", 10, 4);
  // K0 expires before K1 and is past its date; K2 expires after it and is quarantined. If either
  // were counted, the register's balance would exceed 6: with both it would be 6 + 7 + 9 = 22.
  const std::int32_t expired = Batch(ctl, "K0", "2026-01-01", 7, 4);
  const std::int32_t quarantined = Batch(ctl, "K2", "2027-06-01", 9, 4);
  ASSERT_TRUE(store::QuarantineBatch(*db, quarantined, {"DAMAGED", ""}).Ok());
  Batch(plain, "V1", "2027-01-01", 3, 50);
  TCheckoutInput in = testing::Cart({});
  // The mode, names, notes and line note are padded with spaces on purpose. They come back
  // trimmed, and the reference is also upper-cased.
  in.payment_mode = " M-Pesa ";
  in.payment_ref = "sx99";
  in.client_name = " Jane Wanjiku ";
  in.client_phone = "0712 345 678";
  in.prescriber_name = " Dr. Otieno ";
  in.notes = " repeat prescription ";
  const TSaleOutcome out = Sell({{ctl, 4, "  "}, {plain, 1, " after food "}}, in);
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(out.message, "");

  const TSaleReceiptRecord& s = out.sale;
  EXPECT_EQ(s.sale_id, 1);
  EXPECT_EQ(s.receipt_no, "PHM-2026-0001");
  EXPECT_EQ(s.payment_mode, "M-Pesa");
  EXPECT_EQ(s.ref_code, "SX99");
  EXPECT_EQ(s.client_name, "Jane Wanjiku");
  // The spaces are dropped and the leading 0 gives way to the country code 254. A number typed
  // without the 0, such as 712345678, ends up in the same form.
  EXPECT_EQ(s.client_phone, "254712345678");
  EXPECT_EQ(s.prescriber_name, "Dr. Otieno");
  EXPECT_EQ(s.notes, "repeat prescription");
  EXPECT_EQ(s.created_at, "2026-06-15 10:30:00");
  // Four units at 12.50 make 50, plus 116 for the second line. The cost is 4 x 4 plus 50.
  EXPECT_DOUBLE_EQ(s.total_kes, 50 + 116);
  EXPECT_DOUBLE_EQ(s.total_cost_kes, 16 + 50);
  ASSERT_EQ(s.items.size(), 2u);
  const TSaleItemDetail& i0 = s.items[0];
  EXPECT_EQ(i0.product_id, ctl);
  EXPECT_EQ(i0.sku_code, "C1");
  EXPECT_EQ(i0.product_name, "Codeine Linctus");
  EXPECT_EQ(i0.unit_label, "Pack");
  EXPECT_EQ(i0.qty, 4);
  EXPECT_DOUBLE_EQ(i0.unit_price_kes, 12.5);
  EXPECT_DOUBLE_EQ(i0.line_total_kes, 50);
  EXPECT_EQ(i0.tax_mode, "EXEMPT");
  EXPECT_EQ(i0.batches_used, "K1 (Exp 2027-01-01) x4");
  EXPECT_EQ(i0.dosage_text, "10ml at night");  // blank note: the product's default
  EXPECT_TRUE(i0.is_controlled);
  EXPECT_EQ(s.items[1].dosage_text, "after food");
  EXPECT_EQ(s.items[1].tax_mode, "VAT16");
  EXPECT_FALSE(s.items[1].is_controlled);

  // Usable stock after the sale: 10 - 4; expired and quarantined units do not count.
  EXPECT_EQ(Scalar("SELECT sale_id || '|' || receipt_no || '|' || dispensed_at || '|' || sku_code || '|' || "
                   "product_name || '|' || batch_summary || '|' || qty || '|' || client_name || '|' || client_phone "
                   "|| '|' || prescriber_name || '|' || balance_after FROM controlled_register"),
            "1|PHM-2026-0001|2026-06-15 10:30:00|C1|Codeine Linctus|K1 (Exp 2027-01-01) x4|4|Jane Wanjiku|"
            "254712345678|Dr. Otieno|6");
  EXPECT_EQ(Remaining(expired), "7");
  EXPECT_EQ(Remaining(quarantined), "9");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM dispense_items WHERE sale_id = 1"), "2");
}

TEST_F(CheckoutTest, items_that_are_not_dispensed_carry_no_directions) {
  // The category is what sets this product apart, so it is added without the Product helper. It
  // has a default dosage and its cart line carries a note as well, so an empty dosage_text shows
  // that both sources are ignored.
  const std::int32_t paste = testing::AddProduct(*db, {.sku = "TP",
                                                       .product_name = "Toothpaste",
                                                       .category_name = "Oral Care",
                                                       .sell_price_kes = 150,
                                                       .default_dosage = "Use as directed"});
  const std::int32_t amx = Product("AMX", "Amoxicillin", 300, "EXEMPT", false, "1 capsule 3 times a day");
  Batch(paste, "TP-1", "2030-01-01", 10);
  Batch(amx, "AMX-1", "2030-01-01", 10);
  const TSaleOutcome sold = Sell({{paste, 1, "twice daily"}, {amx, 1, ""}});
  ASSERT_TRUE(sold.ok) << sold.message;
  // As answered and as read back for a reprint.
  const std::optional<TSaleReceiptRecord> stored = LoadSaleByReceipt(*db, sold.sale.receipt_no);
  // An assertion that ends the test, because the loop below dereferences the optional.
  ASSERT_TRUE(stored.has_value());
  for (const TSaleReceiptRecord* sale : {&sold.sale, &*stored}) {
    ASSERT_EQ(sale->items.size(), 2u);
    EXPECT_FALSE(sale->items[0].is_dispensed);
    EXPECT_EQ(sale->items[0].dosage_text, "");
    EXPECT_TRUE(sale->items[1].is_dispensed);
    EXPECT_EQ(sale->items[1].dosage_text, "1 capsule 3 times a day");
  }
}

TEST_F(CheckoutTest, repeated_product_lines_never_plan_the_same_units_twice) {
  const std::int32_t ctl = Product("C1", "Codeine Linctus", 10, "EXEMPT", /*controlled=*/true);
  const std::int32_t x = Batch(ctl, "X", "2026-09-30", 5, 1);
  const std::int32_t y = Batch(ctl, "Y", "2026-12-31", 5, 2);
  TCheckoutInput names = testing::Cart({});
  names.client_name = "Jane";
  names.prescriber_name = "Dr. Otieno";

  // 4 + 7 of 10: the second line sees only the 6 the first left.
  TSaleOutcome out = Sell({{ctl, 4, ""}, {ctl, 7, ""}}, names);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message,
            "Insufficient unexpired stock for \"Codeine Linctus\": requested 7, only 6 unexpired in stock.");
  // The first line could have been served by itself, yet X and Y are both still full. Units
  // planned for an accepted line do not leave the shelf when a later line fails.
  EXPECT_EQ(Remaining(x) + "," + Remaining(y), "5,5");

  // The lines use up exactly the 10 units. The first takes 4 from X, the second the last 1 of X
  // and 3 of Y, and the third the remaining 2 of Y.
  out = Sell({{ctl, 4, ""}, {ctl, 4, ""}, {ctl, 2, ""}}, names);
  ASSERT_TRUE(out.ok) << out.message;
  ASSERT_EQ(out.sale.items.size(), 3u);
  EXPECT_EQ(out.sale.items[0].batches_used, "X (Exp 2026-09-30) x4");
  EXPECT_EQ(out.sale.items[1].batches_used, "X (Exp 2026-09-30) x1, Y (Exp 2026-12-31) x3");
  EXPECT_EQ(out.sale.items[2].batches_used, "Y (Exp 2026-12-31) x2");
  EXPECT_DOUBLE_EQ(out.sale.total_cost_kes, 4 * 1 + (1 * 1 + 3 * 2) + 2 * 2);
  EXPECT_EQ(Remaining(x) + "," + Remaining(y), "0,0");
  // Each register row holds the balance after its own line, not after the whole sale: 10 - 4 = 6,
  // then 2, then 0. The inner ORDER BY feeds the rows to group_concat in the order they were
  // written.
  EXPECT_EQ(Scalar("SELECT group_concat(balance_after, ',') FROM (SELECT balance_after FROM controlled_register "
                   "ORDER BY id)"),
            "6,2,0");

  // Usable stock taken up by an earlier line is reported as a shortage of what
  // is left, not as blocked stock, even when expired units remain on the shelf.
  const std::int32_t plain = Product("P1", "Plain", 10);
  const std::int32_t usable = Batch(plain, "U1", "2027-01-01", 3);
  Batch(plain, "OLD", "2026-01-01", 5);
  out = Sell({{plain, 3, ""}, {plain, 1, ""}});
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message, "Insufficient unexpired stock for \"Plain\": requested 1, only 0 unexpired in stock.");
  EXPECT_EQ(Remaining(usable), "3");
}

TEST_F(CheckoutTest, database_failure_while_writing_leaves_everything_as_before) {
  const std::int32_t ctl = Product("C1", "Codeine Linctus", 10, "EXEMPT", /*controlled=*/true);
  const std::int32_t a = Product("A1", "Amoxil", 20);
  const std::int32_t b = Product("B1", "Brufen", 30);
  Batch(ctl, "K1", "2027-01-01", 10);
  Batch(a, "A1", "2027-01-01", 10);
  Batch(a, "A2", "2027-02-01", 10);
  Batch(b, "B1", "2027-01-01", 10);
  TCheckoutInput in = testing::Cart({});
  in.payment_mode = "M-Pesa";
  in.payment_ref = "FAIL01";
  in.client_name = "Jane";
  in.prescriber_name = "Dr. Otieno";
  // The cart is built to touch many rows before it fails: a controlled line that needs a register
  // entry, a line of 12 that spans two batches, and a last line for the trigger to stop.
  const std::vector<TCartLineInput> cart = {{ctl, 2, ""}, {a, 12, ""}, {b, 1, ""}};
  const std::string before = WrittenState();

  // The trigger fires when the sale already has two items, so it stops the third insert.
  // RAISE(ABORT) undoes just that one statement and leaves an open transaction as it is. The state
  // can therefore match `before` only if the sale itself rolls back its earlier writes.
  ExecSql(
      "CREATE TRIGGER fail_third_line BEFORE INSERT ON dispense_items WHEN (SELECT COUNT(*) FROM dispense_items "
      "WHERE sale_id = NEW.sale_id) = 2 BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  TSaleOutcome out = Sell(cart, in);
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message, "injected failure");
  EXPECT_EQ(out.sale.receipt_no, "");
  EXPECT_EQ(WrittenState(), before);

  // The same store goes on working; the reference was not used up and the
  // receipt number drawn again is the same.
  ExecSql("DROP TRIGGER fail_third_line;");
  out = Sell(cart, in);
  ASSERT_TRUE(out.ok) << out.message;
  EXPECT_EQ(out.sale.receipt_no, "PHM-2026-0001");
  EXPECT_EQ(out.sale.sale_id, 1);
  // In batch order: 10 - 2 = 8, then 12 units taken as 10 from A1 and 2 from A2, leaving 0 and 8,
  // then 10 - 1 = 9.
  EXPECT_EQ(Scalar("SELECT group_concat(qty_remaining, ',') FROM (SELECT qty_remaining FROM stock_batches ORDER BY "
                   "id)"),
            "8,0,8,9");
  // Two counts joined as text: 3 items and 1 register entry, not thirty-one.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM dispense_items") + Scalar("SELECT COUNT(*) FROM controlled_register"), "31");
}

TEST_F(CheckoutTest, receipt_numbers_follow_the_sale_id_with_at_least_four_digits) {
  // Asking for the next number does not use it up, as the first sale below still gets 0001.
  EXPECT_EQ(store::NextReceiptNo(*db), "PHM-2026-0001");
  const std::int32_t pid = Product("P1", "Plain", 10);
  // Expires at the end of 2027 so that it can still be sold after the clock moves to January of
  // that year.
  Batch(pid, "L1", "2027-12-31", 10);
  TSaleOutcome first = Sell({{pid, 1, ""}});
  TSaleOutcome second = Sell({{pid, 1, ""}});
  ASSERT_TRUE(first.ok && second.ok) << first.message << second.message;
  EXPECT_EQ(first.sale.receipt_no, "PHM-2026-0001");
  EXPECT_EQ(second.sale.receipt_no, "PHM-2026-0002");
  EXPECT_EQ(second.sale.sale_id, 2);
  // Sales without a reference all store NULL and do not collide.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM dispense_sales WHERE ref_code IS NULL"), "2");

  // The number does not restart with the year and grows past four digits.
  ExecSql(
      "INSERT INTO dispense_sales (id, receipt_no, payment_mode, total_kes, created_at) "
      "VALUES (12344, 'PHM-2026-12344', 'Cash', 0, '2026-06-15 10:00:00');");
  // The year in the number comes from the clock and the digits from the sale id. The row inserted
  // with id 12344 makes 12345 the next id, and four digits are a minimum width, not a limit.
  platform::TClockPin next_year(platform::TLocalTime{2027, 1, 2, 9, 0, 0});
  EXPECT_EQ(store::NextReceiptNo(*db), "PHM-2027-12345");
  TSaleOutcome third = Sell({{pid, 1, ""}});
  ASSERT_TRUE(third.ok) << third.message;
  EXPECT_EQ(third.sale.receipt_no, "PHM-2027-12345");
  EXPECT_EQ(third.sale.sale_id, 12345);
}

// The highest receipt number handed out is kept beside the store, so a store
// file put back from an older copy continues after it instead of issuing a
// number a customer already holds.
TEST_F(CheckoutTest, receipt_numbers_are_never_reused_when_an_older_store_file_is_put_back) {
  namespace fs = std::filesystem;
  const std::int32_t pid = Product("P1", "Plain", 10);
  Batch(pid, "L1", "2027-12-31", 50);
  ASSERT_TRUE(Sell({{pid, 1, ""}}).ok);
  ASSERT_TRUE(Sell({{pid, 1, ""}}).ok);
  const std::string older = base.File("older.sqlite3");
  // The store is open at this point, and recent commits may still sit in the -wal file, so a plain
  // copy of the main file could miss them. The snapshot holds two sales; numbers 3 and 4 are
  // issued after it.
  SnapshotDatabaseFile(DatabasePath(), older);
  ASSERT_TRUE(Sell({{pid, 1, ""}}).ok);
  const TSaleOutcome fourth = Sell({{pid, 1, ""}});
  ASSERT_EQ(fourth.sale.receipt_no, "PHM-2026-0004");
  // While selling, the mark on disk already covers every number issued.
  {
    std::ifstream mark(DatabasePath() + ".receipt-mark");
    std::int64_t saved = 0;
    // Reads just the first number of the mark. It may be above 4, since numbers can be reserved
    // ahead of their use.
    ASSERT_TRUE(mark >> saved);
    EXPECT_GE(saved, 4);
  }

  // The program stops, the older file is put in place, the program starts.
  CloseStore();
  // The -wal and -shm files belong to the database being replaced, and SQLite might apply a
  // leftover log to the older file. Removing a file that is not there is no error, so it does not
  // matter whether closing already deleted them.
  for (const char* suffix : {"-wal", "-shm"}) fs::remove(DatabasePath() + suffix);
  fs::copy_file(older, DatabasePath(), fs::copy_options::overwrite_existing);
  OpenStore();
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM dispense_sales"), "2");
  // The restored file ends at sale 2, but 3 and 4 were already handed out, so numbering resumes at
  // 5. After an orderly close there is no gap. The sale id jumps to 5 as well, because the two go
  // together.
  EXPECT_EQ(NextReceiptNo(*db), "PHM-2026-0005");
  const TSaleOutcome after = Sell({{pid, 1, ""}});
  ASSERT_TRUE(after.ok) << after.message;
  EXPECT_EQ(after.sale.receipt_no, "PHM-2026-0005");
  EXPECT_EQ(after.sale.sale_id, 5);
  const TSaleOutcome next = Sell({{pid, 1, ""}});
  EXPECT_EQ(next.sale.receipt_no, "PHM-2026-0006");

  // A run that stopped without closing left its reservation (40) and the
  // floor it had on disk when it wrote it. A store holding the floor lost no
  // answered sale: numbering goes on without a gap. A store short of the
  // floor is older content put back: the whole reservation is skipped. A mark
  // of one number (an earlier version's) is all reservation.
  const struct {
    const char* mark;
    const char* next;
  } kMarks[] = {
      {"40 6\n", "PHM-2026-0007"}, {"40 5\n", "PHM-2026-0007"}, {"40 7\n", "PHM-2026-0041"}, {"40\n", "PHM-2026-0041"}};
  // No row makes a sale, so the store's highest number stays 6. Floors of 6 and 5 are reached and
  // the next number is 7. A floor of 7 is not, so numbering starts after the reservation, at 41.
  // The mark is written between closing and opening so that the newly opened store starts from it.
  for (const auto& m : kMarks) {
    CloseStore();
    { std::ofstream(DatabasePath() + ".receipt-mark", std::ios::trunc) << m.mark; }
    OpenStore();
    EXPECT_EQ(NextReceiptNo(*db), m.next) << m.mark;
  }
}

TEST_F(CheckoutTest, sale_is_found_by_its_exact_receipt_number) {
  const std::int32_t a = Product("A1", "Amoxil", 20, "EXEMPT", false, "1 cap tds");
  const std::int32_t b = Product("B1", "Brufen", 30, "VAT16");
  const std::int32_t c = Product("C1", "Cetrizine", 5);
  Batch(a, "LA", "2027-01-01", 10, 2);
  Batch(b, "LB", "2027-01-01", 10, 3);
  Batch(c, "LC", "2027-01-01", 10, 1);
  TCheckoutInput in = testing::Cart({});
  in.notes = "walk-in";
  in.client_phone = "712345678";
  // The cart order differs from the order in which the products were added, so the check for
  // "C1A1B1" below shows that lines are loaded in the order they were sold.
  const TSaleOutcome sold = Sell({{c, 3, "at night"}, {a, 1, ""}, {b, 2, ""}}, in);
  ASSERT_TRUE(sold.ok) << sold.message;

  const auto found = LoadSaleByReceipt(*db, " \tPHM-2026-0001 ");
  // Spaces and tabs around the number are ignored, but letter case is not: the lower-case form
  // further down finds nothing.
  ASSERT_TRUE(found.has_value());
  const TSaleReceiptRecord& loaded = *found;
  EXPECT_EQ(loaded.sale_id, sold.sale.sale_id);
  EXPECT_EQ(loaded.receipt_no, "PHM-2026-0001");
  EXPECT_EQ(loaded.payment_mode, "Cash");
  // A sale without a reference is stored with NULL and loaded as empty text.
  EXPECT_EQ(loaded.ref_code, "");
  EXPECT_EQ(loaded.client_phone, "254712345678");
  EXPECT_EQ(loaded.notes, "walk-in");
  EXPECT_EQ(loaded.created_at, "2026-06-15 10:30:00");
  EXPECT_DOUBLE_EQ(loaded.total_kes, sold.sale.total_kes);
  EXPECT_DOUBLE_EQ(loaded.total_cost_kes, sold.sale.total_cost_kes);
  EXPECT_DOUBLE_EQ(loaded.exempt_subtotal_kes, sold.sale.exempt_subtotal_kes);
  EXPECT_DOUBLE_EQ(loaded.taxable_net_kes, sold.sale.taxable_net_kes);
  EXPECT_DOUBLE_EQ(loaded.vat16_kes, sold.sale.vat16_kes);
  // Stops the test on a wrong count, as the loop indexes three items in both lists.
  ASSERT_EQ(loaded.items.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const TSaleItemDetail& got = loaded.items[i];
    const TSaleItemDetail& want = sold.sale.items[i];
    EXPECT_EQ(got.product_id, want.product_id);
    EXPECT_EQ(got.sku_code, want.sku_code);
    EXPECT_EQ(got.product_name, want.product_name);
    EXPECT_EQ(got.unit_label, want.unit_label);
    EXPECT_EQ(got.qty, want.qty);
    EXPECT_DOUBLE_EQ(got.unit_price_kes, want.unit_price_kes);
    EXPECT_DOUBLE_EQ(got.line_total_kes, want.line_total_kes);
    EXPECT_EQ(got.tax_mode, want.tax_mode);
    EXPECT_EQ(got.batches_used, want.batches_used);
    EXPECT_EQ(got.dosage_text, want.dosage_text);
    EXPECT_EQ(got.is_controlled, want.is_controlled);
  }
  EXPECT_EQ(loaded.items[0].sku_code + loaded.items[1].sku_code + loaded.items[2].sku_code, "C1A1B1");
  EXPECT_EQ(loaded.items[0].dosage_text, "at night");
  EXPECT_EQ(loaded.items[1].dosage_text, "1 cap tds");

  // The three misses are a different letter case, a number not issued yet and empty text. Each
  // gives an empty optional, not an error or a nearby sale.
  for (const char* missing : {"phm-2026-0001", "PHM-2026-0002", ""}) {
    SCOPED_TRACE(missing);
    EXPECT_FALSE(LoadSaleByReceipt(*db, missing).has_value());
  }
}

}  // namespace
}  // namespace apotrax::store
