// The records, import and report routes through the real server: member
// defaults and snake_case alternatives, the upload file, the template, report
// preview and export, and file-system failures answered as failures.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/engine_inprocess.h"

namespace apotrax::api {
namespace {

using apotrax::testing::EngineTest;
using apotrax::testing::ReadFile;
using apotrax::testing::WriteFile;
using J = nlohmann::ordered_json;

// Posts bodies to a running engine, compares the answers byte for byte, then reads the engine's
// database file to see what was stored. Scalar opens a connection of its own for each value, so an
// assertion sees committed rows and not the engine's memory. The expected dates rest on the
// fixture's today being 15 June 2026, which shows wherever a request leaves its date out. Within
// one test the requests build on each other: ids count up from 1 and stock left by one return is
// what the next one starts from.
class RecordsRoutes : public EngineTest {
 protected:
  // One value read through a connection of its own, as another program would.
  std::string Scalar(const std::string& sql) {
    sqlite3* raw = nullptr;
    // Read-only and without the create flag, so a missing database is an error here and not a new
    // empty file that would answer queries with no rows.
    if (sqlite3_open_v2(base.File("data/apotrax_pos.sqlite3").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
      // SQLite can hand out a handle even when opening fails, and it has to be closed before the
      // throw; closing a null handle does nothing.
      sqlite3_close_v2(raw);
      throw std::runtime_error("cannot open database");
    }
    sqlite3_stmt* stmt = nullptr;
    // Stands for a query that failed to prepare or gave no row. SQL NULL comes back as "" instead,
    // and since || with a NULL operand gives NULL, one NULL column empties a whole joined string.
    std::string result = "<no row>";
    if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      result = sqlite3_column_text(stmt, 0) ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) : "";
    // The statement goes before its connection. It is still null when preparing failed, which
    // finalize accepts.
    sqlite3_finalize(stmt);
    sqlite3_close_v2(raw);
    return result;
  }

  // Expects the exact answer text and status.
  void ExpectAnswer(const testing::THttpAnswer& answer, long status, const std::string& body) {
    EXPECT_EQ(answer.status, status);
    // Compared as text and not as parsed JSON, so the order of members, the spacing and the
    // escaping are part of what is expected.
    EXPECT_EQ(answer.body, body);
    EXPECT_EQ(answer.Header("content-type"), "application/json; charset=utf-8");
  }
};

TEST_F(RecordsRoutes, refill_reads_snake_case_alternatives_with_camel_case_winning_and_its_defaults) {
  // Only the two names are sent. The row read next shows what fills the gaps: Hypertension as the
  // condition, today as the day dispensed, 15 July as the next refill and Active as the status.
  ExpectAnswer(Post("/api/refill", R"({"patient_name":"Snake Only","medicine_name":"Amlodipine 5mg"})"), 200,
               "{\"ok\":true,\"id\":1}");
  EXPECT_EQ(Scalar("SELECT patient_name || '|' || condition_name || '|' || medicine_name || '|' || last_dispensed || "
                   "'|' || next_refill_date || '|' || status FROM patient_refills WHERE id = 1"),
            "Snake Only|Hypertension|Amlodipine 5mg|2026-06-15|2026-07-15|Active");

  // patientName beats patient_name, but conditionName holds a number, so the text in
  // condition_name is the one used. A camelCase member of the wrong type therefore does not hide
  // its alternative.
  ExpectAnswer(Post("/api/refill", R"({"patient_name":"snake","patientName":"Camel Wins","medicineName":"Metformin",
                    "condition_name":"Diabetes","conditionName":7,"dosage_note":"1 BD","phone":"0712 345 678",
                    "next_refill_date":"2026-06-18"})"),
               200, "{\"ok\":true,\"id\":2}");
  // The phone loses its spaces and its leading 0 becomes 254. The refill is due on 18 June, three
  // days from today, which makes the status Due for Refill; the first record, due in July, stayed
  // Active.
  EXPECT_EQ(Scalar("SELECT patient_name || '|' || condition_name || '|' || dosage_note || '|' || phone || '|' || "
                   "next_refill_date || '|' || status FROM patient_refills WHERE id = 2"),
            "Camel Wins|Diabetes|1 BD|254712345678|2026-06-18|Due for Refill");

