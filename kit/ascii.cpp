/*
 * Lowers only A to Z, byte by byte; texts of different lengths never compare equal.
 */
#include "kit/ascii.h"

#include <algorithm>

namespace torvo::Ascii {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), lower);
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace torvo::Ascii
