#pragma once
// The official reports (closing sales and VAT sign-off, FEFO expiry watchlist,
// controlled drugs register, dispensing sales register), their saved pages,
// the report export and the sales audit CSV. Every call reads the store afresh
// (a TReportSnapshot, or the store itself under the caller's lock); nothing
// is cached. Numbers never depend on the machine's locale.
//
// Store errors (a failing query) and file-system errors (a file or folder that
// cannot be written) are thrown to the caller, never reported as success.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "platform/clock.h"
#include "store/checkout.h"
#include "store/database.h"
#include "store/lists.h"
#include "store/settings.h"

namespace apotrax::documents {

// ---- Where report markup goes ------------------------------------------------------

// Markup is gathered in pieces and handed to Consume in chunks of whole
// pieces (a UTF-8 sequence written in one piece is never cut in two), so a
// report of any size needs one chunk of memory besides its destination.
class TReportSink {
 public:
  virtual ~TReportSink() = default;
  TReportSink& operator+=(std::string_view text);
  TReportSink& operator+=(char c);
  void Flush();

 protected:
  virtual void Consume(std::string_view chunk) = 0;

 private:
  std::string pending_;
};

// The markup as it is, appended to `target`.
class TTextSink final : public TReportSink {
 public:
  explicit TTextSink(std::string& target) : target_(target) {}
  ~TTextSink() override = default;

 protected:
  void Consume(std::string_view chunk) override;

 private:
  std::string& target_;
};

// The markup appended to `target` as the inside of a JSON string: quotes,
// backslashes and control characters escaped, bytes that are not well-formed
// UTF-8 replaced by U+FFFD. A report goes into its answer in one pass.
class TJsonTextSink final : public TReportSink {
 public:
  explicit TJsonTextSink(std::string& target) : target_(target) {}
  ~TJsonTextSink() override = default;

 protected:
  void Consume(std::string_view chunk) override;

 private:
  std::string& target_;
};

// A file written as the markup comes: into "<path>.part" (0600 when new,
// missing folders 0700), every line break as CR LF and a CR LF after the last
// line when `crlf_lines` (as CrLfLines), and on Finish flushed to disk and
// renamed to `file_path`. Dropped without Finish (a failure), the part file is
// removed and nothing appears under the real name. Write failures throw
// std::runtime_error.
class TFileSink final : public TReportSink {
 public:
  TFileSink(const std::string& file_path, bool crlf_lines);
  ~TFileSink() override;
  TFileSink(const TFileSink&) = delete;
  TFileSink& operator=(const TFileSink&) = delete;
  void Finish();

 protected:
  void Consume(std::string_view chunk) override;

 private:
  void Write(std::string_view bytes);
  std::string path_;
  std::string part_;
  bool crlf_;
  std::FILE* file_ = nullptr;
  std::string buffer_;
  bool after_cr_ = false;   // the last byte was a CR: an LF next is part of its break
  bool line_open_ = false;  // text since the last break
};

// Rows written so far and rows to write in all, for a page that polls an
// export while it runs.
struct TExportProgress {
  std::atomic<std::int64_t> rows_done{0};
  std::atomic<std::int64_t> rows_total{0};
  std::atomic<bool> finished{false};
  std::atomic<bool> failed{false};
};

// ---- Reports ----------------------------------------------------------------------

// The days a report covers, "yyyy-mm-dd" each, both included; the caller has
// checked them (from <= to). Both empty: today. One empty: the other alone.
struct TReportPeriod {
  std::string from;
  std::string to;
};

// Which rows of a register a page shows: after the place `after` names (a
// page's "next"; empty: from the newest row), at most `limit` table rows
// (negative: all of them).
struct TReportPaging {
  std::string after;
  std::int64_t limit = -1;
};
struct TReportPageInfo {
  std::string next;       // where the next page starts; empty on the last page
  std::int64_t rows = 0;  // table rows on this page
};
// True when `marker` is a place a page of `kind` may name as its "next".
bool IsReportMarker(const std::string& kind, const std::string& marker);

// The report of `kind` written into `out` (flushed at the end), read from
// the snapshot. "summary": the closing report of the period with the lifetime
// figures beside it, numbered for its last day. "expiry": the stock as it
// stands. "controlled" and "register": the period's rows, newest first, a page
// at a time (the register's sales, then its credit notes; its footers carry
// the whole period's totals on every page). Rows written are counted in
// `progress` when given. std::invalid_argument for a marker that is not one
// of this kind (check with IsReportMarker first); database errors throw.
TReportPageInfo RenderReport(store::TReportSnapshot& snapshot, const std::string& kind, const TReportPeriod& period,
                             const TReportPaging& paging, TReportSink& out, TExportProgress* progress = nullptr);

// The report fragment (a "jr-paper" sheet) of one kind: "summary", "expiry",
// "controlled" or "register", compared after trimming and lower-casing; any
// other kind gives the closing report ("summary"). The report date defaults to
// today from the engine clock. The closing report covers that day's sales and
// refunds (by their local time) with the lifetime figures in a column beside
// them, and its document number carries that day; the other kinds' numbers,
// the printed time and the warning date come from the clock.
std::string RenderReport(store::TApotraxDB& store, const std::string& kind,
                         const std::optional<std::string>& report_date = std::nullopt);

// The same read through the store itself (the caller holds the pharmacy lock), every row of the period.
std::string RenderReport(store::TApotraxDB& store, const std::string& kind, const TReportPeriod& period);

// The report of `kind` as a complete HTML page (every row of the period)
// written into `out`: what an export file holds before its line breaks are
// made CR LF.
void RenderReportPage(store::TReportSnapshot& snapshot, const std::string& kind, const TReportPeriod& period,
                      TReportSink& out, TExportProgress* progress = nullptr);

// Writes the report of `kind` as a complete HTML page to `file_path`, creating
// missing folders and replacing any earlier file; every line ends in CR LF.
// Returns true; failures throw.
bool SaveReportPage(store::TApotraxDB& store, const std::string& kind, const std::string& file_path);

struct TExportResult {
  std::string folder;              // the program folder + "exports/"
  std::vector<std::string> files;  // the five file names, in writing order
};

// Writes the four report pages and the sales audit CSV of the current month
// (its first day to today) into the program folder's "exports/" folder
// (created 0700 when missing), replacing earlier files; reads through the
// store itself (the caller holds the pharmacy lock).
TExportResult ExportReports(store::TApotraxDB& store, const std::string& program_folder);
// The same for `period` (empty: the current month), read from the snapshot
// and streamed to disk row by row: memory does not grow with the rows. Each
// file appears under its name only once it is whole. Progress is counted in
// `progress` when given (its total first, then each row written).
TExportResult ExportReports(store::TReportSnapshot& snapshot, const std::string& program_folder,
                            const TReportPeriod& period, TExportProgress* progress = nullptr);
// The first day of the current month to today.
TReportPeriod CurrentMonth();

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
std::optional<TExportFile> RenderExportFile(store::TReportSnapshot& snapshot, std::string_view name,
                                            const TReportPeriod& period);
// The five export files in one zip archive ("apotrax_reports_yyyymmdd.zip",
// the files inside a folder of the same name), made in memory.
TExportFile RenderExportArchive(store::TApotraxDB& store);
TExportFile RenderExportArchive(store::TReportSnapshot& snapshot, const TReportPeriod& period);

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
