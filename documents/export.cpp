// The report export: the four official reports as stand-alone pages and the
// sales audit CSV of a range of days, streamed row by row into the exports
// folder beside the program, or made in memory for a download.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "base/text.h"
#include "documents/ureport.h"
#include "platform/clock.h"
#include "platform/private_files.h"
#include "store/lists.h"

namespace apotrax::documents {

namespace {

// The order is relied on: entries 0 to 3 pair by index with kReportKinds, and entry 4 is the audit
// CSV, which has no kind. RenderExportFile and ExportReports both use these positions.
constexpr const char* kExportFiles[5] = {"1_closing_sales_vat_signoff.html", "2_fefo_expiry_watchlist.html",
                                         "3_controlled_drugs_register.html", "4_dispensing_sales_register.html",
                                         "dispensing_sales_audit.csv"};
constexpr const char* kReportKinds[4] = {"summary", "expiry", "controlled", "register"};

// Thirteen columns in the order AuditCsv writes them: seven texts, five amounts, then the notes. A
// change here needs the same change in its column lists.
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
  // Looks at the first character of the original value; the empty check comes first because
  // front() needs a character. For example =A"1 is written as "'=A""1".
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
  // Large enough for any finite double: up to 309 whole digits, a sign, the point and two
  // decimals.
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  // A value such as -0.004 keeps its sign when rounded, and is caught here.
  if (text == "-0.00") text = "0.00";
  out += text;
}

}  // namespace

namespace {

// Writes the header and one line per sale audit row to the sink. Each line is built in a reused
// buffer and handed over whole, so memory use here does not grow with the number of rows.
// `progress` may be null.
void AuditCsv(TReportSink& out, store::TApotraxDB& reads, const store::TTimeRange& range, TExportProgress* progress) {
  out += kAuditHeader;
  out += "\r\n";
  std::string line;
  auto row = store::ReadSalesAudit(reads, range);
  for (; !row->Eof(); row->Next()) {
    line.clear();
    for (const char* column :
         {"receipt_no", "created_at", "client_name", "client_phone", "prescriber_name", "payment_mode", "ref_code"}) {
      AppendQuoted(line, row->Text(column));
      line += ',';
    }
    for (const char* column : {"exempt_subtotal_kes", "taxable_net_kes", "vat16_kes", "total_kes", "total_cost_kes"}) {
      AppendAmount(line, row->Real(column));
      line += ',';
    }
    AppendQuoted(line, row->Text("notes"));
    line += "\r\n";
    out += line;
    // Relaxed order is enough for a plain counter that publishes no other data.
    if (progress) progress->rows_done.fetch_add(1, std::memory_order_relaxed);
  }
  out.Flush();
}

std::string PageText(store::TReportSnapshot& snapshot, const char* kind, const TReportPeriod& period) {
  std::string page;
  TTextSink sink(page);
  RenderReportPage(snapshot, kind, period, sink);
  return CrLfLines(page);
}

}  // namespace

// Passes empty bounds to DaysRange, whereas the exports below put the current month in place of an
// empty period.
std::string SalesAuditCsv(store::TApotraxDB& store) {
  store::TReportSnapshot snapshot(store, store::TReportSnapshot::TSameConnection{});
  std::string csv;
  TTextSink sink(csv);
  AuditCsv(sink, snapshot.Reads(), store::DaysRange("", ""), nullptr);
  return csv;
}

bool WriteSalesAuditCsv(store::TApotraxDB& store, const std::string& file_path) {
  WriteWholeFile(file_path, SalesAuditCsv(store));
  return true;
}

// Built once, on the first call, so the returned reference stays valid for later callers.
const std::vector<std::string>& ExportFileNames() {
  static const std::vector<std::string> names(std::begin(kExportFiles), std::end(kExportFiles));
  return names;
}

// From the first of the month up to today, not to the month's end: on 15 June 2026 it gives
// 2026-06-01 to 2026-06-15.
TReportPeriod CurrentMonth() {
  const platform::TLocalTime now = platform::NowLocal();
  return {base::Format("%04d-%02d-01", now.year, now.month),
          base::Format("%04d-%02d-%02d", now.year, now.month, now.day)};
}