  // An id updates that record and is answered back.
  ExpectAnswer(Post("/api/refill", R"({"id":2,"patientName":"Camel Wins","medicineName":"Metformin 1g",
                    "status":"Stopped"})"),
               200, "{\"ok\":true,\"id\":2}");
  // The update sent no condition, and the stored Diabetes became the default Hypertension: a
  // member left out of an update is filled as for a new record, not kept. The status that was sent
  // is stored as it stands.
  EXPECT_EQ(Scalar("SELECT medicine_name || '|' || status || '|' || condition_name FROM patient_refills WHERE id = 2"),
            "Metformin 1g|Stopped|Hypertension");
  // Still the two records of the first two requests, so the update added no row.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM patient_refills"), "2");
}

TEST_F(RecordsRoutes, supplier_return_defaults_to_one_unit_reads_numeric_text_and_snake_case_alternatives) {
  // Ten units open batch LOT7. The three returns below take 4, 3 and 1 of them, so the quantity
  // left reads 6, then 3, then 2.
  J product = PostJson("/api/product", {{"skuCode", "PCM"},
                                        {"productName", "Paracetamol"},
                                        {"sellPriceKES", 50},
                                        {"initBatchNo", "LOT7"},
                                        {"initQty", 10},
                                        {"initExpiryDate", "2027-01-31"}});
  // Stops the test here, since the returns below need this batch to exist.
  ASSERT_EQ(product["ok"], true);

  ExpectAnswer(Post("/api/supplier-return", R"({"supplier_name":"Dawa Ltd","medicine_name":"paracetamol",
                    "batch_no":"lot7","credit_value_kes":120.5,"return_date":"2026-06-01","qty":"4"})"),
               200, "{\"ok\":true,\"id\":1}");
  // The batch was sent as lot7 and is recorded as LOT7, and the quantity sent as the text "4" is
  // stored as 4. The lower-case medicine name found the product as well.
  EXPECT_EQ(Scalar("SELECT return_date || '|' || supplier_name || '|' || batch_no || '|' || qty || '|' || "
                   "credit_value_kes FROM supplier_returns WHERE id = 1"),
            "2026-06-01|Dawa Ltd|LOT7|4|120.5");
  EXPECT_EQ(Scalar("SELECT qty_remaining FROM stock_batches WHERE batch_no = 'LOT7'"), "6");

  // The two spellings disagree on purpose: had batch_no won, the return would name NONE, and had
  // credit_value_kes won, the credit would be 1.
  ExpectAnswer(Post("/api/supplier-return", R"({"supplierName":"Camel","supplier_name":"Snake",
                    "medicineName":"Paracetamol","batchNo":"LOT7","batch_no":"NONE","qty":3,"creditValueKES":9,
                    "credit_value_kes":1,"reason":"Damaged"})"),
               200, "{\"ok\":true,\"id\":2}");
  // No return date was sent, so the row carries today's. The credit of 9 reads back as 9.0 because
  // SQLite writes a real number with its decimal part.
  EXPECT_EQ(Scalar("SELECT return_date || '|' || supplier_name || '|' || qty || '|' || credit_value_kes || '|' || "
                   "reason FROM supplier_returns WHERE id = 2"),
            "2026-06-15|Camel|3|9.0|Damaged");
  EXPECT_EQ(Scalar("SELECT qty_remaining FROM stock_batches WHERE batch_no = 'LOT7'"), "3");

  // Without qty: one unit.
  ExpectAnswer(Post("/api/supplier-return", R"({"supplierName":"S","medicineName":"Paracetamol","batchNo":"LOT7"})"),
               200, "{\"ok\":true,\"id\":3}");
  EXPECT_EQ(Scalar("SELECT qty_remaining FROM stock_batches WHERE batch_no = 'LOT7'"), "2");
}

