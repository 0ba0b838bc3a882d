/*
 * Saves patient refills and supplier returns through the store and reads the stored columns back,
 * checking defaults, clean-up of typed text, refusal messages and the effect on stock. Saved()
 * flattens each result into a TSaved, so a test can look at id and message whether or not the save
 * went through. Refill tests start from an empty table; return tests start from five batches
 * seeded over a second connection. That same route plants a trigger to make one insert fail, which
 * shows that the stock deduction and the return record stand or fall together.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "tests/support/temp_folder.h"

namespace apotrax::store {
namespace {

using apotrax::testing::StoreTest;

// What a save answered: on a refusal the id is 0 and the message says why.
struct TSaved {
  // The defaults differ from what a finished save gives: 0 or a real id, and an empty message on
  // success. A TSaved that was never filled therefore shows up in a check.
  bool ok = false;
  std::int32_t id = -1;
  std::string message = "stale";
};

// Value() is read only when Ok() holds; a refusal gets id 0 instead.
TSaved Saved(const base::TResult<std::int32_t>& result) {
  return TSaved{result.Ok(), result.Ok() ? result.Value() : 0, result.Message()};
}

// Runs SQL through a connection of its own, as another program would: stock
// set-up, and triggers that make a chosen write fail for real.
void ExecOutside(const std::string& db_path, const std::string& sql) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(db_path.c_str(), &raw) != SQLITE_OK) {
    // sqlite3_open can hand back a handle even when it fails, and that handle still has to be
    // closed. Closing a null one does nothing.
    sqlite3_close_v2(raw);
    throw std::runtime_error("cannot open database");
  }
  char* error = nullptr;
  // Runs the statements in the string one after another and stops at the first that fails, so one
  // call can seed several tables.
  int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &error);
  // Copies the text before sqlite3_free releases it. The pointer stays null when no error
  // occurred, and a std::string must not be built from null.
  std::string text = error ? error : "";
  sqlite3_free(error);
  // Closes before the throw below, so a failed statement does not leave a second connection open
  // on the database the store is using.
  sqlite3_close_v2(raw);
  if (rc != SQLITE_OK) throw std::runtime_error(text);
}

class RefillTest : public StoreTest {
 protected:
  // Puts the arguments that the tests vary most first; the brace list sorts them back into the
  // record's field order. An empty string stands for a field the user left blank.
  TSaved Save(std::int32_t id, const std::string& patient, const std::string& medicine, const std::string& last = "",
              const std::string& next = "", const std::string& status = "", const std::string& phone = "",
              const std::string& condition = "", const std::string& dosage = "") {
    return Saved(SaveRefill(*db, {id, patient, phone, condition, medicine, dosage, last, next, status}));
  }
  // The column name goes straight into the SQL text, so pass only names written in the test.
  // Values come back as text, which is why numbers are compared as strings.
  std::string Col(std::int32_t id, const std::string& column) {
    return Scalar("SELECT " + column + " FROM patient_refills WHERE id = " + std::to_string(id));
  }
};

TEST_F(RefillTest, new_refill_with_names_only_gets_defaults_from_today) {
  // Id 0 asks for a new record. With no dates given, the last one becomes today and the next one
  // 30 days later: 2026-06-15 + 30 = 2026-07-15. That is beyond the due limit, hence "Active".
  TSaved s = Save(0, "  Wanjiru Kamau ", " Amlodipine 5mg\t", "", "", "", "0712 345 678");
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.message, "");
  ASSERT_GT(s.id, 0);
  EXPECT_EQ(Col(s.id, "patient_name"), "Wanjiru Kamau");
  EXPECT_EQ(Col(s.id, "medicine_name"), "Amlodipine 5mg");
  // Blanks are dropped and the leading 0 gives way to the country code 254.
  EXPECT_EQ(Col(s.id, "phone"), "254712345678");
  EXPECT_EQ(Col(s.id, "condition_name"), "Hypertension");
  EXPECT_EQ(Col(s.id, "last_dispensed"), "2026-06-15");
  EXPECT_EQ(Col(s.id, "next_refill_date"), "2026-07-15");
  EXPECT_EQ(Col(s.id, "status"), "Active");

  // A negative id also means a new record, not an update.
  TSaved second = Save(-1, "Otieno", "Metformin", "", "", "", "", "Diabetes", " 1 tab bd ");
  ASSERT_TRUE(second.ok);
  EXPECT_GT(second.id, s.id);
  EXPECT_EQ(Col(second.id, "condition_name"), "Diabetes");
  EXPECT_EQ(Col(second.id, "dosage_note"), "1 tab bd");
}

TEST_F(RefillTest, dates_and_status_follow_the_due_rule) {
  // Today is 2026-06-15; a refill is due unless its next date is after 2026-06-22.
  struct Case {
    // A blank or unreadable last date becomes today, and a blank or unreadable next date becomes
    // last + 30 days. For example, 2026-02-30 does not exist, so 2026-01-10 + 30 gives 2026-02-09,
    // which has passed and is due.
    const char* last;
    const char* next;
    // A typed status is trimmed and kept as it is: "Completed" stays although its next date,
    // 2026-06-01, would make a blank status "Due for Refill".
    const char* status;
    const char* stored_last;
    const char* stored_next;
    const char* stored_status;
  } cases[] = {
      {"", "2026-06-20", "", "2026-06-15", "2026-06-20", "Due for Refill"},
      {"", "2026-06-22", "", "2026-06-15", "2026-06-22", "Due for Refill"},
      {"", "2026-06-23", "", "2026-06-15", "2026-06-23", "Active"},
      {"2026-04-01", "", "", "2026-04-01", "2026-05-01", "Due for Refill"},
      {" 2026-06-10 ", "12/05/2025", "", "2026-06-10", "2026-07-10", "Active"},
      {"15/06/2026", "2026-13-01", "", "2026-06-15", "2026-07-15", "Active"},
      {"2026-01-10", "2026-02-30", "", "2026-01-10", "2026-02-09", "Due for Refill"},
      {"", "2026-06-01", "  Completed ", "2026-06-15", "2026-06-01", "Completed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.last) + " | " + c.next + " | " + c.status);
    TSaved s = Save(0, "Patient", "Medicine", c.last, c.next, c.status);
    ASSERT_TRUE(s.ok) << s.message;
    EXPECT_EQ(Col(s.id, "last_dispensed"), c.stored_last);
    EXPECT_EQ(Col(s.id, "next_refill_date"), c.stored_next);
    EXPECT_EQ(Col(s.id, "status"), c.stored_status);
  }
}

TEST_F(RefillTest, update_keeps_the_id_and_a_missing_id_is_refused_and_stores_nothing) {
  TSaved first = Save(0, "Achieng", "Losartan", "2026-06-01");
  ASSERT_TRUE(first.ok);
  TSaved updated = Save(first.id, "Achieng Odhiambo", "Losartan 50mg", "2026-06-14", "", "Stopped");
  ASSERT_TRUE(updated.ok) << updated.message;
  EXPECT_EQ(updated.id, first.id);
  EXPECT_EQ(Col(first.id, "patient_name"), "Achieng Odhiambo");
  EXPECT_EQ(Col(first.id, "medicine_name"), "Losartan 50mg");
  // The update left the next date blank, so it is worked out again from the new last date,
  // 2026-06-14 + 30. The 2026-07-01 from the first save is not kept.
  EXPECT_EQ(Col(first.id, "next_refill_date"), "2026-07-14");
  EXPECT_EQ(Col(first.id, "status"), "Stopped");

  // An SQL UPDATE that matches no row still succeeds, so an unknown id has to be noticed
  // separately. It must neither report success nor turn into an insert.
  TSaved missing = Save(9999, "Nobody", "Nothing");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.message, "Selected refill record does not exist.");
  EXPECT_EQ(missing.id, 0);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM patient_refills"), "1");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM patient_refills WHERE patient_name = 'Nobody'"), "0");
}

TEST_F(RefillTest, missing_names_are_refused_in_order_and_store_nothing) {
  // Blanks and tabs count as empty. The first case lacks both names and gets the patient's
  // message, which fixes the order of the checks.
  struct Case {
    const char* patient;
    const char* medicine;
    const char* message;
  } cases[] = {
      {"", "", "Please enter the patient's full name."},
      {" \t", "Amlodipine", "Please enter the patient's full name."},
      {"Wanjiru", "  ", "Please enter or select the chronic medicine name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TSaved s = Save(0, c.patient, c.medicine);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.id, 0);
    EXPECT_EQ(s.message, c.message);
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM patient_refills"), "0");
}

class SupplierReturnTest : public StoreTest {
 protected:
  // Products 1 "Amoxil 500" and 2 "Augmentin 625" both hold a batch B1, so
  // the return's medicine name decides which one is reduced.
  void SetUp() override {
    // The inserts below need the tables to be there, so the base set-up has to run first.
    StoreTest::SetUp();
    // The batches hold 20 + 12 + 3 + 0 + 4 = 39 units, the starting point for the sum checked
    // later. EMPTY9 is empty under product 2 but holds 4 under product 1, so taking stock from the
    // wrong product would show.
    ExecOutside(DatabasePath(),
                "INSERT INTO products (id, sku_code, product_name, sell_price_kes, created_at) VALUES "
                "(1, 'AMX500', 'Amoxil 500', 120, '2026-06-01 09:00'), "
                "(2, 'AUG625', 'Augmentin 625', 450, '2026-06-01 09:00');"
                "INSERT INTO stock_batches (id, product_id, batch_no, expiry_date, qty_received, qty_remaining, "
                "received_at) VALUES "
                "(10, 1, 'B1', '2027-01-31', 20, 20, '2026-06-01 09:00'), "
                "(11, 2, 'B1', '2027-03-31', 12, 12, '2026-06-01 09:00'), "
                "(12, 1, 'LOT7', '2026-12-31', 10, 3, '2026-06-01 09:00'), "
                "(13, 2, 'EMPTY9', '2026-12-31', 5, 0, '2026-06-01 09:00'), "
                "(14, 1, 'EMPTY9', '2026-12-31', 5, 4, '2026-06-01 09:00');");
  }
  TSaved Return(const std::string& medicine, const std::string& batch, std::int32_t qty,
                const std::string& supplier = "Dawa Distributors", const std::string& date = "", double credit = 100,
                const std::string& reason = "") {
    return Saved(SaveSupplierReturn(*db, {date, supplier, medicine, batch, qty, credit, reason}));
  }
  std::string Left(int batch_id) {
    return Scalar("SELECT qty_remaining FROM stock_batches WHERE id = " + std::to_string(batch_id));
  }
  std::string Col(std::int32_t id, const std::string& column) {
    return Scalar("SELECT " + column + " FROM supplier_returns WHERE id = " + std::to_string(id));
  }
};

TEST_F(SupplierReturnTest, return_of_what_is_left_empties_the_batch_and_is_recorded_as_entered) {
  // Product and batch are matched without regard to case or outer blanks. The record keeps the
  // medicine name as typed apart from trimming, while the batch number is stored in capitals.
  // Three is exactly what LOT7 has left, so this is the largest return it allows.
  TSaved s = Return(" amoxil 500 ", " lot7 ", 3, "  Dawa Distributors ", "", -40, "  expired ");
  ASSERT_TRUE(s.ok) << s.message;
  EXPECT_EQ(s.message, "");
  ASSERT_GT(s.id, 0);
  EXPECT_EQ(Left(12), "0");
  EXPECT_EQ(Col(s.id, "qty"), "3");
  EXPECT_EQ(Col(s.id, "batch_no"), "LOT7");
  EXPECT_EQ(Col(s.id, "medicine_name"), "amoxil 500");
  EXPECT_EQ(Col(s.id, "supplier_name"), "Dawa Distributors");
  EXPECT_EQ(Col(s.id, "return_date"), "2026-06-15");
  // A negative credit is stored as zero, not refused. The ".0" comes from SQLite writing a
  // floating-point value as text.
  EXPECT_EQ(Col(s.id, "credit_value_kes"), "0.0");
  EXPECT_EQ(Col(s.id, "reason"), "expired");

  // A return without a batch number touches no stock; its date is kept as typed.
  TSaved again = Return("Amoxil 500", "", 2, "Dawa", "03/07/2026", 250.5);
  ASSERT_TRUE(again.ok) << again.message;
  EXPECT_GT(again.id, s.id);
  EXPECT_EQ(Col(again.id, "return_date"), "03/07/2026");
  EXPECT_EQ(Col(again.id, "credit_value_kes"), "250.5");
  // Of the 39 seeded units only the three from LOT7 are gone; the second return of 2 took none.
  EXPECT_EQ(Scalar("SELECT SUM(qty_remaining) FROM stock_batches"), "36");
}

TEST_F(SupplierReturnTest, the_batch_is_taken_only_from_the_named_product_and_only_what_it_holds) {
  // The rows run in order on the same stock. The last one returns all 20 units of product 1's B1,
  // which works only if the refused return of 25 before it took nothing.
  struct Case {
    const char* medicine;
    const char* batch;
    int qty;
    int changed_batch;    // 0: no stock changes
    const char* left;     // what the changed batch holds afterwards
    const char* refused;  // the refusal, or nullptr when the return is recorded
  } cases[] = {
      // Both products hold B1: the one named is reduced, whatever the case typed.
      {"AUGMENTIN 625", "b1", 4, 11, "8", nullptr},
      {"amoxil 500", "empty9", 4, 14, "0", nullptr},
      {"Amoxil 500", "  ", 2, 0, "", nullptr},  // no batch number: recorded, no stock taken
      // More than the batch holds: refused, naming what is left, instead of
      // recording more than leaves the shelf.
      {"Amoxil 500", "B1", 25, 0, "",
       "Batch B1 of \"Amoxil 500\" has only 20 left; a return of 25 cannot be recorded."},
      // The named product's batch is empty; the other product's EMPTY9 is never touched.
      {"Augmentin 625", "EMPTY9", 2, 0, "",
       "Batch EMPTY9 of \"Augmentin 625\" has only 0 left; a return of 2 cannot be recorded."},
      // No product of that name holds the batch: another product's stock is never taken.
      {"Augmentin 1g", "B1", 3, 0, "",
       "No product named \"Augmentin 1g\" has a batch B1 in stock. Check the medicine name and the batch number, or "
       "choose "
       "\"not from stock\" for goods that were never entered into stock."},
      {"Amoxil 500", "NOSUCH", 2, 0, "",
       "No product named \"Amoxil 500\" has a batch NOSUCH in stock. Check the medicine name and the batch number, or "
       "choose "
       "\"not from stock\" for goods that were never entered into stock."},
      {"Amoxil 500", "B1", 20, 10, "0", nullptr},
  };
  int recorded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.medicine) + " / " + c.batch);
    // Only the chosen batch may change, and only to the expected value.
    std::map<int, std::string> expected;
    // Reads the stock afresh on each pass, because earlier rows have already reduced some batches.
    for (int id : {10, 11, 12, 13, 14}) expected[id] = Left(id);
    if (c.changed_batch != 0) expected[c.changed_batch] = c.left;

    TSaved s = Return(c.medicine, c.batch, c.qty);
    if (c.refused) {
      EXPECT_FALSE(s.ok);
      EXPECT_EQ(s.message, c.refused);
    } else {
      ASSERT_TRUE(s.ok) << s.message;
      ++recorded;
      EXPECT_EQ(Col(s.id, "qty"), std::to_string(c.qty));
      // A batch number of blanks is stored as an empty string, by the same trimming and capitals
      // as the others.
      EXPECT_EQ(Col(s.id, "batch_no"), base::UpperAscii(base::Trim(c.batch)));
    }
    for (const auto& [id, left] : expected) EXPECT_EQ(Left(id), left) << "batch " << id;
  }
  // Four of the eight rows are recorded; a refusal must not leave a record behind.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM supplier_returns"), std::to_string(recorded));
}

TEST_F(SupplierReturnTest, refusals_come_in_order_and_touch_nothing) {
  // The checks run supplier, medicine, quantity, credit. The first row breaks the first three at
  // once and hears only about the supplier. NaN has its own row because it compares false with any
  // limit, so a plain "credit > limit" test would let it in.
  struct Case {
    const char* supplier;
    const char* medicine;
    int qty;
    double credit;
    const char* message;
  } cases[] = {
      {" ", "", 0, 1, "Please enter the Supplier or Distributor Name."},
      {"Dawa", "\t", 0, 1, "Please enter or select the Medicine Name being returned."},
      {"Dawa", "Amoxil 500", 0, 1, "Return quantity must be at least 1."},
      {"Dawa", "Amoxil 500", -3, 1, "Return quantity must be at least 1."},
      {"Dawa", "Amoxil 500", 1'000'000'001, 1, "Return quantity cannot be more than 1,000,000,000."},
      {"Dawa", "Amoxil 500", 1, 1e308, "Credit value must be a number no larger than KES 100,000,000."},
      {"Dawa", "Amoxil 500", 1, 100'000'000.01, "Credit value must be a number no larger than KES 100,000,000."},
      {"Dawa", "Amoxil 500", 1, std::numeric_limits<double>::infinity(),
       "Credit value must be a number no larger than KES 100,000,000."},
      {"Dawa", "Amoxil 500", 1, std::numeric_limits<double>::quiet_NaN(),
       "Credit value must be a number no larger than KES 100,000,000."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // B1 exists and holds 20, so the batch itself gives no reason to refuse. The quantity of
    // 1,000,000,001 is also more than B1 holds, yet the ceiling's message is expected: that check
    // comes before the stock is compared.
    TSaved s = Return(c.medicine, "B1", c.qty, c.supplier, "", c.credit);
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.id, 0);
    EXPECT_EQ(s.message, c.message);
  }
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM supplier_returns"), "0");
  EXPECT_EQ(Left(10), "20");
  // The ceiling itself is accepted.
  EXPECT_TRUE(Return("Amoxil 500", "B1", 1, "Dawa", "", 100'000'000).ok);
}

TEST_F(SupplierReturnTest, failed_record_insert_rolls_back_the_deduction) {
  // RAISE(ABORT) undoes just the failing statement and leaves the transaction open with its
  // earlier changes. The 20 units seen below therefore depend on the store rolling back the whole
  // transaction itself.
  ExecOutside(DatabasePath(),
              "CREATE TRIGGER fail_return BEFORE INSERT ON supplier_returns "
              "BEGIN SELECT RAISE(ABORT, 'injected failure'); END;");
  TSaved s = Return("Amoxil 500", "B1", 5);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.id, 0);
  // Looks for the trigger's text inside the message, so the store may put words of its own around
  // it.
  EXPECT_NE(s.message.find("injected failure"), std::string::npos) << s.message;
  EXPECT_EQ(Left(10), "20");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM supplier_returns"), "0");

  // The store is left clean: once the fault is gone the same return goes through.
  ExecOutside(DatabasePath(), "DROP TRIGGER fail_return;");
  // A transaction left open by the failure would get in the way of this second attempt. It takes 5
  // from the untouched 20.
  TSaved retry = Return("Amoxil 500", "B1", 5);
  ASSERT_TRUE(retry.ok) << retry.message;
  EXPECT_EQ(Left(10), "15");
}

}  // namespace
}  // namespace apotrax::store
