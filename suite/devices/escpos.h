#pragma once
// Receipt text as ESC/POS printer commands, for thermal printers fed raw
// (a raw print queue, a USB printer device, a network printer on port 9100).
//
// The printer is initialised, a code page is chosen for the text (PC858 or
// WPC1252, whichever prints more of its letters as they are) and every other
// character is replaced by its nearest plain form (’ → ', — → -), so no
// UTF-8 byte ever reaches the printer as two or three wrong letters. Lines
// framed by rules of "=" (the outlet heading, the grand total) print bold;
// lines wider than the paper are broken at its width so nothing runs off the
// edge. The receipt ends with a feed and a partial cut, then the drawer pulse
// when asked for.
#include <string>
#include <string_view>

namespace apotrax::suite::devices {

enum class TCodePage { kPc858, kWpc1252 };

struct TEscPosOptions {
  int columns = 42;           // 42 for 80 mm paper, 32 for 58 mm
  bool cut = true;            // feed past the cutter and cut (partial)
  bool drawer_pulse = false;  // open the cash drawer after the receipt
  std::string qr;             // printed as a QR code under the text when not empty
};

// The code page that prints most of `text` unchanged (PC858 on a tie).
TCodePage ChooseCodePage(std::string_view text);

// One character of `text` per output byte in `page`: ASCII as it is, letters
// the page has as their byte there, anything else by its nearest plain form
// or "?". Control characters other than line feed are dropped.
std::string ToCodePage(std::string_view text, TCodePage page);

// The whole receipt as printer commands.
std::string EncodeEscPos(std::string_view text, const TEscPosOptions& options = {});

// GS ( k: a QR code of `data` (model 2, error correction M), centred.
std::string EscPosQrCode(std::string_view data, int module_size = 5);

}  // namespace apotrax::suite::devices
