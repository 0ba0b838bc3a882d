// The 42-column text receipt for 80 mm roll printers. Column counts are code
// points, so accented and non-Latin names line up and are never cut mid-letter.
#include <algorithm>
#include <string>
#include <vector>

#include "documents/ureceipt.h"
#include "documents/utf8_text.h"

namespace apotrax::documents {

namespace {

using base::Trim;

constexpr std::size_t kColumns = 42;
constexpr std::size_t kMinRoom = 10;
constexpr std::size_t kFieldValueWidth = 25;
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

std::string Rule(char c) {
  return std::string(kColumns, c) + kEol;
}

// "%13s": right-aligned in 13 columns, never cut.
std::string Right13(const std::string& text) {
  const std::size_t length = utf8::Length(text);
  return length >= 13 ? text : std::string(13 - length, ' ') + text;
}

// One blank, the label in 28 columns and the figure in 13: a 42-column line.
std::string AmountLine(const std::string& label, double amount) {
  return " " + TReceiptFormatter::PadRight(label, 28) + Right13(FormatMoney(amount)) + kEol;
}

}  // namespace

std::string TReceiptFormatter::PadRight(const std::string& text, int width) {
  if (width <= 0) return "";
  const std::size_t wanted = static_cast<std::size_t>(width);
  const std::size_t length = utf8::Length(text);
  if (length >= wanted) return std::string(utf8::Head(text, wanted));
  return text + std::string(wanted - length, ' ');
}

std::string TReceiptFormatter::WrapText(const std::string& text, int indent) {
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
  auto room = [&] { return std::max(kColumns - std::min(kColumns, prefix.size()), kMinRoom); };

  const std::string trimmed = Trim(text);  // the words below are views into it
  for (std::string_view word : Words(trimmed)) {
    std::size_t word_length = utf8::Length(word);
    if (has_pending) {
      if (utf8::Length(pending) + 1 + word_length <= kColumns) {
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

std::string TReceiptFormatter::CenterText(const std::string& text) {
  const std::string wrapped = WrapText(text, 0);
  std::string out;
  std::size_t pos = 0;
  while (pos < wrapped.size()) {
    std::size_t end = wrapped.find(kEol, pos);
    if (end == std::string::npos) end = wrapped.size();
    const std::string line = Trim(std::string_view(wrapped).substr(pos, end - pos));
    pos = end + 2;
    if (line.empty()) continue;
    const std::size_t length = utf8::Length(line);
    if (length < kColumns) out += std::string((kColumns - length) / 2, ' ');
    out += line;
    out += kEol;
  }
  return out;
}

std::string TReceiptFormatter::FieldLine(const std::string& label, const std::string& value) {
  // The label is configurable text; a line break typed into it would end the
  // printed line early without its CR LF, so control characters print as blanks.
  std::string one_line_label = Trim(label);
  for (char& c : one_line_label)
    if (IsSeparator(c)) c = ' ';
  const std::string prefix = PadRight(one_line_label, 15) + ": ";
  const std::string trimmed = Trim(value);
  if (trimmed.empty()) return prefix + "-" + kEol;

  std::vector<std::string> lines;
  std::string pending;
  for (std::string_view word : Words(trimmed)) {
    const std::size_t word_length = utf8::Length(word);
    if (word_length > kFieldValueWidth) {
      if (!pending.empty()) lines.push_back(pending);
      pending.clear();
      for (std::string_view rest = word; !rest.empty(); rest = utf8::Tail(rest, kFieldValueWidth))
        lines.emplace_back(utf8::Head(rest, kFieldValueWidth));
    } else if (pending.empty()) {
      pending = std::string(word);
    } else if (utf8::Length(pending) + 1 + word_length <= kFieldValueWidth) {
      pending += ' ';
      pending += word;
    } else {
      lines.push_back(pending);
      pending = std::string(word);
    }
  }
  if (!pending.empty()) lines.push_back(pending);

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i == 0 ? prefix : std::string(17, ' ')) + lines[i] + kEol;
  return out;
}

std::string TReceiptFormatter::RenderThermalReceipt(const store::TSaleReceiptRecord& sale,
                                                    const store::TPharmacySettings& outlet_settings) {
  // The sample details of a new store are not the outlet's: they are left out.
  const store::TPharmacySettings settings = store::WithoutSampleDetails(outlet_settings);
  std::string out = Rule('=');
  out += CenterText(base::UpperAscii(settings.outlet_name));
  out += CenterText(settings.address_line);
  out += CenterText(settings.license_pin_info);
  out += Rule('=');

  out += FieldLine("RECEIPT NO", sale.receipt_no);
  out += FieldLine("Date & Time", sale.created_at);
  if (!Trim(sale.client_name).empty()) out += FieldLine(settings.client_singular, sale.client_name);
  if (!Trim(sale.prescriber_name).empty()) out += FieldLine("Prescriber", sale.prescriber_name);
  std::string payment = sale.payment_mode;
  if (!sale.ref_code.empty()) payment += " [" + sale.ref_code + "]";
  out += FieldLine("Payment", payment);
  out += Rule('-');

  out += " " + PadRight("DISPENSED ITEM / BATCH", 28) + Right13("TOTAL KES") + kEol;
  out += Rule('-');
  for (const store::TSaleItemDetail& item : sale.items) {
    out += WrapText(item.product_name, 1);
    out += PadRight("  " + std::to_string(item.qty) + " x " + FormatMoney(item.unit_price_kes), 29) +
           Right13(FormatMoney(item.line_total_kes)) + kEol;
    out += WrapText("Batch: " + item.batches_used, 4);
  }
  out += Rule('-');

  out += AmountLine("Zero-Rated / Exempt", sale.exempt_subtotal_kes);
  out += AmountLine("Taxable Net (16%)", sale.taxable_net_kes);
  out += AmountLine("VAT 16% Output", sale.vat16_kes);
  out += Rule('=');
  out += AmountLine("GRAND TOTAL (KES)", sale.total_kes);
  out += Rule('=');

  out += WrapText("In Words: " + AmountInWords(sale.total_kes), 2);
  out += Rule('-');
  out += WrapText(settings.receipt_footer, 0);
  out += WrapText(settings.sign3_title + ": ___________________", 0);
  return out;
}

}  // namespace apotrax::documents
