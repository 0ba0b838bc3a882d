// The four official reports and their saved pages. Each report is one sheet:
// the letterhead with document number and printed time, the body read from the
// store, and the sign-off block with the "AUDITED" stamp. Rows are appended to
// one growing text as they are read, so a report over tens of thousands of
// sales costs time in proportion to its rows.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "documents/ureceipt.h"
#include "documents/ureport.h"
#include "documents/utf8_text.h"
#include "platform/clock.h"
#include "platform/private_files.h"
#include "store/catalogue.h"
#include "store/etims.h"
#include "store/indicators.h"
#include "store/lists.h"

namespace apotrax::documents {

namespace {

using base::Trim;
using base::UpperAscii;

// The kind decides three things that must agree: the heading, the form of page marker that is
// accepted and the body that is drawn. A new kind has to be handled in each.
enum class TReportKind { kSummary, kExpiry, kControlled, kRegister };

// Letterhead escapes the title, so the "&" in the titles below is written plainly. It puts the
// prefix, which is not escaped, in front of number_date.
struct TReportHeading {
  const char* prefix;
  const char* title;
};

// Case and outer blanks do not matter, so " Expiry " finds the expiry report. Any other text,
// empty or misspelt, gives the daily closing report and no error.
TReportKind KindOf(const std::string& kind) {
  const std::string key = base::LowerAscii(Trim(kind));
  if (key == "expiry") return TReportKind::kExpiry;
  if (key == "controlled") return TReportKind::kControlled;
  if (key == "register") return TReportKind::kRegister;
  return TReportKind::kSummary;
}

TReportHeading HeadingOf(TReportKind kind) {
  // The switch names every kind and has no default, so a compiler that warns about unhandled enum
  // values points here when one is added. The summary heading stands after the switch, so every
  // path returns something.
  switch (kind) {
    case TReportKind::kExpiry:
      return {"EXP-", "FEFO Batch Valuation, Near-Expiry & Quarantine Watchlist"};
    case TReportKind::kControlled:
      return {"DRG-", "Official Controlled & Prescription Drugs Inspection Register"};
    case TReportKind::kRegister:
      return {"REG-", "Official Dispensing Sales & Payment Audit Register"};
    case TReportKind::kSummary:
      break;
  }
  return {"CLS-", "Daily Closing Sales, Gross Margin & KRA Tax Sign-Off Report"};
}

// Wrapped with kPageTail around a rendered report to make a page that stands alone. The print
// rules rely on the class jr-paper, which RenderReport gives its outer div: on paper the grey
// background, the margin and the border go away.
constexpr const char* kPageHead =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>ApotraxPOS Official Report</title>"
    "<style>body{background:#f1f5f9;margin:24px;font-family:system-ui,sans-serif}@media print{body{background:#fff;"
    "margin:0}.jr-paper{border:none!important}}</style></head><body>";
constexpr const char* kPageTail = "</body></html>";

// English month names whatever the locale: the printed time is part of an
// official document and must read the same on every machine.
constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The moments a report states, all taken from one reading of the clock so
// they agree with each other even across midnight.
struct TReportDates {
  std::string report_date;   // yyyy-mm-dd, or the caller's text
  std::string warning_date;  // today + expiry_warn_days, yyyy-mm-dd
  std::string number_date;   // yyyymmdd
  std::string printed_time;  // dd mmm yyyy hh:nn
};

// A missing report_date means today. Only that field follows the caller; the warning date, the
// document number and the printed time come from the clock.
TReportDates DatesFor(const store::TPharmacySettings& settings, const std::optional<std::string>& report_date) {
  const platform::TLocalTime now = platform::NowLocal();
  const base::TIsoDate today{now.year, now.month, now.day};
  TReportDates dates;
  const std::string today_text = base::FormatIsoDate(today);
  dates.report_date = report_date ? *report_date : today_text;
  dates.warning_date = base::FormatIsoDate(base::AddDays(today, settings.expiry_warn_days));
  char buffer[64];
  // Fixed width with leading zeros: 5 March 2024 gives 20240305, which after a prefix reads
  // EXP-20240305.
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", now.year, now.month, now.day);
  dates.number_date = buffer;
  // Guards the index into kMonths: a month outside 1 to 12 falls back to the first name instead of
  // reading outside the table.
  const int month = now.month >= 1 && now.month <= 12 ? now.month - 1 : 0;
  std::snprintf(buffer, sizeof buffer, "%02d %s %04d %02d:%02d", now.day, kMonths[month], now.year, now.hour,
                now.minute);
  dates.printed_time = buffer;
  return dates;
}

std::string Esc(std::string_view text) {
  return TReceiptFormatter::HtmlEscape(text);
}

const char* kPaperStyle =
    "background:#ffffff;color:#0f172a;padding:36px 42px;border-radius:14px;border:1px solid #cbd5e1;"
    "max-width:940px;margin:0 auto;font-family:'Inter',system-ui,-apple-system,'Segoe UI',Roboto,Arial,sans-serif;"
    "overflow:hidden;box-sizing:border-box";

// Table pieces shared by every report body.
constexpr const char* kCell = "padding:8px 10px;border-bottom:1px solid #e2e8f0;vertical-align:top;";
// Shared by the heading cells. HeadCell adds its alignment straight after this text, so the last
// semicolon has to stay; the same goes for kCell and kFootCell.
constexpr const char* kHeadCell = "padding:9px 10px;font-weight:800;";
constexpr const char* kFootCell = "padding:10px;border-top:2px solid #94a3b8;";

// Opens the scrolling wrapper and the table, and CloseTable must follow to close both. The head,
// body and foot sections between them are the caller's. font_size goes into the style as it is,
// such as "12px".
void OpenTable(TReportSink& out, const char* font_size) {
  out +=
      "<div class=\"jr-table-wrap\" style=\"width:100%;overflow-x:auto;margin-bottom:18px\">"
      "<table style=\"width:100%;border-collapse:collapse;border:1px solid #cbd5e1;font-size:";
  out += font_size;
  out += "\">";
}

void CloseTable(TReportSink& out) {
  out += "</table></div>";
}

// One heading cell; `label_html` is fixed markup or already escaped.
void HeadCell(TReportSink& out, const std::string& label_html, const char* align) {
  out += "<th style=\"";
  out += kHeadCell;
  out += "text-align:";
  out += align;
  out += "\">";
  out += label_html;
  out += "</th>";
}

// Opens a body cell with the shared rule plus `style`; the caller closes it.
void OpenCell(TReportSink& out, std::string_view style) {
  out += "<td style=\"";
  out += kCell;
  out += style;
  out += "\">";
}

// content_html is written as it is: callers pass record text through Esc first, and hand over
// numbers and their own markup directly.
void Cell(TReportSink& out, std::string_view style, const std::string& content_html) {
  OpenCell(out, style);
  out += content_html;
  out += "</td>";
}

// `columns` must equal the number of heading cells in the table, so that the notice spans its full
// width. `text` is fixed wording and is not escaped.
void PlaceholderRow(TReportSink& out, int columns, const char* text) {
  out += "<tr><td colspan=\"" + std::to_string(columns) +
         "\" style=\"padding:18px 10px;text-align:center;color:#64748b\">";
  out += text;
  out += "</td></tr>";
}

// Writes the band at the top of the sheet and the title bar below it. `color` goes into the styles
// unescaped, so it must come from BrandColor. Any change to number_date has to be made before this
// call, which prints it.
void Letterhead(TReportSink& out, const store::TPharmacySettings& settings, const std::string& color,
                const TReportHeading& heading, const TReportDates& dates) {
  out +=
      "<div style=\"display:flex;justify-content:space-between;align-items:flex-start;gap:18px;"
      "padding-bottom:16px;margin-bottom:16px;border-bottom:3px double " +
      color + "\">";
  out += "<div style=\"display:flex;align-items:center;gap:14px\">" + TReceiptFormatter::OutletMark(settings, 60) +
         "<div>";
  out += "<div style=\"font-size:21px;font-weight:900;color:" + color + ";text-transform:uppercase\">" +
         Esc(settings.outlet_name) + "</div>";
  out += "<div style=\"font-size:12.5px;font-style:italic;color:#475569\">" + Esc(settings.tagline) + "</div>";
  out += "<div style=\"font-size:11.5px;color:#64748b\">" + Esc(settings.address_line) + " &middot; " +
         Esc(settings.phone_email) + " &middot; " + Esc(settings.license_pin_info) + "</div>";
  out += "</div></div>";
  out +=
      "<div style=\"background:#f8fafc;border:1px solid #cbd5e1;border-radius:10px;padding:10px 14px;"
      "min-width:170px;text-align:right;box-sizing:border-box\">"
      "<div style=\"font-size:10px;font-weight:800;text-transform:uppercase;letter-spacing:0.8px;color:#64748b\">"
      "DOCUMENT NO</div><div style=\"font-size:15px;font-weight:900;font-family:monospace\">";
  out += heading.prefix + dates.number_date;
  out += "</div><div style=\"font-size:11px;color:#475569\">" + dates.printed_time + "</div>";
  out += "</div></div>";
  out += "<div style=\"background:#f1f5f9;border-left:5px solid " + color +
         ";padding:10px 14px;margin-bottom:18px;font-size:14px;font-weight:900;letter-spacing:0.4px;"
         "text-transform:uppercase\">" +
         Esc(heading.title) + "</div>";
}

// title is escaped here, while caption_html is fixed markup with entities and goes in as it is.
void SignCell(TReportSink& out, const std::string& title, const char* caption_html) {
  out +=
      "<div style=\"flex:1;min-width:150px\"><div style=\"height:36px;border-bottom:1.5px solid #0f172a\"></div>"
      "<div style=\"font-size:12px;font-weight:800;margin-top:5px\">" +
      Esc(title) + "</div><div style=\"font-size:10.5px;color:#64748b\">";
  out += caption_html;
  out += "</div></div>";
}

// The titles do not follow their numbers: sign3 prepares, sign1 inspects and sign2 approves. The
// stamp gets the report date, not the printed time.
void SignOff(TReportSink& out, const store::TPharmacySettings& settings, const TReportDates& dates) {
  out +=
      "<div style=\"display:flex;align-items:flex-end;gap:20px;margin-top:22px;padding-top:18px;"
      "border-top:1px solid #cbd5e1\">";
  SignCell(out, settings.sign3_title, "Prepared By &middot; Date: ____");
  SignCell(out, settings.sign1_title, "Inspected By &middot; Date: ____");
  SignCell(out, settings.sign2_title, "Approved By &middot; Date: ____");
  out += "<div style=\"flex:0 0 auto\">" + TReceiptFormatter::OfficialStamp(settings, dates.report_date, "AUDITED") +
         "</div>";
  out += "</div>";
}

std::string Kes(double amount) {
  return "KES " + FormatMoney(amount);
}

// caption and color are written unescaped; callers give fixed text and either a fixed colour or
// the checked brand colour.
void FigureCard(TReportSink& out, const char* caption, double amount, const std::string& color) {
  out += "<div style=\"flex:1;min-width:160px;background:#f8fafc;border:1px solid #e2e8f0;border-top:3px solid " +
         color +
         ";border-radius:10px;padding:10px 12px\"><div style=\"font-size:10px;font-weight:800;"
         "color:#64748b\">";
  out += caption;
  out += "</div><div style=\"font-size:16px;font-weight:900;margin-top:4px\">" + Kes(amount) + "</div></div>";
}

// Period amounts come as whole cents and become a fraction only here, for display: 123456 gives
// 1234.56. Take sums and differences before this call, where they stay exact.
double FromCents(std::int64_t cents) {
  return static_cast<double>(cents) / 100.0;
}

// "2024-03-05" reads "05 Mar 2024". A text that does not parse is shown as it came, but escaped,
// so the result can go into markup either way. The month index relies on the successful parse.
std::string LongDate(const std::string& iso) {
  base::TIsoDate d;
  if (!base::TryParseIsoDate(iso, &d)) return Esc(iso);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02d %s %04d", d.day, kMonths[d.month - 1], d.year);
  return buffer;
}

// A line with the period's amount and the lifetime amount beside it.
void TwoColumnRow(TReportSink& out, const char* label_html, double period, double lifetime, bool bold) {
  out += "<tr>";
  Cell(out, bold ? "font-weight:700;" : "", label_html);
  Cell(out, "text-align:right;font-family:monospace;font-weight:700;", Kes(period));
  Cell(out, "text-align:right;font-family:monospace;color:#475569;", Kes(lifetime));
  out += "</tr>";
}

// Draws the closing report: figure cards, a reconciliation table with the period beside the
// lifetime, and a table by payment mode. Period amounts come from `period` in cents, whereas the
// lifetime column comes from `kpis` and is already in KES, so it is not converted.
void SummaryBody(TReportSink& out, const store::TDashboardKpis& kpis, const store::TPeriodFigures& period,
                 const std::string& color) {
  // A period of one day shows a single date. LongDate has already escaped what needs it, so the
  // span goes into the markup as it is.
  const std::string span =
      period.from == period.to ? LongDate(period.from) : LongDate(period.from) + " &ndash; " + LongDate(period.to);
  out +=
      "<div class=\"jr-period\" style=\"font-size:13px;font-weight:800;margin-bottom:12px\">Closing period: " + span +
      "</div>";
  out += "<div style=\"display:flex;flex-wrap:wrap;gap:12px;margin-bottom:18px\">";
  FigureCard(out, "TOTAL SALES", FromCents(period.revenue_cents), color);
  FigureCard(out, "REFUNDS", FromCents(period.refund_cents), "#b91c1c");
  FigureCard(out, "NET TAKINGS", FromCents(period.NetCents()), "#0f766e");
  FigureCard(out, "GROSS MARGIN", FromCents(period.MarginCents()), "#16a34a");
  FigureCard(out, "M-PESA RECEIVED", FromCents(period.mpesa_cents), "#2563eb");
  FigureCard(out, "16% VAT OUTPUT", FromCents(period.vat_cents), "#7c3aed");
  out += "</div>";

  OpenTable(out, "12.5px");
  out += "<thead><tr style=\"background:#1e3a8a;color:#ffffff\">";
  HeadCell(out, "CLOSING RECONCILIATION LINE", "left");
  HeadCell(out, "AMOUNT (KES)", "right");
  HeadCell(out, "LIFETIME, ALL SALES (KES)", "right");
  out += "</tr></thead><tbody>";
  TwoColumnRow(out, "Gross Margin (Sales less Cost)", FromCents(period.MarginCents()), kpis.grossProfitKES, true);
  TwoColumnRow(out, "Zero-Rated / Exempt Medical &amp; Vet Supplies", FromCents(period.exempt_cents),
               kpis.exemptSalesKES, true);
  TwoColumnRow(out, "16% VATable Sundries (Net Exclusive of VAT)", FromCents(period.taxable_cents),
               kpis.taxableSalesKES, true);
  TwoColumnRow(out, "16% KRA VAT Output Collected", FromCents(period.vat_cents), kpis.vat16OutputKES, true);
  TwoColumnRow(out, "M-Pesa Till / Paybill Collections", FromCents(period.mpesa_cents), kpis.mpesaTotalKES, false);
  TwoColumnRow(out, "Cash Drawer Collections", FromCents(period.cash_cents), kpis.cashTotalKES, false);
  TwoColumnRow(out, "All Other Payment Modes (Card, SHA / Insurance, Accounts, &hellip;)",
               FromCents(period.other_cents), kpis.insuranceTotalKES, false);
  out += "</tbody><tfoot><tr style=\"background:#f1f5f9;font-weight:900\">";
  out += std::string("<td style=\"") + kFootCell + "\">GRAND TOTAL VERIFIED SALES (" +
         std::to_string(period.sale_count) + " Receipts)</td>";
  out += std::string("<td style=\"") + kFootCell + "text-align:right;font-family:monospace;color:" + color + "\">" +
         Kes(FromCents(period.revenue_cents)) + "</td>";
  out += std::string("<td style=\"") + kFootCell + "text-align:right;font-family:monospace;color:#475569\">" +
         Kes(kpis.totalRevenueKES) + "<div style=\"font-size:10.5px\">" + std::to_string(kpis.saleCount) +
         " Receipts</div></td>";
  out += "</tr></tfoot>";
  CloseTable(out);

  // One line per payment mode; the lines add up to the totals below them.
  OpenTable(out, "12.5px");
  out += "<thead><tr style=\"background:#0f766e;color:#ffffff\">";
  HeadCell(out, "PAYMENT MODE", "left");
  HeadCell(out, "RECEIPTS", "right");
  HeadCell(out, "SALES (KES)", "right");
  HeadCell(out, "REFUNDS (KES)", "right");
  HeadCell(out, "NET (KES)", "right");
  out += "</tr></thead><tbody>";
  for (const store::TModeFigures& m : period.modes) {
    out += "<tr class=\"jr-mode\">";
    Cell(out, "font-weight:700;", Esc(m.mode));
    Cell(out, "text-align:right;", std::to_string(m.sale_count));
    Cell(out, "text-align:right;font-family:monospace;", Kes(FromCents(m.sales_cents)));
    Cell(out, "text-align:right;font-family:monospace;color:#b91c1c;", Kes(FromCents(m.refund_cents)));
    // The net is taken in cents before the conversion, so subtracting fractions adds no rounding
    // error: 10010 less 2005 is 8005, which is 80.05.
    Cell(out, "text-align:right;font-family:monospace;font-weight:800;",
         Kes(FromCents(m.sales_cents - m.refund_cents)));
    out += "</tr>";
  }
  // The notice fills the table body only; the foot with the period's totals is printed in either
  // case.
  if (period.modes.empty()) PlaceholderRow(out, 5, "No sales or refunds in this period.");
  out += "</tbody><tfoot><tr style=\"background:#f1f5f9;font-weight:900\">";
  out += std::string("<td style=\"") + kFootCell + "\">NET TAKINGS (" + std::to_string(period.refund_count) +
         " Refunds)</td>";
  out += std::string("<td style=\"") + kFootCell + "text-align:right\">" + std::to_string(period.sale_count) + "</td>";
  out += std::string("<td style=\"") + kFootCell + "text-align:right;font-family:monospace\">" +
         Kes(FromCents(period.revenue_cents)) + "</td>";
  out += std::string("<td style=\"") + kFootCell + "text-align:right;font-family:monospace;color:#b91c1c\">" +
         Kes(FromCents(period.refund_cents)) + "</td>";
  out += std::string("<td style=\"") + kFootCell + "text-align:right;font-family:monospace;color:" + color + "\">" +
         Kes(FromCents(period.NetCents())) + "</td>";
  out += "</tr></tfoot>";
  CloseTable(out);
}

// The period's tax invoices at KRA eTIMS, for a till that transmits its sales:
// how many KRA signed, how many still wait, how many it refused.
void EtimsLines(TReportSink& out, const store::TEtimsPeriodCounts& invoices) {
  OpenTable(out, "12.5px");
  out += "<thead><tr style=\"background:#334155;color:#ffffff\">";
  HeadCell(out, "KRA eTIMS TAX INVOICES", "left");
  HeadCell(out, "INVOICES", "right");
  out += "</tr></thead><tbody>";
  // Each line carries its key in data-etims-count, so the three counts can be told apart in the
  // markup without reading the labels. The lambda writes to the table opened above and has to be
  // used before it is closed.
  const auto row = [&out](const char* key, const char* label, std::int64_t count, const char* color) {
    out += std::string("<tr class=\"jr-etims\" data-etims-count=\"") + key + "\">";
    Cell(out, "font-weight:700;", label);
    Cell(out, std::string("text-align:right;font-weight:800;color:") + color + ";", std::to_string(count));
    out += "</tr>";
  };
  row("sent", "Sent and signed by KRA", invoices.sent, "#15803d");
  row("waiting", "Waiting to be sent (not tax invoices yet)", invoices.waiting, "#b45309");
  row("refused", "Refused by KRA (to fix and resend)", invoices.refused, "#b91c1c");
  out += "</tbody>";
  CloseTable(out);
}

// The length of the well-formed UTF-8 sequence at `pos` (no overlong form, no
// surrogate, nothing above U+10FFFF); 0 when the bytes there are not one.
std::size_t WellFormedLength(std::string_view text, std::size_t pos) {
  // `pos` must lie inside the text, since the lead byte is read before any length test. Plain
  // ASCII also gives 0 here, so a caller has to deal with it first, as TJsonTextSink does.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = 0;
  // The range allowed for the second byte, the only one whose limits depend on the lead byte. The
  // bytes after it may be anything from 80 to BF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After E0 the second byte starts at A0, since a lower one would encode a character that fits
    // in two bytes. After ED it ends at 9F, since higher ones are surrogates.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // In the same way F0 needs at least 90, or three bytes would do, and F4 allows at most 8F,
    // which ends at U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed. The test also keeps the reads
  // below inside the text.
  if (pos + length > text.size()) return 0;
  if (byte(pos + 1) < low || byte(pos + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) return 0;
  return length;
}

// Where a register page starts: 's' sales after `id` (0: the newest), 'r' the
// credit notes after `id`, 'c' the controlled time line after the row of
// `source` and `id`.
struct TMarker {
  char phase = 's';
  // Only markers of the controlled time line carry a source, 1 or 2; those of the register leave
  // it at 0.
  int source = 0;
  std::int64_t id = 0;
};

std::optional<std::int64_t> PositiveNumber(std::string_view text) {
  // The largest number of 18 digits is below the 64-bit limit, so the sum below cannot overflow.
  // An empty text is refused here, a sign or blank in the loop. Zero passes, as the marker "r0"
  // needs it.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// An empty text means the first page. Otherwise the register takes "s" or "r" with a number, so
// "s120" means the sales after id 120. The summary and the expiry report have no further pages, so
// any non-empty marker fails for them.
std::optional<TMarker> ParseMarker(TReportKind kind, std::string_view text) {
  if (text.empty()) return TMarker{kind == TReportKind::kControlled ? 'c' : 's', 0, 0};
  if (kind == TReportKind::kRegister && (text[0] == 's' || text[0] == 'r')) {
    const auto id = PositiveNumber(text.substr(1));
    if (id) return TMarker{text[0], 0, *id};
  }
  if (kind == TReportKind::kControlled && text.size() > 3 && text[0] == 'c' && (text[1] == '1' || text[1] == '2') &&
      text[2] == '-') {
    // "c2-57" gives source 2 and id 57. Zero is refused here, unlike in the register: the time
    // line starts with the empty marker, not with a numbered one.
    const auto id = PositiveNumber(text.substr(3));
    if (id && *id > 0) return TMarker{'c', text[1] - '0', *id};
  }
  return std::nullopt;
}

// What a report body reads and where it stops.
struct TBody {
  // RenderReport fills these fields by position, so their order must match the list there. The
  // references point to objects held by that call or its caller, so a body must not outlive it.
  store::TReportSnapshot& snapshot;
  store::TApotraxDB& reads;
  const store::TPharmacySettings& settings;
  store::TTimeRange range;
  std::string from, to;     // the period's days
  std::int64_t limit = -1;  // table rows on this page; negative: all
  // Starts as the position asked for. The paged bodies move it on as they go, so after the rows it
  // no longer tells where the page began.
  TMarker after;
  // Null when nobody follows the progress; Counted tests for that.
  TExportProgress* progress = nullptr;
  // Returned by RenderReport. `next` stays empty on the last page; otherwise it holds the marker
  // for the page that follows.
  TReportPageInfo info;

  void Counted() {
    ++info.rows;
    // Relaxed order is enough, as the counter only shows progress and no other data is read on the
    // strength of it.
    if (progress) progress->rows_done.fetch_add(1, std::memory_order_relaxed);
  }
  // The number of rows to ask for: one more than the page holds, to know
  // whether another page follows.
  std::int64_t Ask(std::int64_t left) const { return left < 0 ? -1 : left + 1; }
};

void PeriodLine(TReportSink& out, const std::string& from, const std::string& to) {
  const std::string span = from == to ? LongDate(from) : LongDate(from) + " &ndash; " + LongDate(to);
  out +=
      "<div class=\"jr-period\" style=\"font-size:13px;font-weight:800;margin-bottom:12px\">Period: " + span + "</div>";
}

// Lists all stocked batches in one go: the limit and the marker in `body` are not used here. Each
// batch gets one of three states, and the foot sums the cost value of every row, blocked ones
// included.
void ExpiryBody(TReportSink& out, TBody& body, const store::TDashboardKpis& kpis, const TReportDates& dates) {
  OpenTable(out, "12px");
  out += "<thead><tr style=\"background:#1e3a8a;color:#ffffff\">";
  HeadCell(out, "BATCH NO", "left");
  HeadCell(out, "PRODUCT", "left");
  HeadCell(out, "EXPIRY DATE", "left");
  HeadCell(out, "QTY ON SHELF", "right");
  HeadCell(out, "STOCK COST VALUE", "right");
  HeadCell(out, "FEFO STATUS", "center");
  out += "</tr></thead><tbody>";

  std::int64_t count = 0;
  double shelf_value = 0;
  {
    auto row = store::ReadStockedBatches(body.reads);
    for (; !row->Eof(); row->Next()) {
      ++count;
      body.Counted();
      const std::int64_t qty = row->Int("qty_remaining");
      // Cost price times the quantity still on the shelf: 12 units at 50 are worth 600. The same
      // value goes into the row and the sum, so the foot matches the rows.
      const double value = row->Real("cost_price_kes") * static_cast<double>(qty);
      shelf_value += value;
      const std::string expiry = row->Text("expiry_date");
      const char* state = "SELL FIRST (NEAR EXP)";
      const char* state_color = "#b45309";
      // The blocked test comes first, so a blocked batch with a late date does not read as good.
      // Dates are compared as text, which works for yyyy-mm-dd. On 1 May 2024 with 90 warning days
      // the warning date is 2024-07-30: a batch expiring that day is still SELL FIRST, and one
      // expiring on 2024-07-31 is GOOD FEFO.
      if (store::IsBlockedBatch(row->Text("status"), expiry, dates.report_date)) {
        state = "BLOCKED / EXPIRED";
        state_color = "#b91c1c";
      } else if (expiry > dates.warning_date) {
        state = "GOOD FEFO";
        state_color = "#15803d";
      }
      out += "<tr>";
      Cell(out, "font-family:monospace;font-weight:800;", Esc(row->Text("batch_no")));
      Cell(out, "font-weight:700;", Esc(row->Text("product_name")));
      Cell(out, "font-family:monospace;", Esc(expiry));
      Cell(out, "text-align:right;font-weight:700;", std::to_string(qty) + " " + Esc(row->Text("unit_label")));
      Cell(out, "text-align:right;font-family:monospace;", Kes(value));
      Cell(out, std::string("text-align:center;font-size:11px;font-weight:800;color:") + state_color + ";", state);
      out += "</tr>";
    }
  }
  if (count == 0) PlaceholderRow(out, 6, "No active batches received into inventory yet.");
  out += "</tbody><tfoot><tr style=\"background:#f1f5f9;font-weight:900\">";
  out += std::string("<td colspan=\"4\" style=\"") + kFootCell + "\">TOTAL SHELF INVENTORY (" + std::to_string(count) +
         " Batches)</td>";
  out += std::string("<td style=\"") + kFootCell + "text-align:right;font-family:monospace\">" + Kes(shelf_value) +
         "</td>";
  out += std::string("<td style=\"") + kFootCell + "text-align:center;color:#b91c1c\">" +
         std::to_string(kpis.expiredBatchCount) + " Blocked</td>";
  out += "</tr></tfoot>";
  CloseTable(out);
}

// The label of a controlled movement outside a sale.
const char* MovementLabel(const std::string& kind) {
  // Returns null for a kind without a label; the caller then shows the kind itself, escaped.
  if (kind == "REFUND") return "Customer refund";
  if (kind == "ADJUSTMENT") return "Stock adjustment";
  if (kind == "DISPOSAL") return "Disposal";
  return nullptr;
}

// Draws one page of the controlled register. Each row shown moves body.after forward, and if more
// rows follow, that position becomes the marker of the next page.
void ControlledBody(TReportSink& out, TBody& body) {
  PeriodLine(out, body.from, body.to);
  OpenTable(out, "12px");
  out += "<thead><tr style=\"background:#7f1d1d;color:#ffffff\">";
  HeadCell(out, "DATE / RECEIPT", "left");
  HeadCell(out, "CONTROLLED ITEM &amp; BATCH", "left");
  HeadCell(out, Esc(UpperAscii(body.settings.client_singular)), "left");
  HeadCell(out, Esc(UpperAscii(body.settings.prescriber_label)), "left");
  HeadCell(out, "ISSUED", "center");
  HeadCell(out, "BAL AFTER", "center");
  out += "</tr></thead><tbody>";

  // Sales and the movements outside a sale (adjustments, refunds, disposals)
  // in one time line, so the balance reads down the register.
  std::int64_t count = 0;
  {
    // Asks for one row more than the page holds. That row is not drawn; its arrival alone shows
    // that another page follows.
    auto row =
        store::ReadControlledTimeline(body.reads, body.range, {body.after.id, body.after.source}, body.Ask(body.limit));
    for (; !row->Eof(); row->Next()) {
      // With a limit of 50 up to 51 rows arrive; the 51st finds count at 50, sets next and ends
      // the loop. A negative limit skips the test and reads to the end.
      if (body.limit >= 0 && count == body.limit) {
        body.info.next = "more";  // named below, after the last row shown
        break;
      }
      ++count;
      body.Counted();
      const std::string kind = row->Text("kind");
      const bool sale = kind == "SALE";
      // Stock that leaves has a negative change, so the sign is turned for display: a sale of 3 is
      // stored as -3 and printed as 3.
      const std::int64_t change = row->Int("qty_change");
      out += sale ? "<tr>" : "<tr class=\"jr-movement\" style=\"background:#fef2f2\">";
      Cell(out, "",
           "<div style=\"font-size:11px\">" + Esc(utf8::Head(row->Text("at"), 16)) +
               "</div><div style=\"font-weight:700;font-family:monospace\">" + Esc(row->Text("reference")) + "</div>");
      Cell(out, "",
           "<div style=\"font-weight:700\">" + Esc(row->Text("product_name")) +
               "</div><div style=\"font-size:10.5px;color:#475569\">" + Esc(row->Text("batch_summary")) + "</div>");
      // A sale fills the middle columns with client and prescriber. A movement uses them for its
      // label with the note and for the actor, so both kinds come to six cells.
      if (sale) {
        const std::string phone = row->Text("client_phone");
        Cell(out, "",
             "<div>" + Esc(row->Text("client_name")) + "</div><div style=\"font-size:10.5px;color:#64748b\">" +
                 (phone.empty() ? std::string() : "+" + Esc(phone)) + "</div>");
        Cell(out, "font-weight:700;", Esc(row->Text("prescriber_name")));
        Cell(out, "text-align:center;font-weight:800;", std::to_string(-change));
      } else {
        const char* label = MovementLabel(kind);
        Cell(out, "",
             "<div style=\"font-weight:700\">" + (label ? std::string(label) : Esc(kind)) +
                 "</div><div style=\"font-size:10.5px;color:#64748b\">" + Esc(row->Text("note")) + "</div>");
        Cell(out, "", Esc(row->Text("actor")));
        // A change of 2 prints "+2 back", as the stock returned, and a change of -2 prints 2 like
        // an issue.
        Cell(out, "text-align:center;font-weight:800;",
             change > 0 ? "+" + std::to_string(change) + " back" : std::to_string(-change));
      }
      Cell(out, "text-align:center;font-family:monospace;font-weight:800;", std::to_string(row->Int("balance_after")));
      out += "</tr>";
      // Set after the row is written, so it names the last row shown and not the extra one that
      // ended the loop.
      body.after = TMarker{'c', static_cast<int>(row->Int("src")), row->Int("id")};
    }
  }
  // Replaces the provisional text by the real marker: after row 57 of source 2 it is "c2-57", the
  // form that ParseMarker reads back.
  if (!body.info.next.empty())
    body.info.next = base::Format("c%d-%lld", body.after.source, static_cast<long long>(body.after.id));
  // When no row came, body.after still holds the starting marker. The id test therefore limits the
  // notice to the first page; a later page without rows must not say that the register is empty.
  if (count == 0 && body.after.id == 0) PlaceholderRow(out, 6, "No controlled / prescription entries dispensed yet.");
  out += "</tbody>";
  CloseTable(out);
}

// The credit notes of customer refunds, newest first, and the net takings.
void RefundsTable(TReportSink& out, TBody& body, const store::TRegisterTotals& totals, std::int64_t after_id,
                  std::int64_t left, const std::string& color) {
  OpenTable(out, "12px");
  out += "<thead><tr style=\"background:#7f1d1d;color:#ffffff\">";
  HeadCell(out, "CREDIT NOTE #", "left");
  HeadCell(out, "DATE", "left");
  HeadCell(out, "ORIGINAL RECEIPT", "left");
  HeadCell(out, "REFUND MODE / REF", "left");
  HeadCell(out, "REASON", "left");
  HeadCell(out, "REFUNDED KES", "right");
  out += "</tr></thead><tbody>";
  std::int64_t count = 0;
  // The id of the last credit note drawn, from which the next page goes on.
  std::int64_t last_id = 0;
  {
    auto row = store::ReadRefundsRegister(body.reads, body.range, {after_id, 0}, body.Ask(left));
    for (; !row->Eof(); row->Next()) {
      // `left` is what the sales have left over of the page, so this table may hold fewer rows
      // than the page limit. If 812 was the last id drawn, the next marker is "r812".
      if (left >= 0 && count == left) {
        body.info.next = "r" + std::to_string(last_id);
        break;
      }
      ++count;
      body.Counted();
      last_id = row->Int("id");
      const double total = row->Real("total_kes");
      std::string channel = Esc(row->Text("refund_mode"));
      const std::string ref = row->Text("refund_ref");
      if (!Trim(ref).empty())
        channel += "<br><span style=\"font-family:monospace;font-size:10.5px;color:#475569\">" + Esc(ref) + "</span>";
      out += "<tr class=\"jr-refund\">";
      Cell(out, "font-family:monospace;font-weight:800;", Esc(row->Text("credit_note_no")));
      Cell(out, "font-size:11px;", Esc(utf8::Head(row->Text("created_at"), 16)));
      Cell(out, "font-family:monospace;", Esc(row->Text("receipt_no")));
      Cell(out, "", channel);
      Cell(out, "", Esc(row->Text("reason")));
      Cell(out, "text-align:right;font-family:monospace;font-weight:900;color:#b91c1c;", "&minus;" + Kes(total));
      out += "</tr>";
    }
  }
  // Both tests are needed: a page that continues the credit notes and finds none left must not say
  // that there are no refunds.
  if (count == 0 && after_id == 0) PlaceholderRow(out, 6, "No refunds recorded.");
  out += "</tbody><tfoot><tr style=\"background:#f1f5f9;font-weight:900\">";
  out += std::string("<td colspan=\"5\" style=\"") + kFootCell + "\">REFUNDS (" + std::to_string(totals.refund_count) +
         " Credit Notes)</td>";
  out += std::string("<td style=\"") + kFootCell + "text-align:right;font-family:monospace;color:#b91c1c\">&minus;" +
         Kes(totals.refund_total) + "</td></tr><tr style=\"background:#f1f5f9;font-weight:900\">";
  out += std::string("<td colspan=\"5\" style=\"") + kFootCell + "\">NET TAKINGS (SALES LESS REFUNDS)</td>";
  // Taken from the totals of the period and not from the rows above, so the net is the same on
  // whichever page it is printed.
  out += std::string("<td style=\"") + kFootCell + "text-align:right;font-family:monospace;color:" + color + "\">" +
         Kes(totals.sales_total - totals.refund_total) + "</td>";
  out += "</tr></tfoot>";
  CloseTable(out);
}

// The sales of the period, newest first, then the credit notes. The
// footers carry the whole period's totals on every page.
void RegisterBody(TReportSink& out, TBody& body, const std::string& color) {
  PeriodLine(out, body.from, body.to);
  // Read once and used for both tables. The refund count also decides below whether the credit
  // notes need a page of their own.
  const store::TRegisterTotals totals = store::ReadRegisterTotals(body.reads, body.range);
  // The rows this page may still hold. It stays negative when there is no limit, and each test on
  // it below allows for that.
  std::int64_t left = body.limit;
  // A marker of phase 'r' skips the sales, which earlier pages have shown, and goes straight to
  // the credit notes.
  if (body.after.phase == 's') {
    OpenTable(out, "12px");
    out += "<thead><tr style=\"background:#1e3a8a;color:#ffffff\">";
    HeadCell(out, "RECEIPT #", "left");
    HeadCell(out, "DATE", "left");
    HeadCell(out, Esc(UpperAscii(body.settings.client_singular)), "left");
    HeadCell(out, "CHANNEL / REF", "left");
    HeadCell(out, "EXEMPT (KES)", "right");
    HeadCell(out, "VAT 16%", "right");
    HeadCell(out, "TOTAL KES", "right");
    out += "</tr></thead><tbody>";

    std::int64_t count = 0;
    std::int64_t last_id = 0;
    {
      auto row = store::ReadSalesRegister(body.reads, body.range, {body.after.id, 0}, body.Ask(left));
      for (; !row->Eof(); row->Next()) {
        // The same extra-row test as in ControlledBody. last_id is that of the row before, so the
        // next page starts with the sale that was held back here.
        if (left >= 0 && count == left) {
          body.info.next = "s" + std::to_string(last_id);
          break;
        }
        ++count;
        body.Counted();
        last_id = row->Int("id");
        const double total = row->Real("total_kes");
        const std::string client = row->Text("client_name");
        const std::string ref = row->Text("ref_code");
        std::string channel = Esc(row->Text("payment_mode"));
        if (!Trim(ref).empty())
          channel += "<br><span style=\"font-family:monospace;font-size:10.5px;color:#475569\">" + Esc(ref) + "</span>";
        out += "<tr>";
        Cell(out, "font-family:monospace;font-weight:800;", Esc(row->Text("receipt_no")));
        Cell(out, "font-size:11px;", Esc(utf8::Head(row->Text("created_at"), 16)));
        // The register prints a plain "Walk-In" for a sale without a name, so the column is not
        // left empty.
        Cell(out, "", client.empty() ? std::string("Walk-In") : Esc(client));
        Cell(out, "", channel);
        Cell(out, "text-align:right;font-family:monospace;", FormatMoney(row->Real("exempt_subtotal_kes")));
        Cell(out, "text-align:right;font-family:monospace;", FormatMoney(row->Real("vat16_kes")));
        Cell(out, "text-align:right;font-family:monospace;font-weight:900;", Kes(total));
        out += "</tr>";
      }
    }
    if (count == 0 && body.after.id == 0) PlaceholderRow(out, 7, "No sales recorded yet.");
    out += "</tbody><tfoot><tr style=\"background:#f1f5f9;font-weight:900\">";
    out += std::string("<td colspan=\"4\" style=\"") + kFootCell + "\">GRAND TOTAL (" +
           std::to_string(totals.sale_count) + " Receipts)</td>";
    out += std::string("<td style=\"") + kFootCell + "text-align:right;font-family:monospace\">" +
           FormatMoney(totals.exempt_total) + "</td>";
    out += std::string("<td style=\"") + kFootCell + "text-align:right;font-family:monospace\">" +
           FormatMoney(totals.vat_total) + "</td>";
    out += std::string("<td style=\"") + kFootCell + "text-align:right;font-family:monospace;color:" + color + "\">" +
           Kes(totals.sales_total) + "</td>";
    out += "</tr></tfoot>";
    CloseTable(out);
    if (!body.info.next.empty()) return;  // more sales on the next page
    // With a limit of 50 and 30 sales shown, 20 rows remain for credit notes. With exactly 50
    // sales the page is full; if the period has credit notes, they start on the next page under
    // the marker "r0".
    if (left >= 0) {
      left -= count;
      if (left == 0) {
        if (totals.refund_count > 0) body.info.next = "r0";
        return;
      }
    }
    // Starts the credit notes from the newest. Without the reset the id of a sale, from the marker
    // of this page, would be taken for that of a credit note.
    body.after = TMarker{'r', 0, 0};
  }
  RefundsTable(out, body, totals, body.after.id, left, color);
}

}  // namespace

// Lets a caller test a marker beforehand by the rules RenderReport applies. The kind counts: "s12"
// holds for the register and for no other report. An empty marker holds for every kind.
bool IsReportMarker(const std::string& kind, const std::string& marker) {
  return ParseMarker(KindOf(kind), marker).has_value();
}

// The core behind the other forms. It checks the marker, completes the period, writes one sheet to
// `out` and returns the row count and the next marker. Settings, figures and rows are all read by
// way of the one snapshot passed in. `progress` may be null.
TReportPageInfo RenderReport(store::TReportSnapshot& snapshot, const std::string& kind, const TReportPeriod& asked,
                             const TReportPaging& paging, TReportSink& out, TExportProgress* progress) {
  const TReportKind report_kind = KindOf(kind);
  const std::optional<TMarker> after = ParseMarker(report_kind, paging.after);
  // Thrown before the first write, so a refused marker leaves the sink untouched.
  if (!after) throw std::invalid_argument("Not a page marker of this report.");
  store::TApotraxDB& reads = snapshot.Reads();
  store::TPharmacySettings settings;
  store::LoadSettings(reads, settings);
  TReportPeriod period = asked;
  // No dates at all mean today. The two lines below complete a period with one end given to that
  // single day, so both ends are set from there on.
  if (period.from.empty() && period.to.empty()) period.from = period.to = platform::TodayIso();
  if (period.to.empty()) period.to = period.from;
  if (period.from.empty()) period.from = period.to;
  // The last day of the period serves as the report date, by which ExpiryBody judges blocked
  // batches and which goes to the stamp.
  TReportDates dates = DatesFor(settings, period.to);
  const std::string color = TReceiptFormatter::BrandColor(settings);
  TBody body{snapshot,    reads,     settings,     store::DaysRange(period.from, period.to),
             period.from, period.to, paging.limit, *after,
             progress,    {}};
  store::RunReportReadHook();

  out += "<div class=\"jr-paper\" style=\"";
  out += kPaperStyle;
  out += "\">";
  if (report_kind == TReportKind::kSummary) {
    // The closing report is numbered for the day it closes (the last of a range).
    std::string digits;
    // Dropping the dashes turns "2024-03-31" into "20240331", so the number reads CLS-20240331. A
    // text that does not leave eight characters keeps today's number. This must come before
    // Letterhead, which prints it.
    for (char c : period.to)
      if (c != '-') digits += c;
    if (digits.size() == 8) dates.number_date = digits;
  }
  Letterhead(out, settings, color, HeadingOf(report_kind), dates);
  switch (report_kind) {
    case TReportKind::kSummary: {
      store::TDashboardKpis kpis;
      // The lifetime figures come from the snapshot itself; those of the period are read
      // separately below.
      snapshot.Kpis(kpis);
      store::TPeriodFigures figures;
      store::GetPeriodFigures(reads, period.from, period.to, figures);
      SummaryBody(out, kpis, figures, color);
      // An empty result leaves the invoice table out altogether, which differs from a table with
      // three zeros.
      if (const auto invoices = store::CountEtimsInvoicesOfPeriod(reads, period.from, period.to))
        EtimsLines(out, *invoices);
      break;
    }
    case TReportKind::kExpiry: {
      store::TDashboardKpis kpis;
      snapshot.Kpis(kpis);
      ExpiryBody(out, body, kpis, dates);
      break;
    }
    case TReportKind::kControlled:
      ControlledBody(out, body);
      break;
    case TReportKind::kRegister:
      RegisterBody(out, body, color);
      break;
  }
  // Written on every page, whichever part of the rows it shows, so each page is a complete sheet.
  SignOff(out, settings, dates);
  out += "</div>";
  // Hands over what the sink still holds, so a caller that reads the target right after this call
  // finds the whole report.
  out.Flush();
  return body.info;
}

std::string RenderReport(store::TApotraxDB& store, const std::string& kind,
                         const std::optional<std::string>& report_date) {
  // Without a date an empty period is passed on, which the core turns into today. A given date
  // becomes a period of one day.
  if (!report_date) return RenderReport(store, kind, TReportPeriod{});
  return RenderReport(store, kind, TReportPeriod{*report_date, *report_date});
}

std::string RenderReport(store::TApotraxDB& store, const std::string& kind, const TReportPeriod& period) {
  store::TReportSnapshot snapshot(store, store::TReportSnapshot::TSameConnection{});
  std::string html;
  TTextSink sink(html);
  // Default paging sets no marker and so starts at the top. `html` is complete when this returns,
  // because the call ends with a flush of the sink.
  RenderReport(snapshot, kind, period, TReportPaging{}, sink);
  return html;
}

void RenderReportPage(store::TReportSnapshot& snapshot, const std::string& kind, const TReportPeriod& period,
                      TReportSink& out, TExportProgress* progress) {
  out += kPageHead;
  RenderReport(snapshot, kind, period, TReportPaging{}, out, progress);
  out += kPageTail;
  // Needed although RenderReport has flushed already, because the tail was added after that. A
  // TFileSink still has to be finished by the caller, or its file is discarded.
  out.Flush();
}

// Builds today's page as one text in memory and then sets the line ends, whereas RenderReportPage
// streams the same frame to a sink.
std::string ReportPage(store::TApotraxDB& store, const std::string& kind) {
  std::string page = kPageHead;
  page += RenderReport(store, kind);
  page += kPageTail;
  return CrLfLines(page);
}

bool SaveReportPage(store::TApotraxDB& store, const std::string& kind, const std::string& file_path) {
  WriteWholeFile(file_path, ReportPage(store, kind));
  return true;
}

// ---- Sinks -----------------------------------------------------------------------

namespace {
// Appended text is collected up to this size before it is passed on, so a long report makes few
// Consume calls, and a file sink does not have to hold it whole.
constexpr std::size_t kSinkChunk = 64 * 1024;
}  // namespace

// A chunk ends where an appended piece ended, so it can exceed the limit by part of that piece.
// Keep it so: TJsonTextSink judges each chunk alone and would take a character split over two
// chunks for malformed.
TReportSink& TReportSink::operator+=(std::string_view text) {
  pending_.append(text);
  if (pending_.size() >= kSinkChunk) Flush();
  return *this;
}

// Single bytes are only collected. With no size test here, adding a character byte by byte cannot
// set off a flush in the middle of it.
TReportSink& TReportSink::operator+=(char c) {
  pending_ += c;
  return *this;
}

void TReportSink::Flush() {
  // Consume is not called for an empty chunk, so a repeated Flush does nothing.
  if (pending_.empty()) return;
  Consume(pending_);
  // Cleared only after Consume has returned; if that throws, the text is still pending.
  pending_.clear();
}

// target_ refers to the caller's string, which has to outlive the sink.
void TTextSink::Consume(std::string_view chunk) {
  target_.append(chunk);
}

// Appends the inside of a JSON string; the surrounding quotes are left to the caller. Each round
// copies a run that needs no change and then treats one byte or character. Every branch moves `i`
// on, so the loop ends.
void TJsonTextSink::Consume(std::string_view chunk) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < chunk.size()) {
    // Runs of plain printable ASCII are copied as they are.
    std::size_t run = i;
    while (run < chunk.size()) {
      // Unsigned, because where char is signed the bytes from 0x80 up would be negative and pass
      // for control characters.
      const auto c = static_cast<unsigned char>(chunk[run]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++run;
    }
    target_.append(chunk.substr(i, run - i));
    i = run;
    if (i >= chunk.size()) break;
    const auto c = static_cast<unsigned char>(chunk[i]);
    if (c == '"' || c == '\\') {
      target_ += '\\';
      target_ += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      if (c == '\n') {
        target_ += "\\n";
      } else if (c == '\r') {
        target_ += "\\r";
      } else if (c == '\t') {
        target_ += "\\t";
      } else {
        target_ += "\\u00";
        target_ += kHex[c >> 4];
        target_ += kHex[c & 15];
      }
      ++i;
    } else {
      // A well-formed UTF-8 sequence is copied whole; anything else becomes U+FFFD.
      const std::size_t length = WellFormedLength(chunk, i);
      // Only the one bad byte is replaced, so the next round can find its place again: C3 followed
      // by "(" gives U+FFFD and then the bracket, which is kept.
      if (length == 0) {
        target_ += "\xEF\xBF\xBD";
        ++i;
      } else {
        target_.append(chunk.substr(i, length));
        i += length;
      }
    }
  }
}

// All output goes to a neighbour file ending in ".part", and Finish alone gives it the real name.
// Until then a file already under that name stays as it was.
TFileSink::TFileSink(const std::string& file_path, bool crlf_lines)
    : path_(file_path), part_(file_path + ".part"), crlf_(crlf_lines) {
  platform::WritePrivateFile(part_, "");  // 0600 when new, missing folders 0700
  // Opening with "wb" empties the file just created but keeps its permissions, which is why it is
  // created first.
  file_ = std::fopen(part_.c_str(), "wb");
  if (!file_) throw std::runtime_error("Could not open " + part_ + " for writing.");
  // A chunk of nothing but line ends doubles in length, hence twice the chunk size. A longer chunk
  // still works, as the string grows by itself.
  buffer_.reserve(2 * kSinkChunk + 16);
}

TFileSink::~TFileSink() {
  // Finish sets file_ to null, so an open file here means that Finish was not reached or threw
  // before closing it.
  if (!file_) return;
  std::fclose(file_);
  std::remove(part_.c_str());  // never finished: no half file is left under the real name
}

void TFileSink::Consume(std::string_view chunk) {
  if (!crlf_) return Write(chunk);
  buffer_.clear();
  for (char c : chunk) {
    // after_cr_ is a member because a CR LF pair may be split over two chunks: "a\r" writes "a"
    // and a full line end, and "\nb" then adds only "b". A CR or LF on its own also becomes CR LF.
    if (c == '\n' && after_cr_) {
      after_cr_ = false;
      continue;
    }
    after_cr_ = c == '\r';
    if (c == '\r' || c == '\n') {
      buffer_ += "\r\n";
      line_open_ = false;
    } else {
      buffer_ += c;
      // Remembers that the last line still lacks its ending, which Finish then supplies.
      line_open_ = true;
    }
  }
  Write(buffer_);
}

void TFileSink::Write(std::string_view bytes) {
  if (bytes.empty()) return;
  // A short count means that not all was written, for instance on a full disk. The exception
  // leaves file_ open, and the destructor then removes the part file.
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
    throw std::runtime_error("Could not write " + part_ + ".");
}

// Must be called for the file to appear under its real name. It works once, since it closes the
// file and sets file_ to null.
void TFileSink::Finish() {
  // The pending text has to go first, both to precede the closing line end and because it decides
  // line_open_.
  Flush();
  if (crlf_ && line_open_) Write("\r\n");
  // fflush comes before fsync, which only covers what has left the C library's buffer. Both come
  // before the rename, or a power loss could leave the real name on an incomplete file.
  const bool written = std::fflush(file_) == 0 && ::fsync(::fileno(file_)) == 0;
  // Closed whether or not the flush worked. fclose can report a late write error of its own, so
  // its result counts too.
  const bool closed = std::fclose(file_) == 0;
  // The handle is gone even if fclose failed; null keeps the destructor from closing it again.
  file_ = nullptr;
  // The part file lies in the same folder, so the rename replaces an older file in one step and a
  // reader sees the old report or the new one. The tests run from left to right, so a failed write
  // is not renamed.
  if (!written || !closed || std::rename(part_.c_str(), path_.c_str()) != 0) {
    std::remove(part_.c_str());
    throw std::runtime_error("Could not write " + path_ + ".");
  }
}

// Gives a text held in memory the line ends that TFileSink writes in its CRLF mode. "a\nb" becomes
// "a\r\nb\r\n", a text that already ends with a line end gets no second one, and an empty text
// stays empty.
std::string CrLfLines(std::string_view text) {
  std::string out;
  // A guess of one extra byte for every 32, which saves copying; the result is right if it falls
  // short.
  out.reserve(text.size() + text.size() / 32 + 2);
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\r' && c != '\n') continue;
    out.append(text.substr(line_start, i - line_start));
    out += "\r\n";
    // Steps over the LF of a pair, which would otherwise count as a second, empty line.
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    line_start = i + 1;
  }
  // True only when the text does not end with a line end; the last line then gets one.
  if (line_start < text.size()) {
    out.append(text.substr(line_start));
    out += "\r\n";
  }
  return out;
}

void WriteWholeFile(const std::string& file_path, std::string_view content) {
  platform::WritePrivateFile(file_path, content);
}

}  // namespace apotrax::documents
