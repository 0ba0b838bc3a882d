// The text receipt for roll printers: 42 columns on 80 mm paper, 32 on 58 mm.
// Column counts are code points, so accented and non-Latin names line up and
// are never cut mid-letter. Every line stays within the chosen width: a label
// and figure that do not fit side by side print on lines of their own.
#include <algorithm>
#include <string>
#include <vector>

#include "documents/ureceipt.h"
#include "documents/utf8_text.h"

namespace apotrax::documents {

namespace {

using base::Trim;

constexpr std::size_t kMinRoom = 10;
constexpr const char* kEol = "\r\n";

bool IsSeparator(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

// Splits a text into words. A word ends at the first blank or control
// character; the separators after it are dropped. A line break typed into a
// stored text therefore becomes a word gap instead of an unterminated line.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (pos < text.size() && IsSeparator(text[pos])) ++pos;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    words.push_back(text.substr(pos, end - pos));
    pos = end;
    while (pos < text.size() && IsSeparator(text[pos])) ++pos;
  }
  return words;
}

// The widths a receipt may be laid out in; anything else is taken as the nearest.
std::size_t Columns(int width) {
  return static_cast<std::size_t>(width <= kThermalColumns58mm ? kThermalColumns58mm : kThermalColumns80mm);
}

std::string Rule(char c, std::size_t columns) {
  return std::string(columns, c) + kEol;
}

std::string RightAligned(const std::string& text, std::size_t width) {
  const std::size_t length = utf8::Length(text);
  return length >= width ? text : std::string(width - length, ' ') + text;
}

// `left`, then `figure` ending at the last column: the figure right-aligned in
// a 13-column field (wider when the figure is), and the left part padded to
// meet it. When the two do not fit side by side, the left part is wrapped on
// its own lines (continuations behind `indent` blanks) and the figure follows
// right-aligned on a line of its own, so nothing is cut and nothing runs past
// the paper.
std::string TwoColumns(const std::string& left, const std::string& figure, std::size_t columns, int indent) {
  const std::size_t left_length = utf8::Length(left);
  const std::size_t figure_length = utf8::Length(figure);
  if (left_length + 1 + figure_length <= columns) {
    const std::size_t field = std::max<std::size_t>(13, figure_length);
    const std::size_t left_room = columns > field ? columns - field : 0;
    if (left_length <= left_room)
      return TReceiptFormatter::PadRight(left, static_cast<int>(left_room)) + RightAligned(figure, field) + kEol;
    return left + RightAligned(figure, columns - left_length) + kEol;
  }
  std::string out = TReceiptFormatter::WrapText(left, indent, static_cast<int>(columns));
  // WrapText starts at column 0; the left part's own leading blanks are kept when the first line has room.
  const std::size_t lead = left_length - utf8::Length(Trim(left));
  const std::size_t first = out.find(kEol);
  if (lead > 0 && first != std::string::npos && utf8::Length(std::string_view(out).substr(0, first)) + lead <= columns)
    out.insert(0, lead, ' ');
  if (figure_length <= columns) return out + RightAligned(figure, columns) + kEol;
  return out + TReceiptFormatter::WrapText(figure, 0, static_cast<int>(columns));
}

// One blank, the label, and the figure ending at the last column.
std::string AmountLine(const std::string& label, double amount, std::size_t columns) {
  return TwoColumns(" " + label, FormatMoney(amount), columns, 1);
}

}  // namespace

std::string TReceiptFormatter::PadRight(const std::string& text, int width) {
  if (width <= 0) return "";
  const std::size_t wanted = static_cast<std::size_t>(width);
  const std::size_t length = utf8::Length(text);
  if (length >= wanted) return std::string(utf8::Head(text, wanted));
  return text + std::string(wanted - length, ' ');
}

