// ASCII case for protocol texts that compare without regard to case (URL schemes and hosts,
// HTTP header names, file extensions): only A to Z change, every other byte (UTF-8 included)
// stays as it is, whatever the process's locale. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace torvo::Ascii {

// `c` with A to Z made a to z.
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` with A to Z made a to z.
std::string lowerCase(std::string_view text);

// Whether `a` and `b` are the same text once A to Z are made a to z.
bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace torvo::Ascii
