#pragma once
// Reads ESC/POS bytes back as readable steps, for tests that check what a
// printer receives: each command by name, each printed line as UTF-8 text
// (through the code page last chosen). A byte the decoder does not know
// shows as "\xNN", so a stray byte is never hidden.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace apotrax::testing {

inline std::vector<std::string> DecodeEscPos(const std::string& bytes) {
  // The few upper-half letters the tests print, per code page (ESC t n).
  static const std::map<int, std::map<unsigned char, std::string>> kPages = {
      {19, {{0x81, "\xC3\xBC"}, {0x82, "\xC3\xA9"}, {0x9A, "\xC3\x9C"}, {0xD5, "\xE2\x82\xAC"}}},  // PC858
      {16,
       {{0xFC, "\xC3\xBC"},
        {0xE9, "\xC3\xA9"},
        {0xDC, "\xC3\x9C"},
        {0x80, "\xE2\x82\xAC"},
        {0x92, "\xE2\x80\x99"},
        {0x97, "\xE2\x80\x94"}}},  // WPC1252
  };
  std::vector<std::string> steps;
  std::string line;
  int page = -1;
  auto hex = [](unsigned char b) {
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02X", b);
    return std::string(text);
  };
  auto at = [&](std::size_t i) { return i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0; };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char b = at(i);
    if (b == 0x1B) {
      const unsigned char c = at(i + 1);
      if (c == '@')
        steps.push_back("init"), i += 1;
      else if (c == 't')
        page = at(i + 2), steps.push_back("codepage " + std::to_string(page)), i += 2;
      else if (c == 'E')
        steps.push_back(at(i + 2) ? "bold on" : "bold off"), i += 2;
      else if (c == 'a')
        steps.push_back("align " + std::to_string(at(i + 2))), i += 2;
      else if (c == 'p')
        steps.push_back("pulse " + std::to_string(at(i + 2)) + " " + std::to_string(at(i + 3)) + " " +
                        std::to_string(at(i + 4))),
            i += 4;
      else
        steps.push_back("ESC " + hex(c)), i += 1;
    } else if (b == 0x1D && at(i + 1) == 'V' && at(i + 2) == 'B') {
      steps.push_back("feed and partial cut " + std::to_string(at(i + 3)));
      i += 3;
    } else if (b == 0x1D && at(i + 1) == '(' && at(i + 2) == 'k') {
      const std::size_t size = at(i + 3) | (at(i + 4) << 8);
      std::string shown;
      for (const char c : bytes.substr(i + 7, size - 2))
        shown += static_cast<unsigned char>(c) < 0x20 ? hex(static_cast<unsigned char>(c)) : std::string(1, c);
      steps.push_back("qr " + std::string(1, static_cast<char>(at(i + 6))) + " " + shown);
      i += 4 + size;
    } else if (b == '\n') {
      steps.push_back(line.empty() ? "text" : "text " + line);
      line.clear();
    } else if (b < 0x80 && b >= 0x20) {
      line += static_cast<char>(b);
    } else {
      std::string shown = hex(b);
      if (const auto found = kPages.find(page); found != kPages.end())
        if (const auto letter = found->second.find(b); letter != found->second.end()) shown = letter->second;
      line += shown;
    }
  }
  if (!line.empty()) steps.push_back("unended " + line);
  return steps;
}

}  // namespace apotrax::testing
