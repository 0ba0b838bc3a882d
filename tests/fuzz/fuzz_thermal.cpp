// The 42-column thermal layout with arbitrary text (valid and malformed UTF-8,
// controls, line breaks) in every name and label, and arbitrary amounts:
// every line ends in CR LF, the widths the layout promises hold, no letter of
// the text is lost or split, and valid UTF-8 in gives valid UTF-8 out.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "documents/ureceipt.h"
#include "tests/fuzz/fuzz_support.h"

using apotrax::documents::TReceiptFormatter;
using apotrax::fuzzing::Check;
using apotrax::fuzzing::CodePoints;
using apotrax::fuzzing::CrLfLines;
using apotrax::fuzzing::IsValidUtf8;
using apotrax::fuzzing::WithoutSeparators;

namespace {

// Counted in code points, as CodePoints counts them, not in bytes: a line of 42 three-byte
// characters is 126 bytes long and still fits.
constexpr std::size_t kColumns = 42;

// Picks the sequence length from the size of cp and spreads its bits, six per continuation byte:
// 0x20AC gives E2 82 AC. It checks no range, so the caller must keep out surrogates and values
// above 0x10FFFF.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A text from the input: raw bytes (any UTF-8, well-formed or not), or code
// points of every width encoded as well-formed UTF-8, with blanks, controls
// and line breaks in both.
struct TFuzzText {
  std::string text;
  // Tells the checks whether they may demand valid UTF-8 in the output; malformed text still has
  // to pass the other layout rules.
  bool valid = true;
};

// The length drawn here counts bytes for raw text but code points for encoded text, which can
// therefore reach 360 bytes. Once the input is used up, every draw gives its lowest value and the
// text comes out empty.
TFuzzText NextText(FuzzedDataProvider& in) {
  TFuzzText out;
  const bool raw = in.ConsumeBool();
  const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, 90);
  if (raw) {
    out.text = in.ConsumeBytesAsString(length);
  } else {
    // Without the test for remaining bytes, a spent input would keep choosing case 0 and pad the
    // text with blanks up to the drawn length.
    for (std::size_t k = 0; k < length && in.remaining_bytes() > 0; ++k) {
      switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
          out.text += ' ';
          break;
        case 1:
          out.text += static_cast<char>(in.ConsumeIntegralInRange<int>(0, 31));
          break;
        case 2:
          AppendUtf8(out.text, in.ConsumeIntegralInRange<char32_t>(0x21, 0x7E));
          break;
        case 3:
          AppendUtf8(out.text, in.ConsumeIntegralInRange<char32_t>(0x80, 0x7FF));
          break;
        case 4: {
          char32_t cp = in.ConsumeIntegralInRange<char32_t>(0x800, 0xFFFF);
          // Surrogates have no well-formed encoding. Left in, they would make the text invalid and
          // switch off the UTF-8 checks for it.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          AppendUtf8(out.text, cp);
          break;
        }
        default:
          AppendUtf8(out.text, in.ConsumeIntegralInRange<char32_t>(0x10000, 0x10FFFF));
          break;
      }
    }
  }
  // Measured rather than taken from the branch, since raw bytes can happen to be well-formed and
  // then face the UTF-8 checks too.
  out.valid = IsValidUtf8(out.text);
  return out;
}

double NextAmount(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return in.ConsumeFloatingPoint<double>();  // any double, infinities and NaN included
    case 1:
      // The range reaches just past the limit in FitsFigureField, so amounts on both sides of it
      // turn up.
      return in.ConsumeFloatingPointInRange<double>(-1e7, 1e7);
    case 2:
      // Whole cents up to a million either way: 12345 becomes 123.45.
      return static_cast<double>(in.ConsumeIntegralInRange<std::int64_t>(-100000000, 100000000)) / 100.0;
    default:
      return in.ConsumeFloatingPointInRange<double>(0, 100000);
  }
}

// FormatMoney fits the 13-column figure field only below ten million.
bool FitsFigureField(double amount) {
  // The sign is ignored and the bound is strict: 9999999.98 fits, 9999999.99 does not. A false
  // result makes CheckReceipt skip its column check.
  return std::isfinite(amount) && std::fabs(amount) < 9999999.99;
}

bool HasControl(std::string_view line) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative there and pass for
  // controls.
  return std::any_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 32; });
}