std::optional<TExportFile> RenderExportFile(store::TReportSnapshot& snapshot, std::string_view name,
                                            const TReportPeriod& asked) {
  // The current month stands in only when both dates are empty; a period with one open end is
  // passed on as asked.
  const TReportPeriod period = asked.from.empty() && asked.to.empty() ? CurrentMonth() : asked;
  for (std::size_t i = 0; i < 5; ++i) {
    if (name != kExportFiles[i]) continue;
    if (i == 4) {
      std::string csv;
      TTextSink sink(csv);
      AuditCsv(sink, snapshot.Reads(), store::DaysRange(period.from, period.to), nullptr);
      return TExportFile{kExportFiles[i], "text/csv; charset=utf-8", std::move(csv)};
    }
    return TExportFile{kExportFiles[i], "text/html; charset=utf-8", PageText(snapshot, kReportKinds[i], period)};
  }
  // The name must equal one of the five file names exactly; anything else gives no file.
  return std::nullopt;
}

std::optional<TExportFile> RenderExportFile(store::TApotraxDB& store, std::string_view name) {
  store::TReportSnapshot snapshot(store, store::TReportSnapshot::TSameConnection{});
  return RenderExportFile(snapshot, name, CurrentMonth());
}

TExportFile RenderExportArchive(store::TReportSnapshot& snapshot, const TReportPeriod& period) {
  const platform::TLocalTime now = platform::NowLocal();
  const std::string folder = base::Format("apotrax_reports_%04d%02d%02d", now.year, now.month, now.day);
  std::vector<TZipEntry> entries;
  for (const char* name : kExportFiles) {
    // Dereferenced below without a check because each name comes from kExportFiles, which
    // RenderExportFile matches.
    std::optional<TExportFile> file = RenderExportFile(snapshot, name, period);
    entries.push_back(TZipEntry{folder + "/" + file->name, std::move(file->content)});
  }
  return TExportFile{folder + ".zip", "application/zip", StoredZip(entries, now)};
}

TExportFile RenderExportArchive(store::TApotraxDB& store) {
  store::TReportSnapshot snapshot(store, store::TReportSnapshot::TSameConnection{});
  return RenderExportArchive(snapshot, CurrentMonth());
}

namespace {

// The CRC-32 that ZIP uses, in its reflected form, taking a byte at a time from a table built on
// first use. Empty data gives 0, as the start value and the final inversion cancel out.
std::uint32_t Crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xFFu] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

// Low byte first, as ZIP requires: 0x0800 becomes 00 08. Put32 likewise writes the low half first,
// so 0x04034b50 comes out as "PK" 03 04.
void Put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

}  // namespace

