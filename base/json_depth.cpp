#include "base/json_depth.h"

#include <cstring>

namespace apotrax::base {

bool JsonNestingWithin(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char c = *p++;
    if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    } else if (c == '"') {
      // Skip the string: its closing quote is the first one not escaped by
      // an odd run of backslashes. An unclosed string ends the scan.
      const char* from = p;
      for (;;) {
        const void* quote = std::memchr(from, '"', static_cast<std::size_t>(end - from));
        if (quote == nullptr) return true;
        const char* q = static_cast<const char*>(quote);
        std::size_t backslashes = 0;
        while (q - backslashes > from && q[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') ++backslashes;
        from = q + 1;
        if (backslashes % 2 == 0) break;
      }
      p = from;
    }
  }
  return true;
}

}  // namespace apotrax::base
