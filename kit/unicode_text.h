// Unicode helpers for texts that come from outside: lengths and prefixes counted in
// user-perceived characters (extended grapheme clusters), lines split at every Unicode line
// break, white space trimmed, and UTF-8 checked and repaired. Invalid UTF-8 is read with each
// bad sequence as U+FFFD (and is never white space or a line break). Safe from any thread: each
// thread keeps its own break iterator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace torvo::UnicodeText {

// Number of extended grapheme clusters in `text`.
std::size_t graphemeCount(std::string_view text);

// The first `count` grapheme clusters of `text` (all of it when it has fewer).
std::string graphemePrefix(std::string_view text, std::size_t count);

// The code point of the UTF-8 sequence that starts at byte `offset` (before the end of
// `text`), moving `offset` past it; negative for an invalid sequence, of which it passes the
// longest part that could start a valid one (at least one byte).
std::int32_t nextCodePoint(std::string_view text, std::size_t& offset);

// True when `text` is well-formed UTF-8.
bool isValidUTF8(std::string_view text);

// `text` with every invalid UTF-8 sequence (each maximal ill-formed part) replaced by U+FFFD.
std::string repairUTF8(std::string_view text);

// The non-empty lines of `text`, split at line feed, vertical tab, form feed, carriage return,
// U+0085 (NEL), U+2028 and U+2029; so CR LF and runs of breaks leave no empty lines. The lines
// are views into `text`.
std::vector<std::string_view> lines(std::string_view text);

// `text` without tabs and space separators (general category Zs) at either end; with
// `lineBreaks`, also without the line breaks that `lines` splits at. A view into `text`.
std::string_view trimmed(std::string_view text, bool lineBreaks = false);

}  // namespace torvo::UnicodeText