void CheckPadRight(const std::string& text, int width, bool valid) {
  const std::string out = TReceiptFormatter::PadRight(text, width);
  // The fuzzed width goes down to -8; returning here also keeps a negative width out of the casts
  // to size_t below.
  if (width <= 0) {
    Check(out.empty(), "PadRight of width <= 0 is empty", out);
    return;
  }
  Check(CodePoints(out) == static_cast<std::size_t>(width), "PadRight gives exactly `width` code points", out);
  // With width 3, "abcd" must give "abc" and "ab" must give "ab" plus one blank.
  if (CodePoints(text) >= static_cast<std::size_t>(width)) {
    Check(text.compare(0, out.size(), out) == 0, "PadRight cuts to a head of the text", out);
  } else {
    Check(out.compare(0, text.size(), text) == 0 && out.find_first_not_of(' ', text.size()) == std::string::npos,
          "PadRight fills the text with blanks", out);
  }
  if (valid) Check(IsValidUtf8(out), "PadRight keeps valid UTF-8 valid", out);
}

void CheckWrap(const std::string& text, int indent, bool valid) {
  const std::string out = TReceiptFormatter::WrapText(text, indent);
  // The indent expected for out-of-range requests: -8 counts as 0 and 60 as 32, which leaves 10 of
  // the 42 columns for text.
  const std::string wanted_indent(static_cast<std::size_t>(std::clamp(indent, 0, 32)), ' ');
  const auto lines = CrLfLines(out, "WrapText lines end in CR LF");
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string_view line = lines[k];
    Check(CodePoints(line) <= kColumns, "WrapText lines fit 42 columns", line);
    Check(!HasControl(line), "WrapText lines hold no control character", line);
    // The first line carries no indent. The min keeps substr from throwing on a line shorter than
    // the indent, so the next check can report it instead.
    const std::string_view body = k == 0 ? line : line.substr(std::min(line.size(), wanted_indent.size()));
    if (k > 0) Check(line.compare(0, wanted_indent.size(), wanted_indent) == 0, "WrapText indents later lines", line);
    // An empty line fails here, so a text of nothing but separators must wrap to no lines at all.
    Check(!body.empty() && body.front() != ' ' && body.back() != ' ', "WrapText lines carry no stray blanks", line);
  }
  // Blanks, indents and line breaks drop out on both sides, so "ab cd" and its wrapped form both
  // compare as "abcd"; a lost, doubled or moved letter shows up as a difference.
  Check(WithoutSeparators(out) == WithoutSeparators(text), "WrapText keeps every letter once, in order", out);
  if (valid) Check(IsValidUtf8(out), "WrapText keeps valid UTF-8 valid", out);
}

// Looser than CheckWrap: empty lines and blanks at either end are accepted, because centring
// itself adds blanks.
void CheckCenter(const std::string& text, bool valid) {
  const std::string out = TReceiptFormatter::CenterText(text);
  for (std::string_view line : CrLfLines(out, "CenterText lines end in CR LF")) {
    Check(CodePoints(line) <= kColumns, "CenterText lines fit 42 columns", line);
    Check(!HasControl(line), "CenterText lines hold no control character", line);
  }
  Check(WithoutSeparators(out) == WithoutSeparators(text), "CenterText keeps every letter once, in order", out);
  if (valid) Check(IsValidUtf8(out), "CenterText keeps valid UTF-8 valid", out);
}

void CheckField(const std::string& label, const std::string& value, bool valid) {
  const std::string out = TReceiptFormatter::FieldLine(label, value);
  const auto lines = CrLfLines(out, "FieldLine lines end in CR LF");
  Check(!lines.empty(), "FieldLine prints at least one line", out);
  std::string printed_value;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string_view line = lines[k];
    Check(CodePoints(line) <= kColumns, "FieldLine lines fit 42 columns", line);
    if (k == 0) {
      // Rebuilds the label column on its own: trim, turn inner controls into blanks, then pad or
      // cut to 15. A label "Ref\tNo" becomes "Ref No", nine blanks and ": ", 17 columns in all.
      std::string one_line = apotrax::base::Trim(label);
      for (char& c : one_line)
        if (static_cast<unsigned char>(c) < 32) c = ' ';
      const std::string prefix = TReceiptFormatter::PadRight(one_line, 15) + ": ";
      Check(line.compare(0, prefix.size(), prefix) == 0, "FieldLine starts with the padded label", line);
      // The prefix is skipped by its byte size, not by 17, since a label with multi-byte
      // characters takes more bytes than columns.
      printed_value += line.substr(prefix.size());
    } else {
      Check(line.compare(0, 17, std::string(17, ' ')) == 0, "FieldLine continues behind 17 blanks", line);
      printed_value += line.substr(17);
    }
  }
  // A value without any letters is expected to print as a single "-".
  const std::string expected = WithoutSeparators(value).empty() ? "-" : WithoutSeparators(value);
  Check(WithoutSeparators(printed_value) == expected, "FieldLine keeps every letter of the value once", out);
  if (valid) Check(IsValidUtf8(out), "FieldLine keeps valid UTF-8 valid", out);
}

