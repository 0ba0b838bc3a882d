/*
 * Runs CSV text through the stock import and reads the product and batch tables back to check what
 * was stored, refused or reported. Most tests write their text to one file in the test folder,
 * import it and compare the returned summary with the stored rows. A refused row is left out alone
 * and the import still succeeds, while a failure of the database comes out as an exception. Later
 * tests pass options for the chunk size and the importer's rights. Expiry checks depend on the
 * fixture's clock, which stands at 2026-06-15, so a batch dated before that day counts as expired.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace apotrax::store {
namespace {

using apotrax::testing::ReadFile;
using apotrax::testing::StoreTest;
using apotrax::testing::WriteFile;

// Thirteen columns, of which a data row needs the first nine, up to the expiry date. The constant
// has no line end, so each test adds the one it wants to try.
const std::string kHeader =
    "SKU,ProductName,Category,Unit,SellPriceKES,TaxMode(EXEMPT_or_VAT16),Controlled(YES_or_NO),BatchNo,"
    "ExpiryYYYY-MM-DD,UnitCostKES,QtyReceived,Supplier,DefaultDosage";

// A quote opens a quoted field only at the field's start, after blanks at most, so a"b keeps its
// quote while "q"tail becomes qtail. Inside quotes a comma is text and a doubled quote stands for
// one. Trimming comes last and so also strips blanks that stood inside the quotes. An empty line
// gives one empty field, not none, and a quote that is never closed runs to the end of the line.
TEST(SplitCsvLine, splits_quotes_and_trims_after_splitting) {
  using Fields = std::vector<std::string>;
  struct Case {
    const char* line;
    Fields fields;
  } cases[] = {
      {"a,b,c", {"a", "b", "c"}},
      {"a,b,", {"a", "b", ""}},
      {",", {"", ""}},
      {"", {""}},
      {" a , b c ,\t", {"a", "b c", ""}},
      {"\"Amoxil, 250mg\",x", {"Amoxil, 250mg", "x"}},
      {"\"say \"\"hi\"\"\",2", {"say \"hi\"", "2"}},
      {"\"\",\"\"", {"", ""}},
      {"\" padded \",y", {"padded", "y"}},
      {"  \"blank, before\" ,z", {"blank, before", "z"}},
      {"\"q\"tail,x", {"qtail", "x"}},
      {"a\"b,c", {"a\"b", "c"}},
      {"\"never closed, still one", {"never closed, still one"}},
      {"x,\"ends with quote\"", {"x", "ends with quote"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(SplitCsvLine(c.line), c.fields);
  }
}

class ImportTest : public StoreTest {
 protected:
  // The starting count and message are values no import returns, so a member left unfilled cannot
  // pass for a real result.
  struct TResult {
    bool ok = false;
    std::int32_t count = -1;
    std::string message = "stale";
    TImportSummary summary;
  };
  std::string CsvPath() const { return base.File("imports/stock_upload.csv"); }
  // Each call overwrites the same file, so a test can import several texts in turn while the store
  // keeps what earlier ones put in.
  TResult Import(const std::string& content) {
    WriteFile(CsvPath(), content);
    return ImportPath(CsvPath());
  }
  // After a refusal the summary stays as constructed, and count is copied from it, which is why a
  // missing file is expected to report 0 and not -1.
  TResult ImportPath(const std::string& path) {
    TResult r;
    const auto imported = ImportStockCsv(*db, path);
    r.ok = imported.Ok();
    if (imported.Ok()) r.summary = imported.Value();
    r.count = r.summary.imported;
    r.message = imported.Message();
    return r;
  }
  // An unknown SKU reads as an empty string, which a test uses to show that a refused product was
  // not stored. Column and SKU are pasted into the SQL as they are.
  std::string Product(const std::string& sku, const std::string& column) {
    return Scalar("SELECT " + column + " FROM products WHERE sku_code = '" + sku + "'");
  }
  std::string Batch(const std::string& sku, const std::string& batch_no, const std::string& column) {
    return Scalar("SELECT b." + column + " FROM stock_batches b JOIN products p ON p.id = b.product_id " +
                  "WHERE p.sku_code = '" + sku + "' AND b.batch_no = '" + batch_no + "'");
  }
};

TEST_F(ImportTest, template_is_the_header_line_and_imports_as_nothing) {
  const std::string path = base.File("exports/new/apotrax_stock_template.csv");
  ASSERT_TRUE(WriteStockTemplate(path));
  EXPECT_EQ(ReadFile(path), kHeader + "\r\n");

  // A second write replaces whatever the file held.
  WriteFile(path, std::string(500, 'x'));
  ASSERT_TRUE(WriteStockTemplate(path));
  EXPECT_EQ(ReadFile(path), kHeader + "\r\n");

  // A file with nothing but the header is a successful import of no rows, not an error.
  TResult r = ImportPath(path);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM products"), "0");
}

TEST_F(ImportTest, missing_file_is_refused_with_its_path) {
  // The second path is the test folder itself: a path that exists but is no file gets the same
  // refusal as one that does not exist.
  for (const std::string& path : {base.File("imports/none.csv"), base.Path()}) {
    SCOPED_TRACE(path);
    TResult r = ImportPath(path);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.message, "CSV file not found: " + path);
  }
}

TEST_F(ImportTest, rows_are_read_column_by_column) {
  const std::string csv =
      kHeader + "\r\n" +
      // Only the nine required columns, no batch: a product-only row.
      "para 500,Paracetamol 500mg,,,50,EXEMPT,NO,,\r\n" +
      // Quoted name with a comma and doubled quotes; every column filled, one extra ignored.
      "AMX250,\"Amoxil, 250mg \"\"caps\"\"\",Antibiotic,Strip,120.5,vat16,NO,lot7,2027-01-31,80.25,10,"
      "Dawa Ltd,1 cap tds,ignored\r\n" +
      "   \t \r\n" +
      // A header repeated further down.
      "SkuCode,Name,Category,Unit,Price,Tax,Controlled,Batch,Expiry\r\n" +
      // Signed and scientific numbers; a whole quantity may be written with a zero fraction.
      "SIGNED,Signed Numbers,Cat,Unit,1.5e2,EXEMPT,NO,S1,2027-02-01,+2.5,+7.0\r\n" +
      // A batch number with quantity 0 (or an empty one) registers the product alone.
      "ZERO,Zero Quantity,Cat,Unit,+45,EXEMPT,NO,Z1,2027-01-01,,0\r\n";
  // Six lines follow the header. The blank one and the repeated header count neither as imported
  // nor as skipped, which leaves 4 imported and 0 skipped.
  TResult r = Import(csv);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.message, "");
  EXPECT_EQ(r.count, 4);
  EXPECT_EQ(r.summary.skipped, 0);
  EXPECT_TRUE(r.summary.first_skipped.empty());

  // "para 500" is stored as PARA-500: the code is put in capitals and the space becomes a hyphen.
  // Sorting by id shows that products are created in file order.
  EXPECT_EQ(Scalar("SELECT group_concat(sku_code) FROM (SELECT sku_code FROM products ORDER BY id)"),
            "PARA-500,AMX250,SIGNED,ZERO");
  // The row left category and unit empty and the file has no reorder column, so these three values
  // are the import's defaults.
  EXPECT_EQ(Product("PARA-500", "category_name"), "General");
  EXPECT_EQ(Product("PARA-500", "unit_label"), "Pack");
  EXPECT_EQ(Product("PARA-500", "reorder_level"), "10");
  EXPECT_EQ(Product("AMX250", "product_name"), "Amoxil, 250mg \"caps\"");
  EXPECT_EQ(Product("AMX250", "tax_mode"), "VAT16");
  EXPECT_EQ(Product("AMX250", "sell_price_kes"), "120.5");
  EXPECT_EQ(Product("AMX250", "default_dosage"), "1 cap tds");
  EXPECT_EQ(Product("SIGNED", "sell_price_kes"), "150.0");
  EXPECT_EQ(Product("ZERO", "sell_price_kes"), "45.0");

  // Of the four products AMX250 and SIGNED get a batch. PARA-500 names no batch, and the quantity
  // 0 of ZERO registers the product without one.
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM stock_batches"), "2");
  EXPECT_EQ(Batch("AMX250", "LOT7", "qty_remaining"), "10");
  EXPECT_EQ(Batch("AMX250", "LOT7", "cost_price_kes"), "80.25");
  EXPECT_EQ(Batch("AMX250", "LOT7", "supplier_name"), "Dawa Ltd");
  EXPECT_EQ(Batch("AMX250", "LOT7", "expiry_date"), "2027-01-31");
  EXPECT_EQ(Batch("SIGNED", "S1", "qty_received"), "7");
  EXPECT_EQ(Batch("SIGNED", "S1", "cost_price_kes"), "2.5");
}

TEST_F(ImportTest, a_bad_row_is_skipped_whole_and_reported_with_its_line_and_reason) {
  // Cells are refused at different steps, and the reason tells which. An empty price is read as 0
  // and fails the lower limit, and 1e308 is a valid number that fails the upper one, whereas inf
  // and "1,20" are not accepted as numbers at all.
  struct Case {
    std::string row;
    const char* reason;
  } cases[] = {
      {"SHORT,Too Short,Cat,Unit,10,EXEMPT,NO,B1", "Only 8 columns; a row needs at least 9 (SKU to ExpiryYYYY-MM-DD)."},
      {",No Code,Cat,Unit,10,EXEMPT,NO,,", "Please enter a Barcode or Item Code (SKU)."},
      {"NOPRICE,No Price,Cat,Unit,\"1,20\",EXEMPT,NO,,", "SellPriceKES is not a number."},
      {"ZEROPRICE,Free,Cat,Unit,,EXEMPT,NO,,", "Unit selling price must be greater than KES 0."},
      {"HUGEPRICE,Gold,Cat,Unit,1e308,EXEMPT,NO,,", "Unit selling price cannot be more than KES 100,000,000."},
      {"INFPRICE,Inf,Cat,Unit,inf,EXEMPT,NO,,", "SellPriceKES is not a number."},
      // The batch is refused, so the product of the row is not registered either.
      {"BADEXP,Bad Expiry,Cat,Unit,300,EXEMPT,NO,B9,2026/12/31,5,10",
       "Expiry date \"2026/12/31\" is not a date this import reads: write YYYY-MM-DD, DD/MM/YYYY or DD-MM-YYYY."},
      {"BADCOST,Bad Cost,Cat,Unit,30,EXEMPT,NO,C1,2027-01-01,abc,10", "UnitCostKES is not a number."},
      {"BIGCOST,Big Cost,Cat,Unit,30,EXEMPT,NO,C1,2027-01-01,2e8,10",
       "Unit cost must be a number no larger than KES 100,000,000."},
      {"FRACT,Half Packs,Cat,Unit,45,EXEMPT,NO,F1,2027-01-01,5,10.5", "QtyReceived is not a whole number."},
      {"NEGQTY,Negative,Cat,Unit,45,EXEMPT,NO,N1,2027-01-01,5,-3", "QtyReceived cannot be negative."},
      {"BIGQTY,Too Many,Cat,Unit,45,EXEMPT,NO,Q1,2027-01-01,5,99999999999",
       "Quantity received cannot be more than 1,000,000,000."},
  };
  // Line 1 is the header, line 2 a good row; every bad row follows it.
  std::string csv = kHeader + "\r\nGOOD,Good Row,Cat,Unit,10,EXEMPT,NO,G1,2027-01-01,1,5\r\n";
  for (const Case& c : cases) csv += c.row + "\r\n";
  const TResult r = Import(csv);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.summary.skipped, static_cast<std::int32_t>(std::size(cases)));
  // skipped counts all twelve bad rows, but the list of reasons stops at its limit of ten, so a
  // long bad file cannot make the summary grow without end.
  ASSERT_EQ(r.summary.first_skipped.size(), kMaxSkippedReasons);
  for (std::size_t i = 0; i < kMaxSkippedReasons; ++i) {
    SCOPED_TRACE(cases[i].row);
    EXPECT_EQ(r.summary.first_skipped[i].line, static_cast<std::int32_t>(i + 3));
    EXPECT_EQ(r.summary.first_skipped[i].reason, cases[i].reason);
  }
  // The reasons past the first ten are counted, not listed; check them one by one.
  for (std::size_t i = kMaxSkippedReasons; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].row);
    const TResult alone = Import(cases[i].row + "\n");
    EXPECT_EQ(alone.count, 0);
    ASSERT_EQ(alone.summary.first_skipped.size(), 1u);
    EXPECT_EQ(alone.summary.first_skipped[0].line, 1);
    EXPECT_EQ(alone.summary.first_skipped[0].reason, cases[i].reason);
  }
  EXPECT_EQ(Scalar("SELECT group_concat(sku_code) FROM products"), "GOOD");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM stock_batches"), "1");
}

TEST_F(ImportTest, only_yes_in_any_case_or_exactly_one_marks_controlled) {
  struct Case {
    const char* value;
    const char* stored;
  } cases[] = {{"yes", "1"},  {"YES", "1"}, {" Yes ", "1"}, {"1", "1"},  {"Y", "0"},
               {"true", "0"}, {"NO", "0"},  {"", "0"},      {"01", "0"}, {"yes please", "0"}};
  std::string csv;
  int n = 0;
  // The two empty cells at the end are batch number and expiry, so each row registers just a
  // product. The running number forms the SKU, and the loop that checks the rows must count the
  // same way from 0 again.
  for (const Case& c : cases) csv += "C" + std::to_string(n++) + ",Item,Cat,Unit,10,EXEMPT," + c.value + ",,\n";
  TResult r = Import(csv);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.count, n);
  n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Product("C" + std::to_string(n++), "is_controlled"), c.stored);
  }
}

TEST_F(ImportTest, importing_twice_tops_up_the_same_batches) {
  const std::int32_t id =
      testing::AddProduct(*db, {"AMX250", "Old Name", "Amoxicillin", "Cat", "Unit", 99, "EXEMPT", false, 50, ""});
  ASSERT_GT(id, 0);
  const std::string csv =
      "AMX250,Amoxil 250mg,Antibiotic,Strip,120,EXEMPT,NO,LOT7,2027-01-31,80,10,Dawa,\n"
      "PARA500,Paracetamol,Analgesic,Strip,50,EXEMPT,NO,P1,2027-05-31,20,25,Dawa,\n";
  // The second run finds SKU and batch number already stored and adds to the batch: LOT7 goes from
  // 10 to 20 and P1 from 25 to 50, with no new product or batch.
  ASSERT_EQ(Import(csv).count, 2);
  ASSERT_EQ(Import(csv).count, 2);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM products"), "2");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM stock_batches"), "2");
  EXPECT_EQ(Batch("AMX250", "LOT7", "qty_received"), "20");
  EXPECT_EQ(Batch("AMX250", "LOT7", "qty_remaining"), "20");
  EXPECT_EQ(Batch("PARA500", "P1", "qty_remaining"), "50");
  // The existing product keeps its id and generic name; the row resets its reorder level.
  EXPECT_EQ(Product("AMX250", "id"), std::to_string(id));
  EXPECT_EQ(Product("AMX250", "generic_name"), "Amoxicillin");
  EXPECT_EQ(Product("AMX250", "product_name"), "Amoxil 250mg");
  EXPECT_EQ(Product("AMX250", "reorder_level"), "10");
}

TEST_F(ImportTest, byte_order_mark_and_every_line_end_are_understood) {
  // The three bytes must be dropped before the first line is read. Otherwise the header would not
  // be recognised, the first SKU would carry the mark, and a quote right behind it would no longer
  // stand at the start of its field. In the quoted case substr(7) cuts the plain PARA500 off row1
  // so that the quoted one can take its place.
  const std::string bom = "\xEF\xBB\xBF";
  const std::string row1 = "PARA500,Paracetamol,Analgesic,Strip,50,EXEMPT,NO,P1,2027-05-31,20,25";
  const std::string row2 = "IBU200,Ibuprofen,Analgesic,Strip,80,EXEMPT,NO,,";
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"bom then header, CR LF", bom + kHeader + "\r\n" + row1 + "\r\n" + row2 + "\r\n"},
      {"bom then data, LF", bom + row1 + "\n" + row2},
      {"bom then quoted data, CR", bom + "\"PARA500\"" + row1.substr(7) + "\r" + row2 + "\r"},
      {"no bom, mixed ends", kHeader + "\n" + row1 + "\r" + row2 + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty store, or the second import would top P1 up to 50 and the check for
    // 25 would fail. The store is closed before its folder is removed and opened again on nothing.
    CloseStore();
    std::filesystem::remove_all(base.File("data"));
    OpenStore();
    TResult r = Import(c.content);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.count, 2);
    EXPECT_EQ(Scalar("SELECT group_concat(sku_code) FROM (SELECT sku_code FROM products ORDER BY id)"),
              "PARA500,IBU200");
    EXPECT_EQ(Batch("PARA500", "P1", "qty_remaining"), "25");
  }
}

std::string Rows(int from, int to) {
  std::string csv = kHeader + "\r\n";
  for (int i = from; i <= to; ++i) {
    const std::string n = std::to_string(i);
    csv += "SKU" + n + ",Product " + n + ",General,Pack,10,EXEMPT,NO,B" + n + ",2027-05-31,4,20\r\n";
  }
  return csv;
}

TEST_F(ImportTest, rows_share_one_transaction_a_refused_row_alone_is_left_out_a_failed_database_stores_none) {
  // A refused row (an expired batch) rolls back its own savepoint; its neighbours stay.
  TResult r = Import(Rows(1, 2) + "BAD,Bad,General,Pack,10,EXEMPT,NO,X1,2026-06-01,4,20\r\n" +
                     Rows(3, 4).substr(kHeader.size() + 2));
  // The bad row stands between good ones, and substr cut the second header and its two line-end
  // characters away. The product of the bad row is new, so its absence below shows that the
  // savepoint covers product and batch together.
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.count, 4);
  EXPECT_EQ(Product("BAD", "product_name"), "");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM products"), "4");

  // A failure of the database itself on the third row (a runtime error, not a
  // constraint) leaves the store as it was before the import: rows one and two
  // are not kept either.
  ExecSql(
      "CREATE TRIGGER fail_third AFTER INSERT ON stock_batches WHEN NEW.batch_no = 'B13' BEGIN "
      "SELECT abs(-9223372036854775807 - 1); END;");
  WriteFile(CsvPath(), Rows(11, 14));
  // The trigger asks for abs() of the smallest 64-bit integer, which SQLite answers with an
  // integer overflow error. Unlike a refused row this is thrown and not returned in the result.
  // B13 is the third row of Rows(11, 14), so two rows had already gone in when it struck.
  EXPECT_THROW(ImportStockCsv(*db, CsvPath()), TDbError);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM products"), "4");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM stock_batches"), "4");
  // The store takes the next write as usual.
  ExecSql("DROP TRIGGER fail_third;");
  EXPECT_EQ(Import(Rows(11, 14)).count, 4);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM products"), "8");
}

TEST_F(ImportTest, a_large_import_refreshes_statistics_gathered_when_the_store_was_small) {
  ASSERT_EQ(Import(Rows(1, 2)).count, 2);
  ExecSql("ANALYZE;");
  // The stat text in sqlite_stat1 begins with the row count of the table, and the cast keeps just
  // that leading number. A table can have one entry for each index, hence MAX.
  ASSERT_EQ(Scalar("SELECT MAX(CAST(stat AS INTEGER)) FROM sqlite_stat1 WHERE tbl = 'stock_batches'"), "2");
  // Rows 3 to 400 are 398 new rows, 400 in all with the first two. The test does not run ANALYZE
  // again, so figures of 400 can come only from the import itself.
  ASSERT_EQ(Import(Rows(3, 400)).count, 398);
  EXPECT_EQ(Scalar("SELECT MAX(CAST(stat AS INTEGER)) FROM sqlite_stat1 WHERE tbl = 'stock_batches'"), "400");
  EXPECT_EQ(Scalar("SELECT MAX(CAST(stat AS INTEGER)) FROM sqlite_stat1 WHERE tbl = 'products'"), "400");
}

}  // namespace
}  // namespace apotrax::store

namespace apotrax::store {
namespace {

class ChunkedImportTest : public ImportTest {
 protected:
  // Hands back the import's own result and lets exceptions through, because these tests look at
  // the chunk count, the safety changes and the thrown failure, which TResult does not carry on
  // its own.
  base::TResult<TImportSummary> ImportWith(const std::string& content, const TImportOptions& options) {
    WriteFile(CsvPath(), content);
    return ImportStockCsv(*db, CsvPath(), options);
  }
};

TEST_F(ChunkedImportTest, a_failure_after_some_chunks_keeps_them_and_names_the_line_to_import_from) {
  // Chunks of two rows; the database fails on the fifth row (line 6 of the
  // file, after the header).
  ExecSql(
      "CREATE TRIGGER fail_fifth AFTER INSERT ON stock_batches WHEN NEW.batch_no = 'B5' BEGIN "
      "SELECT abs(-9223372036854775807 - 1); END;");
  TImportOptions options;
  // The chunks are rows 1 and 2, 3 and 4, 5 and 6. The third fails at its first row and is undone,
  // while the two committed before it stay, so exactly SKU1 to SKU4 are stored.
  options.max_chunk_rows = 2;
  try {
    ImportWith(Rows(1, 6), options);
    // Reached only if the import returned normally; without this line a swallowed failure would
    // let the test go on as if it had been reported.
    ADD_FAILURE() << "the failure was not reported";
  } catch (const base::TFailure& failure) {
    EXPECT_EQ(failure.PublicMessage(),
              "The stock import stopped at line 6 of the file. The rows before that line were imported and stay; "
              "import only the rows from line 6 on again.");
  }
  EXPECT_EQ(Scalar("SELECT group_concat(sku_code) FROM products"), "SKU1,SKU2,SKU3,SKU4");

  // Importing from that line on completes the file, nothing twice.
  ExecSql("DROP TRIGGER fail_fifth;");
  // Two rows fit one chunk. Six batches of 20 make 120 in the check below; a row imported twice
  // would have topped its batch up and raised the sum.
  const auto rest = ImportWith(Rows(5, 6), options);
  ASSERT_TRUE(rest.Ok());
  EXPECT_EQ(rest.Value().chunks, 1);
  EXPECT_EQ(Scalar("SELECT SUM(qty_remaining) || '/' || COUNT(*) FROM stock_batches"), "120/6");
}

TEST_F(ChunkedImportTest, skipped_rows_are_reported_in_file_order_across_chunks_and_kinds_of_refusal) {
  // Lines 3 and 6 are refused while reading, lines 2 and 5 by the registry.
  const std::string csv = kHeader + "\r\n" +
                          "S1,No Price,General,Pack,,EXEMPT,NO,B1,2027-05-31,4,20\r\n"
                          "S2,Bad Price,General,Pack,ten,EXEMPT,NO,B2,2027-05-31,4,20\r\n"
                          "S3,Good,General,Pack,10,EXEMPT,NO,B3,2027-05-31,4,20\r\n"
                          "S4,Expired,General,Pack,10,EXEMPT,NO,B4,2026-06-01,4,20\r\n"
                          "S5,Bad Qty,General,Pack,10,EXEMPT,NO,B5,2027-05-31,4,2.5\r\n";
  TImportOptions options;
  options.max_chunk_rows = 2;
  const auto imported = ImportWith(csv, options);
  ASSERT_TRUE(imported.Ok());
  std::vector<std::int32_t> lines;
  for (const TSkippedRow& row : imported.Value().first_skipped) lines.push_back(row.line);
  EXPECT_EQ(lines, (std::vector<std::int32_t>{2, 3, 5, 6}));
  EXPECT_EQ(imported.Value().imported, 1);
}

TEST_F(ChunkedImportTest, rows_that_change_stored_stock_need_the_importers_rights_and_safety_changes_are_listed) {
  ASSERT_EQ(Import(kHeader + "\r\nCD1,Pethidine,General,Pack,250,EXEMPT,YES,P1,2030-01-31,4,20\r\n"
                             "AMX,Amoxil,General,Pack,120,EXEMPT,NO,A1,2027-03-31,80,20\r\n")
                .count,
            2);
  ASSERT_TRUE(
      QuarantineBatch(*db, std::stoi(Scalar("SELECT id FROM stock_batches WHERE batch_no = 'A1'")), {"DAMAGED", ""})
          .Ok());
  const std::string changes = kHeader + "\r\n" +
                              "CD1,Pethidine,General,Pack,250,EXEMPT,NO,,,,\r\n"                 // flag off
                              "AMX,Amoxil,General,Pack,120,EXEMPT,NO,A1,2027-03-31,80,5\r\n"     // quarantine lifted
                              "CD1,Pethidine,General,Pack,250,EXEMPT,YES,P1,2031-01-31,4,1\r\n"  // expiry moved
                              "AMX,Amoxil,General,Pack,99,EXEMPT,NO,,,,\r\n"                     // price changed
                              "NEW,New,General,Pack,10,EXEMPT,NO,N1,2030-01-31,1,1\r\n";         // registered
  struct Case {
    const char* who;
    TChangeRights rights;
    std::vector<std::int32_t> skipped_lines;
    TSafetyChanges safety_changes;
  } cases[] = {
      // In turn on one store: each case meets what the one before left.
      {"create only", {false, false}, {2, 3, 4, 5}, {}},
      {"edit", {true, false}, {2, 3, 4}, {}},
      {"manager",
       {true, true},
       {},
       {"Product CD1: controlled drug Yes → No", "Batch A1 of AMX: quarantine lifted, back on sale",
        "Product CD1: controlled drug No → Yes", "Batch P1 of CD1: expiry 2030-01-31 → 2031-01-31"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    TImportOptions options;
    options.rights = c.rights;
    const auto imported = ImportWith(changes, options);
    ASSERT_TRUE(imported.Ok());
    std::vector<std::int32_t> lines;
    for (const TSkippedRow& row : imported.Value().first_skipped) lines.push_back(row.line);
    EXPECT_EQ(lines, c.skipped_lines);
    EXPECT_EQ(imported.Value().safety_changes, c.safety_changes);
    // The manager's rows were meant to change these values, so the checks for untouched stock
    // apply to the first two cases alone.
    if (c.rights.weaken_safety) continue;
    // Nothing a refused row names has changed.
    EXPECT_EQ(Product("CD1", "is_controlled"), "1");
    EXPECT_EQ(Batch("AMX", "A1", "status"), "QUARANTINED");
    EXPECT_EQ(Batch("CD1", "P1", "expiry_date"), "2030-01-31");
  }
  EXPECT_EQ(Product("CD1", "is_controlled"), "1");
  EXPECT_EQ(Batch("AMX", "A1", "status"), "ACTIVE");
}

// Cells as suppliers' and the tax authority's files write them: each row is
// read into the stored value, or refused alone with the reason.
TEST_F(ImportTest, tax_amount_and_date_cells_are_read_as_written_or_the_row_is_refused_with_its_reason) {
  // Day comes before month, so 01-02-2028 is 1 February, and 12/31/2027 is refused because there
  // is no month 31. Commas in an amount must mark groups of three: "1,250.00" is 1250, while
  // "1,25.00" and "1250,00" are refused rather than guessed at. An empty tax cell is refused too
  // and gets no default.
  struct Case {
    const char* tax;
    const char* price;
    const char* expiry;
    const char* qty;
    const char* stored_tax;  // nullptr: the row is refused
    double stored_price;
    const char* stored_expiry;
    const char* reason_part;  // for a refused row
  } cases[] = {
      {"VAT16", "100", "2027-12-31", "5", "VAT16", 100, "2027-12-31", ""},
      {"VAT 16%", "100", "2027-12-31", "5", "VAT16", 100, "2027-12-31", ""},
      {"16%", "100", "2027-12-31", "5", "VAT16", 100, "2027-12-31", ""},
      {"16", "100", "2027-12-31", "5", "VAT16", 100, "2027-12-31", ""},
      {"b", "100", "2027-12-31", "5", "VAT16", 100, "2027-12-31", ""},
      {"EXEMPT", "100", "2027-12-31", "5", "EXEMPT", 100, "2027-12-31", ""},
      {"E", "100", "2027-12-31", "5", "EXEMPT", 100, "2027-12-31", ""},
      {"0%", "100", "2027-12-31", "5", "EXEMPT", 100, "2027-12-31", ""},
      {"A", "100", "2027-12-31", "5", "EXEMPT", 100, "2027-12-31", ""},
      {"VAT8", "100", "2027-12-31", "5", nullptr, 0, "", "Tax mode \"VAT8\""},
      {"", "100", "2027-12-31", "5", nullptr, 0, "", "Tax mode \"\""},
      {"ZERO", "100", "2027-12-31", "5", nullptr, 0, "", "Tax mode \"ZERO\""},
      {"VAT16", "\"1,250.00\"", "2027-12-31", "5", "VAT16", 1250, "2027-12-31", ""},
      {"VAT16", "\"12,345,678.5\"", "2027-12-31", "\"1,000\"", "VAT16", 12345678.5, "2027-12-31", ""},
      {"VAT16", "\"1,25.00\"", "2027-12-31", "5", nullptr, 0, "", "SellPriceKES is not a number"},
      {"VAT16", "\"1250,00\"", "2027-12-31", "5", nullptr, 0, "", "SellPriceKES is not a number"},
      {"VAT16", "100", "31/12/2027", "5", "VAT16", 100, "2027-12-31", ""},
      {"VAT16", "100", "01-02-2028", "5", "VAT16", 100, "2028-02-01", ""},
      {"VAT16", "100", "1/2/2028", "5", "VAT16", 100, "2028-02-01", ""},
      {"VAT16", "100", "31/02/2028", "5", nullptr, 0, "", "Expiry date \"31/02/2028\""},
      {"VAT16", "100", "12/31/2027", "5", nullptr, 0, "", "Expiry date \"12/31/2027\""},
      {"VAT16", "100", "2027/12/31", "5", nullptr, 0, "", "Expiry date \"2027/12/31\""},
      {"VAT16", "100", "Dec 2027", "5", nullptr, 0, "", "Expiry date \"Dec 2027\""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tax) + " | " + c.price + " | " + c.expiry);
    // Each case gets its own SKU and batch number, since all of them share one store and a
    // repeated pair would top up the earlier batch.
    const std::string sku = "CELL" + std::to_string(++n);
    const TResult r = Import(kHeader + "\n" + sku + ",Cell Item,General,Pack," + c.price + "," + c.tax + ",NO,L" +
                             std::to_string(n) + "," + c.expiry + ",10," + c.qty + ",Dawa Ltd,\n");
    ASSERT_TRUE(r.ok) << r.message;
    // A null stored_tax marks a row that must be refused; its stored price and expiry are then
    // placeholders that no check reads.
    if (c.stored_tax) {
      EXPECT_EQ(r.count, 1);
      EXPECT_EQ(Product(sku, "tax_mode"), c.stored_tax);
      // Compared as numbers, because the text SQLite gives for a price, such as 100.0, need not
      // match the way the case writes it.
      EXPECT_DOUBLE_EQ(std::stod(Product(sku, "sell_price_kes")), c.stored_price);
      EXPECT_EQ(Scalar("SELECT expiry_date FROM stock_batches WHERE batch_no = 'L" + std::to_string(n) + "'"),
                c.stored_expiry);
    } else {
      EXPECT_EQ(r.count, 0);
      ASSERT_EQ(r.summary.first_skipped.size(), 1u);
      EXPECT_EQ(r.summary.first_skipped[0].line, 2);
      // Just the opening part is compared, as the full reason may go on after the quoted cell.
      EXPECT_NE(r.summary.first_skipped[0].reason.find(c.reason_part), std::string::npos)
          << r.summary.first_skipped[0].reason;
      EXPECT_EQ(Scalar("SELECT COUNT(*) FROM products WHERE sku_code = '" + sku + "'"), "0");
    }
  }
}

TEST_F(ImportTest, an_expired_row_is_refused_alone_and_a_row_near_expiry_goes_in) {
  // X1 expired on the day before the fixture's clock and is refused, with its line and date in the
  // reason. N1 has five days left, which is short but still accepted, so nearness to expiry is no
  // ground for refusal.
  const TResult r = Import(kHeader + "\nOLD1,Old Item,General,Pack,10,E,NO,X1,2026-06-14,1,5,,\n" +
                           "NEAR1,Near Item,General,Pack,10,E,NO,N1,2026-06-20,1,5,,\n");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.count, 1);
  ASSERT_EQ(r.summary.first_skipped.size(), 1u);
  EXPECT_EQ(r.summary.first_skipped[0].line, 2);
  EXPECT_NE(r.summary.first_skipped[0].reason.find("expired on 2026-06-14"), std::string::npos);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM stock_batches WHERE batch_no = 'N1'"), "1");
}

}  // namespace
}  // namespace apotrax::store
