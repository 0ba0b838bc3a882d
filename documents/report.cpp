// The four official reports and their saved pages. Each report is one sheet:
// the letterhead with document number and printed time, the body read from the
// store, and the sign-off block with the "AUDITED" stamp. Rows are appended to
// one growing text as they are read, so a report over tens of thousands of
// sales costs time in proportion to its rows.
#include <cstdio>
#include <stdexcept>
#include <string>

#include "documents/ureceipt.h"
#include "documents/ureport.h"
#include "documents/utf8_text.h"
#include "platform/clock.h"
#include "platform/private_files.h"
#include "store/catalogue.h"
#include "store/indicators.h"
#include "store/lists.h"

namespace apotrax::documents {

namespace {

using base::Trim;
using base::UpperAscii;

enum class TReportKind { kSummary, kExpiry, kControlled, kRegister };

struct TReportHeading {
  const char* prefix;
  const char* title;
};

TReportKind KindOf(const std::string& kind) {
  const std::string key = base::LowerAscii(Trim(kind));
  if (key == "expiry") return TReportKind::kExpiry;
  if (key == "controlled") return TReportKind::kControlled;
  if (key == "register") return TReportKind::kRegister;
  return TReportKind::kSummary;
}

TReportHeading HeadingOf(TReportKind kind) {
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

TReportDates DatesFor(const store::TPharmacySettings& settings, const std::optional<std::string>& report_date) {
  const platform::TLocalTime now = platform::NowLocal();
  const base::TIsoDate today{now.year, now.month, now.day};
  TReportDates dates;
  const std::string today_text = base::FormatIsoDate(today);
  dates.report_date = report_date ? *report_date : today_text;
  dates.warning_date = base::FormatIsoDate(base::AddDays(today, settings.expiry_warn_days));
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d%02d%02d", now.year, now.month, now.day);
  dates.number_date = buffer;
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
constexpr const char* kHeadCell = "padding:9px 10px;font-weight:800;";
constexpr const char* kFootCell = "padding:10px;border-top:2px solid #94a3b8;";

void OpenTable(std::string& out, const char* font_size) {
  out +=
      "<div class=\"jr-table-wrap\" style=\"width:100%;overflow-x:auto;margin-bottom:18px\">"
      "<table style=\"width:100%;border-collapse:collapse;border:1px solid #cbd5e1;font-size:";
  out += font_size;
  out += "\">";
}

void CloseTable(std::string& out) {
  out += "</table></div>";
}

// One heading cell; `label_html` is fixed markup or already escaped.
void HeadCell(std::string& out, const std::string& label_html, const char* align) {
  out += "<th style=\"";
  out += kHeadCell;
  out += "text-align:";
  out += align;
  out += "\">";
  out += label_html;
  out += "</th>";
}

// Opens a body cell with the shared rule plus `style`; the caller closes it.
void OpenCell(std::string& out, std::string_view style) {
  out += "<td style=\"";
  out += kCell;
  out += style;
  out += "\">";
}

void Cell(std::string& out, std::string_view style, const std::string& content_html) {
  OpenCell(out, style);
  out += content_html;
  out += "</td>";
}

void PlaceholderRow(std::string& out, int columns, const char* text) {
  out += "<tr><td colspan=\"" + std::to_string(columns) +
         "\" style=\"padding:18px 10px;text-align:center;color:#64748b\">";
  out += text;
  out += "</td></tr>";
}

void Letterhead(std::string& out, const store::TPharmacySettings& settings, const std::string& color,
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

void SignCell(std::string& out, const std::string& title, const char* caption_html) {
  out +=
      "<div style=\"flex:1;min-width:150px\"><div style=\"height:36px;border-bottom:1.5px solid #0f172a\"></div>"
      "<div style=\"font-size:12px;font-weight:800;margin-top:5px\">" +
      Esc(title) + "</div><div style=\"font-size:10.5px;color:#64748b\">";
  out += caption_html;
  out += "</div></div>";
}

void SignOff(std::string& out, const store::TPharmacySettings& settings, const TReportDates& dates) {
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

void FigureCard(std::string& out, const char* caption, double amount, const std::string& color) {
  out += "<div style=\"flex:1;min-width:160px;background:#f8fafc;border:1px solid #e2e8f0;border-top:3px solid " +
         color +
         ";border-radius:10px;padding:10px 12px\"><div style=\"font-size:10px;font-weight:800;"
         "color:#64748b\">";
  out += caption;
  out += "</div><div style=\"font-size:16px;font-weight:900;margin-top:4px\">" + Kes(amount) + "</div></div>";
}

void ReconciliationRow(std::string& out, const char* label_html, double amount, bool bold) {
  out += "<tr>";
  Cell(out, bold ? "font-weight:700;" : "", label_html);
  Cell(out, "text-align:right;font-family:monospace;", Kes(amount));
  out += "</tr>";
}

void SummaryBody(std::string& out, const store::TDashboardKpis& kpis, const std::string& color) {
  out += "<div style=\"display:flex;flex-wrap:wrap;gap:12px;margin-bottom:18px\">";
  FigureCard(out, "TOTAL SALES", kpis.totalRevenueKES, color);
  FigureCard(out, "GROSS MARGIN", kpis.grossProfitKES, "#16a34a");
  FigureCard(out, "M-PESA RECEIVED", kpis.mpesaTotalKES, "#2563eb");
  FigureCard(out, "16% VAT OUTPUT", kpis.vat16OutputKES, "#7c3aed");
  out += "</div>";

  OpenTable(out, "12.5px");
  out += "<thead><tr style=\"background:#1e3a8a;color:#ffffff\">";
  HeadCell(out, "CLOSING RECONCILIATION LINE", "left");
  HeadCell(out, "AMOUNT (KES)", "right");
  out += "</tr></thead><tbody>";
  ReconciliationRow(out, "Zero-Rated / Exempt Medical &amp; Vet Supplies", kpis.exemptSalesKES, true);
  ReconciliationRow(out, "16% VATable Sundries (Net Exclusive of VAT)", kpis.taxableSalesKES, true);
  ReconciliationRow(out, "16% KRA VAT Output Collected", kpis.vat16OutputKES, true);
  ReconciliationRow(out, "M-Pesa Till / Paybill Collections", kpis.mpesaTotalKES, false);
  ReconciliationRow(out, "Cash Drawer Collections", kpis.cashTotalKES, false);
  ReconciliationRow(out, "SHA / Insurance / Corporate Accounts", kpis.insuranceTotalKES, false);
  out += "</tbody><tfoot><tr style=\"background:#f1f5f9;font-weight:900\">";
  out += std::string("<td style=\"") + kFootCell + "\">GRAND TOTAL VERIFIED SALES (" + std::to_string(kpis.saleCount) +
         " Receipts)</td>";
  out += std::string("<td style=\"") + kFootCell + "text-align:right;font-family:monospace;color:" + color + "\">" +
         Kes(kpis.totalRevenueKES) + "</td>";
  out += "</tr></tfoot>";
  CloseTable(out);
}

void ExpiryBody(std::string& out, store::TApotraxDB& store, const store::TDashboardKpis& kpis,
                const TReportDates& dates) {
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
    auto row = store::ReadStockedBatches(store);
    for (; !row->Eof(); row->Next()) {
      ++count;
      const std::int64_t qty = row->Int("qty_remaining");
      const double value = row->Real("cost_price_kes") * static_cast<double>(qty);
      shelf_value += value;
      const std::string expiry = row->Text("expiry_date");
      const char* state = "SELL FIRST (NEAR EXP)";
      const char* state_color = "#b45309";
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

void ControlledBody(std::string& out, store::TApotraxDB& store, const store::TPharmacySettings& settings) {
  OpenTable(out, "12px");
  out += "<thead><tr style=\"background:#7f1d1d;color:#ffffff\">";
  HeadCell(out, "DATE / RECEIPT", "left");
  HeadCell(out, "CONTROLLED ITEM &amp; BATCH", "left");
  HeadCell(out, Esc(UpperAscii(settings.client_singular)), "left");
  HeadCell(out, Esc(UpperAscii(settings.prescriber_label)), "left");
  HeadCell(out, "ISSUED", "center");
  HeadCell(out, "BAL AFTER", "center");
  out += "</tr></thead><tbody>";

  std::int64_t count = 0;
  {
    auto row = store::ReadControlledRegister(store);
    for (; !row->Eof(); row->Next()) {
      ++count;
      const std::string phone = row->Text("client_phone");
      out += "<tr>";
      Cell(out, "",
           "<div style=\"font-size:11px\">" + Esc(utf8::Head(row->Text("dispensed_at"), 16)) +
               "</div><div style=\"font-weight:700;font-family:monospace\">" + Esc(row->Text("receipt_no")) + "</div>");
      Cell(out, "",
           "<div style=\"font-weight:700\">" + Esc(row->Text("product_name")) +
               "</div><div style=\"font-size:10.5px;color:#475569\">" + Esc(row->Text("batch_summary")) + "</div>");
      Cell(out, "",
           "<div>" + Esc(row->Text("client_name")) + "</div><div style=\"font-size:10.5px;color:#64748b\">" +
               (phone.empty() ? std::string() : "+" + Esc(phone)) + "</div>");
      Cell(out, "font-weight:700;", Esc(row->Text("prescriber_name")));
      Cell(out, "text-align:center;font-weight:800;", std::to_string(row->Int("qty")));
      Cell(out, "text-align:center;font-family:monospace;font-weight:800;", std::to_string(row->Int("balance_after")));
      out += "</tr>";
    }
  }
  if (count == 0) PlaceholderRow(out, 6, "No controlled / prescription entries dispensed yet.");
  out += "</tbody>";
  CloseTable(out);
}

void RegisterBody(std::string& out, store::TApotraxDB& store, const store::TPharmacySettings& settings,
                  const store::TDashboardKpis& kpis, const std::string& color) {
  OpenTable(out, "12px");
  out += "<thead><tr style=\"background:#1e3a8a;color:#ffffff\">";
  HeadCell(out, "RECEIPT #", "left");
  HeadCell(out, "DATE", "left");
  HeadCell(out, Esc(UpperAscii(settings.client_singular)), "left");
  HeadCell(out, "CHANNEL / REF", "left");
  HeadCell(out, "EXEMPT (KES)", "right");
  HeadCell(out, "VAT 16%", "right");
  HeadCell(out, "TOTAL KES", "right");
  out += "</tr></thead><tbody>";

  std::int64_t count = 0;
  double listed_total = 0;
  {
    auto row = store::ReadSalesRegister(store);
    for (; !row->Eof(); row->Next()) {
      ++count;
      const double total = row->Real("total_kes");
      listed_total += total;
      const std::string client = row->Text("client_name");
      const std::string ref = row->Text("ref_code");
      std::string channel = Esc(row->Text("payment_mode"));
      if (!Trim(ref).empty())
        channel += "<br><span style=\"font-family:monospace;font-size:10.5px;color:#475569\">" + Esc(ref) + "</span>";
      out += "<tr>";
      Cell(out, "font-family:monospace;font-weight:800;", Esc(row->Text("receipt_no")));
      Cell(out, "font-size:11px;", Esc(utf8::Head(row->Text("created_at"), 16)));
      Cell(out, "", client.empty() ? std::string("Walk-In") : Esc(client));
      Cell(out, "", channel);
      Cell(out, "text-align:right;font-family:monospace;", FormatMoney(row->Real("exempt_subtotal_kes")));
      Cell(out, "text-align:right;font-family:monospace;", FormatMoney(row->Real("vat16_kes")));
      Cell(out, "text-align:right;font-family:monospace;font-weight:900;", Kes(total));
      out += "</tr>";
    }
  }
  if (count == 0) PlaceholderRow(out, 7, "No sales recorded yet.");
  out += "</tbody><tfoot><tr style=\"background:#f1f5f9;font-weight:900\">";
  out += std::string("<td colspan=\"4\" style=\"") + kFootCell + "\">GRAND TOTAL (" + std::to_string(count) +
         " Receipts)</td>";
  out += std::string("<td style=\"") + kFootCell + "text-align:right;font-family:monospace\">" +
         FormatMoney(kpis.exemptSalesKES) + "</td>";
  out += std::string("<td style=\"") + kFootCell + "text-align:right;font-family:monospace\">" +
         FormatMoney(kpis.vat16OutputKES) + "</td>";
  out += std::string("<td style=\"") + kFootCell + "text-align:right;font-family:monospace;color:" + color + "\">" +
         Kes(listed_total) + "</td>";
  out += "</tr></tfoot>";
  CloseTable(out);
}

}  // namespace

std::string RenderReport(store::TApotraxDB& store, const std::string& kind,
                         const std::optional<std::string>& report_date) {
  const TReportKind report_kind = KindOf(kind);
  store::TPharmacySettings settings;
  store::LoadSettings(store, settings);
  store::TDashboardKpis kpis;
  store::GetDashboardKpis(store, kpis);
  const TReportDates dates = DatesFor(settings, report_date);
  const std::string color = TReceiptFormatter::BrandColor(settings);

  std::string out;
  out.reserve(16 * 1024);
  out += "<div class=\"jr-paper\" style=\"";
  out += kPaperStyle;
  out += "\">";
  Letterhead(out, settings, color, HeadingOf(report_kind), dates);
  switch (report_kind) {
    case TReportKind::kSummary:
      SummaryBody(out, kpis, color);
      break;
    case TReportKind::kExpiry:
      ExpiryBody(out, store, kpis, dates);
      break;
    case TReportKind::kControlled:
      ControlledBody(out, store, settings);
      break;
    case TReportKind::kRegister:
      RegisterBody(out, store, settings, kpis, color);
      break;
  }
  SignOff(out, settings, dates);
  out += "</div>";
  return out;
}

bool SaveReportPage(store::TApotraxDB& store, const std::string& kind, const std::string& file_path) {
  std::string page = kPageHead;
  page += RenderReport(store, kind);
  page += kPageTail;
  WriteWholeFile(file_path, CrLfLines(page));
  return true;
}

std::string CrLfLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\r' && c != '\n') continue;
    out.append(text.substr(line_start, i - line_start));
    out += "\r\n";
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    line_start = i + 1;
  }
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