// Builds the archive in one pass: local headers and contents go to `out` while the matching
// central directory entries collect in `directory`, which is appended after the last file and
// followed by the end record.
std::string StoredZip(const std::vector<TZipEntry>& entries, const platform::TLocalTime& when) {
  // MS-DOS date and time of every entry (two-second steps).
  const std::uint32_t dos_time = static_cast<std::uint32_t>((when.hour << 11) | (when.minute << 5) | (when.second / 2));
  // Years count from 1980, and an earlier clock is held at 1980 to keep the field from going
  // negative. 15 June 2026 gives 46 << 9 | 6 << 5 | 15 = 23759.
  const std::uint32_t dos_date =
      static_cast<std::uint32_t>((std::max(when.year, 1980) - 1980) << 9 | (when.month << 5) | when.day);
  std::string out;
  std::string directory;
  for (const TZipEntry& e : entries) {
    // Sizes and offsets are 32-bit fields, and the value 0xFFFFFFFF itself is reserved as the
    // ZIP64 marker, hence >=.
    if (e.content.size() >= 0xFFFFFFFFu || out.size() >= 0xFFFFFFFFu)
      throw std::runtime_error("The export is too large for one archive.");
    const std::uint32_t crc = Crc32(e.content);
    const auto size = static_cast<std::uint32_t>(e.content.size());
    // Taken before the header is appended, since the directory must point at the start of the
    // local header.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto name_size = static_cast<std::uint32_t>(e.name.size());
    // Local header: version 2.0, UTF-8 names (bit 11), stored (method 0).
    Put32(out, 0x04034b50u);
    Put16(out, 20);
    Put16(out, 0x0800);
    Put16(out, 0);
    Put16(out, dos_time);
    Put16(out, dos_date);
    Put32(out, crc);
    // Compressed and plain size are the same because the content is stored as it is.
    Put32(out, size);
    Put32(out, size);
    Put16(out, name_size);
    Put16(out, 0);
    out += e.name;
    out += e.content;
    // Its entry in the central directory.
    Put32(directory, 0x02014b50u);
    Put16(directory, 0x0314);  // made on Unix, version 2.0
    Put16(directory, 20);
    Put16(directory, 0x0800);
    Put16(directory, 0);
    Put16(directory, dos_time);
    Put16(directory, dos_date);
    Put32(directory, crc);
    Put32(directory, size);
    Put32(directory, size);
    Put16(directory, name_size);
    Put16(directory, 0);
    Put16(directory, 0);
    Put16(directory, 0);
    Put16(directory, 0);
    Put32(directory, 0100600u << 16);  // a plain file, owner read and write
    Put32(directory, offset);
    directory += e.name;
  }
  // Must be read before the directory is appended, as the end record gives where it starts.
  const auto directory_offset = static_cast<std::uint32_t>(out.size());
  out += directory;
  Put32(out, 0x06054b50u);
  Put16(out, 0);
  Put16(out, 0);
  // The entry count appears twice: for this disk and for the whole archive, which is a single
  // disk.
  Put16(out, static_cast<std::uint32_t>(entries.size()));
  Put16(out, static_cast<std::uint32_t>(entries.size()));
  Put32(out, static_cast<std::uint32_t>(directory.size()));
  Put32(out, directory_offset);
  Put16(out, 0);
  return out;
}

TExportResult ExportReports(store::TReportSnapshot& snapshot, const std::string& program_folder,
                            const TReportPeriod& asked, TExportProgress* progress) {
  const TReportPeriod period = asked.from.empty() && asked.to.empty() ? CurrentMonth() : asked;
  TExportResult result;
  result.folder = program_folder;
  // "/opt/app" and "/opt/app/" both lead to "/opt/app/exports/"; an empty folder gives "exports/"
  // under the working directory.
  if (!result.folder.empty() && result.folder.back() != '/') result.folder += '/';
  result.folder += "exports/";
  platform::CreatePrivateFolders(result.folder);

  store::TApotraxDB& reads = snapshot.Reads();
  const store::TTimeRange range = store::DaysRange(period.from, period.to);
  // The total is set before any row is written, so a reader can show a share from the start. Sales
  // count twice: 40 batches, 10 timeline rows, 100 sales and 3 refunds make 253.
  if (progress) {
    const store::TRegisterTotals totals = store::ReadRegisterTotals(reads, range);
    progress->rows_total = store::CountStockedBatches(reads) + store::CountControlledTimeline(reads, range) +
                           2 * totals.sale_count + totals.refund_count;
  }
  for (std::size_t i = 0; i < 4; ++i) {
    TFileSink file(result.folder + kExportFiles[i], /*crlf_lines=*/true);
    RenderReportPage(snapshot, kReportKinds[i], period, file, progress);
    file.Finish();
  }
  // No line conversion here, because AuditCsv ends its lines with CR LF itself.
  TFileSink csv(result.folder + kExportFiles[4], /*crlf_lines=*/false);
  AuditCsv(csv, reads, range, progress);
  csv.Finish();
  result.files.assign(std::begin(kExportFiles), std::end(kExportFiles));
  return result;
}

TExportResult ExportReports(store::TApotraxDB& store, const std::string& program_folder) {
  store::TReportSnapshot snapshot(store, store::TReportSnapshot::TSameConnection{});
  return ExportReports(snapshot, program_folder, CurrentMonth());
}

}  // namespace apotrax::documents