// Two products hold a batch of the same number, so the number alone cannot pick the row to reduce.
// Each starts with 10, and of the cases only the first and the last change anything.
TEST_F(RecordsRoutes, a_return_touches_only_the_named_products_batch_and_never_more_than_it_holds) {
  for (const char* name : {"Amoxil", "Brufen"}) {
    ASSERT_EQ(PostJson("/api/product", {{"skuCode", name},
                                        {"productName", name},
                                        {"sellPriceKES", 10},
                                        {"initBatchNo", "SHARED"},
                                        {"initQty", 10},
                                        {"initExpiryDate", "2027-01-31"}})["ok"],
              true);
  }
  // One request with its expected answer and the stock after it. The quantities in left carry over
  // from the cases before, so moving, adding or removing a successful case changes the figures of
  // those that follow.
  struct TCase {
    const char* body;
    // The status and the refusal code are checked apart: the refusals here share status 400, and
    // only the code tells not_found from insufficient_stock and invalid_input.
    long status;
    const char* answer;
    const char* code;  // X-Refusal-Code of a refusal
    const char* left;  // Amoxil's SHARED | Brufen's SHARED afterwards
  } cases[] = {
      {R"({"supplierName":"S","medicineName":"brufen","batchNo":"shared","qty":3})", 200, R"({"ok":true,"id":1})", "",
       "10|7"},
      {R"({"supplierName":"S","medicineName":"Brufen 400","batchNo":"shared","qty":3})", 400,
       R"({"ok":false,"error":"No product named \"Brufen 400\" has a batch SHARED in stock. Check the medicine name and the batch number, or choose \"not from stock\" for goods that were never entered into stock."})",
       "not_found", "10|7"},
      {R"({"supplierName":"S","medicineName":"Brufen","batchNo":"SHARED","qty":500})", 400,
       R"({"ok":false,"error":"Batch SHARED of \"Brufen\" has only 7 left; a return of 500 cannot be recorded."})",
       "insufficient_stock", "10|7"},
      {R"({"supplierName":"S","medicineName":"Amoxil","batchNo":"SHARED","qty":1,"creditValueKES":1e308})", 400,
       R"({"ok":false,"error":"Credit value must be a number no larger than KES 100,000,000."})", "invalid_input",
       "10|7"},
      {R"({"supplierName":"S","medicineName":"Amoxil","batchNo":"SHARED","qty":"two"})", 400,
       R"({"ok":false,"error":"Please check the entered details and try again."})", "invalid_input", "10|7"},
      {R"({"supplierName":"S","medicineName":"Amoxil","batchNo":"SHARED","qty":1.5})", 400,
       R"({"ok":false,"error":"Return quantity must be a whole number."})", "invalid_input", "10|7"},
      {R"({"supplierName":"S","medicineName":"Amoxil","batchNo":"SHARED","qty":"10","credit_value_kes":"99.5"})", 200,
       R"({"ok":true,"id":2})", "", "0|7"},
  };
  // Runs in table order against one store. Brufen goes from 10 to 7 in the first case, the
  // refusals leave 10|7, and the last case takes Amoxil's whole batch, giving 0|7; a return of
  // exactly what is left is accepted.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.body);
    const testing::THttpAnswer answer = Post("/api/supplier-return", c.body);
    ExpectAnswer(answer, c.status, c.answer);
    // Successful cases expect an empty code here.
    EXPECT_EQ(answer.Header("x-refusal-code"), c.code);
    // The inner query sorts before group_concat joins the rows, which puts Amoxil's quantity first
    // because its batch was entered first.
    EXPECT_EQ(Scalar("SELECT group_concat(qty_remaining, '|') FROM (SELECT qty_remaining FROM stock_batches "
                     "ORDER BY id)"),
              c.left);
  }
  // Two rows for seven requests: a refusal leaves no record. The medicine name is stored as it was
  // typed, a missing credit becomes 0.0, and the text "99.5" is read as a number.
  EXPECT_EQ(Scalar("SELECT group_concat(medicine_name || ':' || qty || ':' || credit_value_kes, ',') FROM "
                   "supplier_returns"),
            "brufen:3:0.0,Amoxil:10:99.5");
}

