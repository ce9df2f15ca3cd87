/*
 * Checks the parsing rule with values around the minimum, malformed texts and a number too large
 * for 64 bits; 60 and "12x" both give 61.
 */
#include "internal/desktopupdate/sequence.h"

#include <gtest/gtest.h>

namespace quarrix::desktopupdate {
namespace {

TEST(Sequence, ParseFallsBackToMinimum) {
  struct {
    const char* text;
    uint64_t want;
  } cases[] = {{"102", 102}, {"61", 61}, {"60", 61}, {"0", 61}, {"", 61},
               {"abc", 61},  {"12x", 61}, {"-5", 61}, {"99999999999999999999", 61}};
  for (const auto& c : cases) EXPECT_EQ(ParseSequence(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace quarrix::desktopupdate
