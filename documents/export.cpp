// The report export: the four official reports as stand-alone pages and the
// sales audit CSV, written into the exports folder beside the program.
#include <charconv>
#include <string>

#include "documents/ureport.h"
#include "platform/private_files.h"
#include "store/lists.h"

namespace apotrax::documents {

namespace {

constexpr const char* kExportFiles[5] = {"1_closing_sales_vat_signoff.html", "2_fefo_expiry_watchlist.html",
                                         "3_controlled_drugs_register.html", "4_dispensing_sales_register.html",
                                         "dispensing_sales_audit.csv"};
constexpr const char* kReportKinds[4] = {"summary", "expiry", "controlled", "register"};

constexpr const char* kAuditHeader =
    "ReceiptNo,Date,ClientName,ClientPhone,Prescriber,PaymentMode,RefCode,ExemptKES,TaxableNetKES,Vat16KES,TotalKES,"
    "CostKES,Notes";

// A text column: always quoted, inner quotes doubled; line breaks stay inside.
// Text that a spreadsheet would run as a formula (it begins with =, +, -, @,
// a tab or a carriage return; a client named =HYPERLINK(...) could send the
// sheet's contents elsewhere) is written with a leading apostrophe, which
// spreadsheets show as plain text.
void AppendQuoted(std::string& out, std::string_view value) {
  out += '"';
  if (!value.empty() && std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos) out += '\'';
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Fixed notation with exactly two decimals and a point, no grouping. to_chars
// never consults the locale, so a machine set to a comma decimal separator
// still writes 1234.50. A value that rounds to zero is written "0.00", never
// "-0.00".
void AppendAmount(std::string& out, double value) {
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  if (text == "-0.00") text = "0.00";
  out += text;
}

}  // namespace

bool WriteSalesAuditCsv(store::TApotraxDB& store, const std::string& file_path) {
  std::string csv = kAuditHeader;
  csv += "\r\n";
  {
    auto row = store::ReadSalesAudit(store);
    for (; !row->Eof(); row->Next()) {
      for (const char* column :
           {"receipt_no", "created_at", "client_name", "client_phone", "prescriber_name", "payment_mode", "ref_code"}) {
        AppendQuoted(csv, row->Text(column));
        csv += ',';
      }
      for (const char* column :
           {"exempt_subtotal_kes", "taxable_net_kes", "vat16_kes", "total_kes", "total_cost_kes"}) {
        AppendAmount(csv, row->Real(column));
        csv += ',';
      }
      AppendQuoted(csv, row->Text("notes"));
      csv += "\r\n";
    }
  }
  WriteWholeFile(file_path, csv);
  return true;
}

TExportResult ExportReports(store::TApotraxDB& store, const std::string& program_folder) {
  TExportResult result;
  result.folder = program_folder;
  if (!result.folder.empty() && result.folder.back() != '/') result.folder += '/';
  result.folder += "exports/";
  platform::CreatePrivateFolders(result.folder);

  for (std::size_t i = 0; i < 4; ++i) SaveReportPage(store, kReportKinds[i], result.folder + kExportFiles[i]);
  WriteSalesAuditCsv(store, result.folder + kExportFiles[4]);
  result.files.assign(std::begin(kExportFiles), std::end(kExportFiles));
  return result;
}

}  // namespace apotrax::documents