std::string TReceiptFormatter::WrapText(const std::string& text, int indent, int width) {
  const std::size_t columns = Columns(width);
  const std::string indent_blanks(static_cast<std::size_t>(std::clamp(indent, 0, 32)), ' ');
  std::string out;
  std::string prefix;  // empty for the first line, the indent afterwards
  std::string pending;
  bool has_pending = false;
  auto emit = [&](std::string_view line) {
    out += line;
    out += kEol;
    prefix = indent_blanks;
  };
  auto room = [&] { return std::max(columns - std::min(columns, prefix.size()), kMinRoom); };

  const std::string trimmed = Trim(text);  // the words below are views into it
  for (std::string_view word : Words(trimmed)) {
    std::size_t word_length = utf8::Length(word);
    if (has_pending) {
      if (utf8::Length(pending) + 1 + word_length <= columns) {
        pending += ' ';
        pending += word;
        continue;
      }
      emit(pending);
      pending.clear();
      has_pending = false;
    }
    // A word wider than the line is cut into pieces; the room is taken afresh
    // for every piece so an indented piece still ends within the 42 columns.
    while (word_length > room()) {
      const std::size_t take = room();
      emit(prefix + std::string(utf8::Head(word, take)));
      word = utf8::Tail(word, take);
      word_length -= take;
    }
    if (word_length == 0) continue;
    pending = prefix + std::string(word);
    has_pending = true;
  }
  if (has_pending) emit(pending);
  return out;
}

std::string TReceiptFormatter::CenterText(const std::string& text, int width) {
  const std::size_t columns = Columns(width);
  const std::string wrapped = WrapText(text, 0, width);
  std::string out;
  std::size_t pos = 0;
  while (pos < wrapped.size()) {
    std::size_t end = wrapped.find(kEol, pos);
    if (end == std::string::npos) end = wrapped.size();
    const std::string line = Trim(std::string_view(wrapped).substr(pos, end - pos));
    pos = end + 2;
    if (line.empty()) continue;
    const std::size_t length = utf8::Length(line);
    if (length < columns) out += std::string((columns - length) / 2, ' ');
    out += line;
    out += kEol;
  }
  return out;
}

std::string TReceiptFormatter::FieldLine(const std::string& label, const std::string& value, int width) {
  // 15 + ": " + 25 on 80 mm paper; 12 + ": " + 18 on 58 mm.
  const std::size_t columns = Columns(width);
  const std::size_t label_width = columns == kThermalColumns80mm ? 15 : 12;
  const std::size_t value_width = columns - label_width - 2;
  // The label is configurable text; a line break typed into it would end the
  // printed line early without its CR LF, so control characters print as blanks.
  std::string one_line_label = Trim(label);
  for (char& c : one_line_label)
    if (IsSeparator(c)) c = ' ';
  const std::string prefix = PadRight(one_line_label, static_cast<int>(label_width)) + ": ";
  const std::string trimmed = Trim(value);
  if (trimmed.empty()) return prefix + "-" + kEol;

  std::vector<std::string> lines;
  std::string pending;
  for (std::string_view word : Words(trimmed)) {
    const std::size_t word_length = utf8::Length(word);
    if (word_length > value_width) {
      if (!pending.empty()) lines.push_back(pending);
      pending.clear();
      for (std::string_view rest = word; !rest.empty(); rest = utf8::Tail(rest, value_width))
        lines.emplace_back(utf8::Head(rest, value_width));
    } else if (pending.empty()) {
      pending = std::string(word);
    } else if (utf8::Length(pending) + 1 + word_length <= value_width) {
      pending += ' ';
      pending += word;
    } else {
      lines.push_back(pending);
      pending = std::string(word);
    }
  }
  if (!pending.empty()) lines.push_back(pending);

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i)
    out += (i == 0 ? prefix : std::string(label_width + 2, ' ')) + lines[i] + kEol;
  return out;
}

