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
#include "platform/clock.h"
#include "store/checkout.h"
#include "store/database.h"
#include "store/settings.h"

namespace apotrax::documents {

// The report fragment (a "jr-paper" sheet) of one kind: "summary", "expiry",
// "controlled" or "register", compared after trimming and lower-casing; any
// other kind gives the closing report ("summary"). The report date defaults to
// today from the engine clock. The closing report covers that day's sales and
// refunds (by their local time) with the lifetime figures in a column beside
// them, and its document number carries that day; the other kinds' numbers,
// the printed time and the warning date come from the clock.
std::string RenderReport(store::TApotraxDB& store, const std::string& kind,
                         const std::optional<std::string>& report_date = std::nullopt);

// The days a closing report covers, "yyyy-mm-dd" each, both included; the
// caller has checked them (from <= to). Both empty: today. One empty: the
// other alone. The document number carries the last day. The other kinds
// ignore the period (they show the store as it stands) except for the date
// their stamp carries.
struct TReportPeriod {
  std::string from;
  std::string to;
};
std::string RenderReport(store::TApotraxDB& store, const std::string& kind, const TReportPeriod& period);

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

// The whole HTML page of the report of `kind` (today's closing for
// "summary"), CR LF after every line: what SaveReportPage writes.
std::string ReportPage(store::TApotraxDB& store, const std::string& kind);

// The sales audit CSV as WriteSalesAuditCsv writes it.
std::string SalesAuditCsv(store::TApotraxDB& store);

// ---- Exports to download ------------------------------------------------------

struct TExportFile {
  std::string name;          // a file name only, never a path
  std::string content_type;  // e.g. "text/html; charset=utf-8"
  std::string content;
};
// The five export file names in writing order (as TExportResult::files).
const std::vector<std::string>& ExportFileNames();
// One export file, made from the store as ExportReports would write it;
// nothing for a name that is not one of the five.
std::optional<TExportFile> RenderExportFile(store::TApotraxDB& store, std::string_view name);
// The five export files in one zip archive ("apotrax_reports_yyyymmdd.zip",
// the files inside a folder of the same name), made in memory.
TExportFile RenderExportArchive(store::TApotraxDB& store);

struct TZipEntry {
  std::string name;  // inside the archive, '/' between folders
  std::string content;
};
// A zip archive holding the entries uncompressed ("stored"), every entry
// dated `when`. Throws std::runtime_error past the 4 GiB of a plain zip.
std::string StoredZip(const std::vector<TZipEntry>& entries, const platform::TLocalTime& when);

// The text with every line break (CR LF, LF or CR) written as CR LF and a
// CR LF after the last line; "" stays "". A break at the very end does not
// start another line.
std::string CrLfLines(std::string_view text);

// Writes `content` byte for byte to `file_path`, creating missing folders and
// replacing any earlier content; new folders are 0700 and a new file 0600.
// Throws std::runtime_error when the folder or the file cannot be written.
void WriteWholeFile(const std::string& file_path, std::string_view content);

}  // namespace apotrax::documents