void CheckReceipt(FuzzedDataProvider& in) {
  apotrax::store::TSaleReceiptRecord sale;
  apotrax::store::TPharmacySettings settings;
  // Both flags cover the whole receipt: one malformed text drops the UTF-8 check, and one
  // oversized amount drops the column check for all lines.
  bool all_valid = true;
  bool all_fit = true;
  auto text = [&](std::string& field) {
    TFuzzText t = NextText(in);
    all_valid = all_valid && t.valid;
    field = std::move(t.text);
  };
  auto amount = [&](double& field) {
    field = NextAmount(in);
    all_fit = all_fit && FitsFigureField(field);
  };
  text(settings.outlet_name);
  text(settings.address_line);
  text(settings.license_pin_info);
  text(settings.client_singular);
  text(settings.receipt_footer);
  text(settings.sign3_title);
  text(sale.receipt_no);
  text(sale.created_at);
  text(sale.client_name);
  text(sale.prescriber_name);
  text(sale.payment_mode);
  text(sale.ref_code);
  amount(sale.exempt_subtotal_kes);
  amount(sale.taxable_net_kes);
  amount(sale.vat16_kes);
  amount(sale.total_kes);
  const int items = in.ConsumeIntegralInRange<int>(0, 6);
  for (int k = 0; k < items; ++k) {
    apotrax::store::TSaleItemDetail item;
    text(item.product_name);
    text(item.batches_used);
    item.qty = in.ConsumeIntegral<std::int32_t>();
    // Drawn without the amount helper, so an oversized unit price does not relax the column check;
    // only the line total and the four sums do.
    item.unit_price_kes = NextAmount(in);
    amount(item.line_total_kes);
    sale.items.push_back(std::move(item));
  }

  const std::string out = TReceiptFormatter::RenderThermalReceipt(sale, settings);
  const auto lines = CrLfLines(out, "thermal receipt lines end in CR LF");
  // Holds for a sale without items too, as the item count may be 0.
  Check(lines.size() >= 18, "the receipt has its fixed frame of 18 lines", out);
  if (all_fit) {
    for (std::string_view line : lines) Check(CodePoints(line) <= kColumns, "receipt lines fit 42 columns", line);
  }
  if (all_valid) Check(IsValidUtf8(out), "the receipt keeps valid UTF-8 valid", out);
  for (const auto& item : sale.items) {
    // Separators are removed from the name and the receipt alike, so a name wrapped over several
    // lines is still found, provided nothing else is printed between its pieces. An empty name
    // matches trivially.
    const std::string letters = WithoutSeparators(item.product_name);
    Check(WithoutSeparators(out).find(letters) != std::string::npos, "every item name is printed whole",
          item.product_name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  // The order of the draws decides how saved inputs are read; adding or moving one gives existing
  // inputs another meaning.
  const TFuzzText first = NextText(in);
  const TFuzzText second = NextText(in);
  // Serves as the width for PadRight and as the indent for WrapText, and runs past the valid range
  // of both at either end.
  const int number = in.ConsumeIntegralInRange<int>(-8, 60);
  CheckPadRight(first.text, number, first.valid);
  CheckWrap(first.text, number, first.valid);
  CheckCenter(first.text, first.valid);
  // Label and value both end up in the output, so valid UTF-8 can be demanded only when both are
  // valid.
  CheckField(second.text, first.text, first.valid && second.valid);
  CheckReceipt(in);
  return 0;
}
