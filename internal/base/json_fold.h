// Unicode simple case folding, used to compare JSON member names ignoring
// letter case. Two names are equal when they have the same number of code
// points and each pair folds to the same code point (so "K", "k" and the
// Kelvin sign are equal, while "ß" and "ss" are not).
#pragma once

#include <string>
#include <string_view>

namespace quarrix::base {

// The simple case folding of r (itself when it has none).
char32_t SimpleFold(char32_t r);

// s with every code point folded; invalid UTF-8 bytes become U+FFFD.
std::string FoldCase(std::string_view s);

bool EqualFold(std::string_view a, std::string_view b);

}  // namespace quarrix::base
