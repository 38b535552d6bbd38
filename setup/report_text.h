// Helpers for reading the text reports of platform tools beside the kit's UnicodeText (lines,
// trimming, UTF-8 repair): lowering letters and telling letters and digits apart. Invalid UTF-8
// is read with each bad sequence as U+FFFD. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kit/unicode_text.h"

namespace torvo::ReportText {

// `text` with every letter in its small form.
std::string lowered(std::string_view text);

// The maximal runs of letters (and, with `digits`, also numbers) of `text`; everything else
// separates words.
std::vector<std::string> words(std::string_view text, bool digits);

}  // namespace torvo::ReportText
