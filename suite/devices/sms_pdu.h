#pragma once
// SMS as PDUs for a modem in PDU mode (AT+CMGF=0): the GSM 7-bit alphabet
// when every character of the message has a place in it (the extension
// table included), UCS-2 otherwise; a message longer than one SMS is split
// into concatenated parts that phones join again (a user-data header with
// a reference, the part count and the part number: 153 GSM characters or 67
// UCS-2 units per part, never splitting an escaped character or a surrogate
// pair). The recipient is written in international form.
#include <cstdint>
#include <string>
#include <vector>

namespace apotrax::suite::devices {

struct TSmsPdu {
  std::string hex;      // the whole PDU in hexadecimal, with an empty service-centre field
  int tpdu_octets = 0;  // the length AT+CMGS wants: the PDU without the service-centre field
};

struct TSmsEncoding {
  bool gsm7 = true;
  std::vector<TSmsPdu> parts;
};

// `phone` in international form ("+2547..." or its digits); `reference`
// ties the parts of one message together.
TSmsEncoding EncodeSms(const std::string& phone, const std::string& text, std::uint8_t reference);

}  // namespace apotrax::suite::devices