std::string TReceiptFormatter::RenderThermalReceipt(const store::TSaleReceiptRecord& sale,
                                                    const store::TPharmacySettings& outlet_settings, int width,
                                                    const store::TEtimsInvoice* tax_invoice) {
  // The sample details of a new store are not the outlet's: they are left out.
  const store::TPharmacySettings settings = store::WithoutSampleDetails(outlet_settings);
  const std::size_t columns = Columns(width);
  const int w = static_cast<int>(columns);
  std::string out = Rule('=', columns);
  out += CenterText(base::UpperAscii(settings.outlet_name), w);
  out += CenterText(settings.address_line, w);
  out += CenterText(settings.license_pin_info, w);
  out += Rule('=', columns);

  out += FieldLine("RECEIPT NO", sale.receipt_no, w);
  out += FieldLine("Date & Time", sale.created_at, w);
  if (!Trim(sale.client_name).empty()) out += FieldLine(settings.client_singular, sale.client_name, w);
  if (!Trim(sale.prescriber_name).empty()) out += FieldLine("Prescriber", sale.prescriber_name, w);
  std::string payment = sale.payment_mode;
  if (!sale.ref_code.empty()) payment += " [" + sale.ref_code + "]";
  out += FieldLine("Payment", payment, w);
  out += Rule('-', columns);

  out += TwoColumns(" DISPENSED ITEM / BATCH", "TOTAL KES", columns, 1);
  out += Rule('-', columns);
  for (const store::TSaleItemDetail& item : sale.items) {
    out += WrapText(item.product_name, 1, w);
    out += TwoColumns("  " + std::to_string(item.qty) + " x " + FormatMoney(item.unit_price_kes),
                      FormatMoney(item.line_total_kes), columns, 2);
    out += WrapText("Batch: " + item.batches_used, 4, w);
  }
  out += Rule('-', columns);

  out += AmountLine("Zero-Rated / Exempt", sale.exempt_subtotal_kes, columns);
  out += AmountLine("Taxable Net (16%)", sale.taxable_net_kes, columns);
  out += AmountLine("VAT 16% Output", sale.vat16_kes, columns);
  out += Rule('=', columns);
  out += AmountLine("GRAND TOTAL (KES)", sale.total_kes, columns);
  out += Rule('=', columns);

  out += WrapText("In Words: " + AmountInWords(sale.total_kes), 2, w);
  out += Rule('-', columns);
  if (tax_invoice) {
    if (tax_invoice->status == "sent") {
      out += CenterText("KRA eTIMS - SCU INFORMATION", w);
      // A value too long for the field (the grouped internal data and
      // signature) prints under its label on lines of its own, whole.
      const std::size_t value_room = columns - (columns == kThermalColumns80mm ? 17 : 14);
      for (const auto& [label, value] : TaxControlData(*tax_invoice)) {
        if (utf8::Length(value) <= value_room) {
          out += FieldLine(label, value, w);
        } else {
          out += WrapText(label + ":", 0, w);
          out += WrapText(value, 0, w);
        }
      }
      if (!tax_invoice->qr_text.empty()) {
        out += WrapText("Verify: scan the QR code or open", 0, w);
        // The address is one long word: it is cut into whole-width pieces,
        // never padded, so it can be read back and typed as printed.
        out += WrapText(tax_invoice->qr_text, 0, w);
      }
    } else if (tax_invoice->status == "refused") {
      out += CenterText("*** TAX INVOICE NOT ISSUED ***", w);
      std::string refusal = "KRA eTIMS refused this invoice";
      if (!Trim(tax_invoice->message).empty()) refusal += ": " + Trim(tax_invoice->message);
      out += WrapText(refusal + ". This receipt is not a tax invoice; ask for a reprint once it is signed.", 0, w);
    } else {
      out += CenterText("*** TAX INVOICE PENDING ***", w);
      out += WrapText(
          "This receipt is not a tax invoice yet: it is waiting to be signed by KRA eTIMS. Ask for a reprint once "
          "it is signed.",
          0, w);
    }
    out += Rule('-', columns);
  }
  out += WrapText(settings.receipt_footer, 0, w);
  out += WrapText(settings.sign3_title + ": ___________________", 0, w);
  return out;
}

}  // namespace apotrax::documents