// Sends requests that must be refused and then looks for traces of them. The store is empty at the
// start, so one stray row or a written upload file would show.
TEST_F(RecordsRoutes, bad_bodies_and_store_refusals) {
  // The path is part of the case because the same bad body gets different words from different
  // routes: an empty one is "entered details" for a refill and "Invalid stock CSV upload" for an
  // import.
  struct TCase {
    const char* path;
    const char* body;
    long status;
    const char* answer;
  };
  // Among these are JSON that is valid but not an object ([1], a bare string), values of blanks
  // only, which count as missing, and a csvContent that is a number, which is treated like an
  // empty file. An unknown id and an id that is not a number get different messages.
  const TCase cases[] = {
      {"/api/refill", "", 400, "{\"ok\":false,\"error\":\"Please check the entered details and try again.\"}"},
      {"/api/refill", "[1]", 400, "{\"ok\":false,\"error\":\"Please check the entered details and try again.\"}"},
      {"/api/refill", R"({"patientName":"A"})", 400,
       "{\"ok\":false,\"error\":\"Please enter or select the chronic medicine name.\"}"},
      {"/api/refill", R"({"patientName":" ","medicineName":"X"})", 400,
       "{\"ok\":false,\"error\":\"Please enter the patient's full name.\"}"},
      {"/api/supplier-return", "\"text\"", 400,
       "{\"ok\":false,\"error\":\"Please check the entered details and try again.\"}"},
      {"/api/supplier-return", R"({"supplierName":"S","medicineName":"M","qty":0})", 400,
       "{\"ok\":false,\"error\":\"Return quantity must be at least 1.\"}"},
      {"/api/supplier-return", R"({"medicineName":"M"})", 400,
       "{\"ok\":false,\"error\":\"Please enter the Supplier or Distributor Name.\"}"},
      {"/api/import-stock", "", 400, "{\"ok\":false,\"error\":\"Invalid stock CSV upload.\"}"},
      {"/api/import-stock", "[]", 400, "{\"ok\":false,\"error\":\"Invalid stock CSV upload.\"}"},
      {"/api/import-stock", R"({"csvContent":" \r\n\n \t "})", 400,
       "{\"ok\":false,\"error\":\"Selected CSV file is empty.\"}"},
      {"/api/import-stock", R"({"csvContent":42})", 400, "{\"ok\":false,\"error\":\"Selected CSV file is empty.\"}"},
      {"/api/refill", R"({"id":9999,"patientName":"P","medicineName":"M"})", 400,
       "{\"ok\":false,\"error\":\"Selected refill record does not exist.\"}"},
      {"/api/refill", R"({"id":"first","patientName":"P","medicineName":"M"})", 400,
       "{\"ok\":false,\"error\":\"Please check the entered details and try again.\"}"},
  };
  for (const TCase& c : cases) {
    // The path joins the body in the trace, since some bodies appear under more than one path.
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    ExpectAnswer(Post(c.path, c.body), c.status, c.answer);
  }
  // The refused imports above stopped before anything was saved.
  EXPECT_FALSE(std::filesystem::exists(base.File("imports/stock_upload.csv")));
  // The two counts are joined as text, not added: no rows in either table reads "00", and one
  // refill would read "10".
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM patient_refills") + Scalar("SELECT COUNT(*) FROM supplier_returns"), "00");

  // Text cut off in the middle of an object is answered 500, unlike the empty body above with its
  // 400. Only the status and ok are pinned, not the wording.
  const testing::THttpAnswer broken = Post("/api/refill", "{\"broken\"");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(J::parse(broken.body)["ok"], false);
  // Routes are method-specific.
  EXPECT_EQ(Get("/api/export-reports").status, 404);
  // The preview is fetched with GET and the export is asked for with POST; the other method finds
  // no route and gets 404, not a 405.
  EXPECT_EQ(Post("/api/report-preview", "{}").status, 404);
}

