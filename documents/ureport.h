#pragma once
// The official reports (closing sales and VAT sign-off, FEFO expiry watchlist,
// controlled drugs register, dispensing sales register), their saved pages,
// the report export and the sales audit CSV. Every call reads the store afresh;
// nothing is cached. Numbers never depend on the machine's locale.
//
// Store errors (a failing query) and file-system errors (a file or folder that
// cannot be written) are thrown to the caller, never reported as success.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "store/checkout.h"
#include "store/database.h"
#include "store/settings.h"

namespace apotrax::documents {

// The report fragment (a "jr-paper" sheet) of one kind: "summary", "expiry",
// "controlled" or "register", compared after trimming and lower-casing; any
// other kind gives the closing report ("summary"). The report date defaults to
// today from the engine clock; the document number, printed time and warning
// date always come from the clock.
std::string RenderReport(store::TApotraxDB& store, const std::string& kind,
                         const std::optional<std::string>& report_date = std::nullopt);

// Writes the report of `kind` as a complete HTML page to `file_path`, creating
// missing folders and replacing any earlier file; every line ends in CR LF.
// Returns true; failures throw.
bool SaveReportPage(store::TApotraxDB& store, const std::string& kind, const std::string& file_path);

struct TExportResult {
  std::string folder;              // the program folder + "exports/"
  std::vector<std::string> files;  // the five file names, in writing order
};

// Writes the four report pages and the sales audit CSV into the program
// folder's "exports/" folder (created 0700 when missing), replacing earlier files.
TExportResult ExportReports(store::TApotraxDB& store, const std::string& program_folder);

// Every sale, oldest first, as CSV: text columns always quoted with inner
// quotes doubled (and an apostrophe before text a spreadsheet would take for
// a formula), amounts with exactly two decimals and a point, CR LF after
// every line. Creates the folder when missing; returns true; failures throw.
bool WriteSalesAuditCsv(store::TApotraxDB& store, const std::string& file_path);

// The text with every line break (CR LF, LF or CR) written as CR LF and a
// CR LF after the last line; "" stays "". A break at the very end does not
// start another line.
std::string CrLfLines(std::string_view text);

// Writes `content` byte for byte to `file_path`, creating missing folders and
// replacing any earlier content; new folders are 0700 and a new file 0600.
// Throws std::runtime_error when the folder or the file cannot be written.
void WriteWholeFile(const std::string& file_path, std::string_view content);

}  // namespace apotrax::documents