TEST_F(RecordsRoutes, import_writes_the_upload_with_crlf_line_ends_then_imports_it) {
  // The lines end in three ways: \n after the header and the last row, \r after AMX and \r\n after
  // ORS. The AMX name holds a comma inside quotes, ORS has no batch, and BAD has a year-first date
  // with slashes.
  const std::string csv =
      "SKU,ProductName,Category,Unit,SellPriceKES,TaxMode(EXEMPT_or_VAT16),Controlled(YES_or_NO),BatchNo,"
      "ExpiryYYYY-MM-DD,UnitCostKES,QtyReceived,Supplier,DefaultDosage\n"
      "AMX,\"Amoxil, 500mg\",Antibiotics,Caps,120,EXEMPT,YES,A1,2027-03-31,80,20,Dawa,1 TDS\r"
      "ORS,ORS Sachet,,,30,VAT16,no,,\r\n"
      "BAD,Bad Expiry,,,30,EXEMPT,no,B1,2026/12/31,1,5\n";
  // The skipped line is counted from the header as 1: AMX is 2, ORS 3 and BAD 4. A lone \r must
  // end a line for this count to come out.
  ExpectAnswer(Post("/api/import-stock", J{{"csvContent", csv}}.dump()), 200,
               R"({"ok":true,"importedCount":2,"skippedCount":1,"skippedRows":[{"line":4,"reason":"Expiry date )"
               R"(\"2026/12/31\" is not a date this import reads: write YYYY-MM-DD, DD/MM/YYYY or DD-MM-YYYY."}]})");
  // The file keeps the whole upload, the skipped row and the quotes included; only the line ends
  // differ from what was sent.
  EXPECT_EQ(ReadFile(base.File("imports/stock_upload.csv")),
            "SKU,ProductName,Category,Unit,SellPriceKES,TaxMode(EXEMPT_or_VAT16),Controlled(YES_or_NO),BatchNo,"
            "ExpiryYYYY-MM-DD,UnitCostKES,QtyReceived,Supplier,DefaultDosage\r\n"
            "AMX,\"Amoxil, 500mg\",Antibiotics,Caps,120,EXEMPT,YES,A1,2027-03-31,80,20,Dawa,1 TDS\r\n"
            "ORS,ORS Sachet,,,30,VAT16,no,,\r\n"
            "BAD,Bad Expiry,,,30,EXEMPT,no,B1,2026/12/31,1,5\r\n");
  // The quoted comma stayed inside the name and did not shift the columns after it, and YES in the
  // controlled column is stored as 1.
  EXPECT_EQ(Scalar("SELECT product_name || '|' || is_controlled FROM products WHERE sku_code = 'AMX'"),
            "Amoxil, 500mg|1");
  EXPECT_EQ(Scalar("SELECT qty_remaining FROM stock_batches WHERE batch_no = 'A1'"), "20");
  // The skipped row's product is not registered either.
  EXPECT_EQ(Scalar("SELECT group_concat(sku_code) FROM products"), "AMX,ORS");
  // An exact comparison, so one permission bit for the group or for others fails it. The folder is
  // 0700 and the file 0600.
  EXPECT_EQ(std::filesystem::status(base.File("imports")).permissions(), std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(base.File("imports/stock_upload.csv")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A second, smaller upload replaces the file.
  ExpectAnswer(Post("/api/import-stock", R"({"csvContent":"ORS,ORS Sachet,,,35,VAT16,no,,"})"), 200,
               R"({"ok":true,"importedCount":1,"skippedCount":0,"skippedRows":[]})");
  // Nothing of the longer first upload is left behind, and the last line gains a CRLF it did not
  // have. This upload has no header, and its only line was still imported as a row.
  EXPECT_EQ(ReadFile(base.File("imports/stock_upload.csv")), "ORS,ORS Sachet,,,35,VAT16,no,,\r\n");
}

// One thread sends a large import while this one keeps selling. The sales must be answered between
// parts of the import, and afterwards both the imported rows and the stock sold must add up
// exactly.
TEST_F(RecordsRoutes, tills_sell_while_a_large_import_goes_in_and_the_import_still_stores_every_row) {
  // The opening 1000 units outlast the 200 sales the loop below allows, so no sale is refused for
  // want of stock.
  const J product = PostJson("/api/product", J{{"skuCode", "PCM-500"},
                                               {"productName", "Paracetamol 500mg"},
                                               {"sellPriceKES", 10},
                                               {"initQty", 1000},
                                               {"initBatchNo", "B1"},
                                               {"initExpiryDate", "2030-01-31"}});
  const std::string sale =
      J{{"paymentMode", "Cash"}, {"items", J::array({J{{"productId", product["productId"]}, {"qty", 1}}})}}.dump();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Still ten chunks of the import, within the answer deadline of a sanitizer build.
  constexpr int kRows = 10000;
#else
  // Ten thousand rows make ten chunks, as said above, so this count makes forty and leaves the
  // sales more gaps to get in.
  constexpr int kRows = 40000;
#endif
  std::string csv;
  // SKU, name and batch carry the row number, so no two rows fall together and the number of
  // products afterwards equals the number of rows.
  for (int i = 0; i < kRows; ++i) {
    const std::string n = std::to_string(i);
    csv += "IMP" + n + ",Imported " + n + ",General,Pack,12.5,EXEMPT,NO,L" + n + ",2030-01-31,5,10,Dawa,\n";
  }
  const std::string upload = J{{"csvContent", csv}}.dump();
  // Swapping with an empty string gives the memory back at once; clear() may keep the capacity
  // beside the upload, which holds the same text again.
  std::string().swap(csv);

  // Set only after the answer is stored. It ends both waiting loops, so an import that fails early
  // does not leave this thread waiting for a file that never comes.
  std::atomic<bool> import_answered = false;
  testing::THttpAnswer imported;
  std::thread importer([&] {
    imported = Post("/api/import-stock", upload);
    import_answered = true;
  });
  // The upload file is written just before the rows go in.
  while (!import_answered && !std::filesystem::exists(base.File("imports/stock_upload.csv")))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A sale answered while only part of the file is stored got the lock
  // between two chunks of the import.
  int sold_during_import = 0, sold = 0;
  // The cap of 200 bounds the time and the stock used when the import is slow.
  while (!import_answered && sold < 200) {
    ASSERT_EQ(Post("/api/sale", sale).status, 200);
    ++sold;
    // The full count is the imported rows plus the one product entered above. If the import kept
    // the lock from start to end, a sale that had to wait for it would find that full count here
    // and not be counted.
    if (std::stoi(Scalar("SELECT COUNT(*) FROM products")) < kRows + 1) ++sold_during_import;
  }
  // The answer is a plain object written by the other thread, so it may be read only after the
  // join.
  importer.join();
  EXPECT_GE(sold_during_import, 2) << "sales waited for the whole import";
  ASSERT_EQ(imported.status, 200) << imported.body;
  EXPECT_EQ(J::parse(imported.body)["importedCount"], kRows);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM products"), std::to_string(kRows + 1));
  // One unit went with each answered sale. With 50 sales, for example, 950 must be left.
  EXPECT_EQ(Scalar("SELECT qty_remaining FROM stock_batches WHERE batch_no = 'B1'"), std::to_string(1000 - sold));
}

TEST_F(RecordsRoutes, template_is_written_to_the_exports_folder) {
  const J answer = PostJson("/api/template", J::object());
  // The answer is parsed and written out again before the comparison, so the order of its members
  // counts but its spacing does not.
  EXPECT_EQ(answer.dump(), J({{"ok", true}, {"filePath", base.File("exports/apotrax_stock_template.csv")}}).dump());
  // The template is a header line alone, with the same thirteen columns as the upload in the
  // import test and a CRLF at its end.
  EXPECT_EQ(ReadFile(base.File("exports/apotrax_stock_template.csv")),
            "SKU,ProductName,Category,Unit,SellPriceKES,TaxMode(EXEMPT_or_VAT16),Controlled(YES_or_NO),BatchNo,"
            "ExpiryYYYY-MM-DD,UnitCostKES,QtyReceived,Supplier,DefaultDosage\r\n");
  // The body is not read.
  EXPECT_EQ(Post("/api/template", "not json at all").status, 200);
}

TEST_F(RecordsRoutes, report_preview_defaults_to_the_closing_report_and_trims_the_kind) {
  struct TCase {
    const char* query;
    const char* number;
  };
  // The number printed on the report tells which kind was built: its prefix changes with the kind
  // and the rest is today's date. Case and outer blanks do not matter, and an unknown kind falls
  // back to the closing report instead of being refused.
  const TCase cases[] = {
      {"", ">CLS-20260615<"},
      {"?kind=", ">CLS-20260615<"},
      {"?kind=%20Expiry%20", ">EXP-20260615<"},
      {"?kind=CONTROLLED", ">DRG-20260615<"},
      {"?kind=register", ">REG-20260615<"},
      {"?kind=weird", ">CLS-20260615<"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.query);
    const J answer = GetJson(std::string("/api/report-preview") + c.query);
    // Exactly six members, so one added to or dropped from this answer is noticed here.
    ASSERT_EQ(answer.size(), 6u);
    EXPECT_EQ(answer["ok"], true);
    // One page holds it all: no marker of a next page.
    EXPECT_TRUE(answer["next"].is_null()) << answer["next"];
    // The closing period, today by default.
    EXPECT_EQ(answer["from"], "2026-06-15");
    EXPECT_EQ(answer["to"], "2026-06-15");
    const std::string html = answer["html"];
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // page begins with that element.
    EXPECT_EQ(html.rfind("<div class=\"jr-paper\"", 0), 0u);
    EXPECT_NE(html.find(c.number), std::string::npos);
  }
}

TEST_F(RecordsRoutes, export_answers_the_folder_and_the_five_files) {
  const J answer = PostJson("/api/export-reports", J::object());
  const J files = {"1_closing_sales_vat_signoff.html", "2_fefo_expiry_watchlist.html",
                   "3_controlled_drugs_register.html", "4_dispensing_sales_register.html",
                   "dispensing_sales_audit.csv"};
  // The current month by default: from its first day to today.
  EXPECT_EQ(answer.dump(), J({{"ok", true},
                              {"exportDir", base.File("exports/")},
                              {"files", files},
                              {"from", "2026-06-01"},
                              {"to", "2026-06-15"},
                              {"rows", 0}})
                               .dump());
  // No sale was made, as rows 0 above shows, and still each of the five files must exist.
  for (const J& name : files)
    EXPECT_TRUE(std::filesystem::is_regular_file(base.File("exports/" + name.get<std::string>()))) << name;
}

TEST_F(RecordsRoutes, file_system_failures_are_answered_500_and_never_as_success) {
  // Files stand where the folders should be.
  WriteFile(base.File("exports"), "a file, not a folder");
  // A plain file under the folder's name blocks it whatever rights the test runs with; taking
  // write permission away would not stop a privileged user.
  WriteFile(base.File("imports"), "a file, not a folder");
  // The CSV row is a good one, so the failure of the import comes from the blocked folder and not
  // from the body.
  for (const char* path : {"/api/template", "/api/export-reports", "/api/import-stock"}) {
    SCOPED_TRACE(path);
    const testing::THttpAnswer answer = Post(path, R"({"csvContent":"ORS,ORS Sachet,,,35,VAT16,no,,"})");
    EXPECT_EQ(answer.status, 500);
    const J body = J::parse(answer.body);
    EXPECT_EQ(body["ok"], false);
    EXPECT_FALSE(body["error"].get<std::string>().empty());
  }
  // The upload has to be saved before its rows go in. With the order turned round, ORS would be in
  // the store although the answer said the import failed.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM products"), "0") << "nothing is imported when the upload was not saved";
}

}  // namespace
}  // namespace apotrax::api
