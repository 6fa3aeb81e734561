// Compares the generated tables with ICU, which the build finds only where
// libicu-dev is installed; without it this program is not built.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "lib/unicode.h"
#include "lib/utf8.h"

#include <unicode/uchar.h>

namespace {

// Walks the code points from 0 to 0x10FFFF and holds the library's lower-casing, printability and
// white-space answers against ICU's. The first three tests ask about one code point at a time,
// surrogates included; the last lowers a single long UTF-8 string, so decoding and encoding are
// exercised too. The tests share no state.
TEST(UnicodeAgainstIcu, SimpleLowerMatchesForEveryCodePoint) {
  int mismatches = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    const auto want = static_cast<char32_t>(u_tolower(c));
    const char32_t got = lib::unicode::simpleLower(static_cast<char32_t>(c));
    if (got != want) {
      ADD_FAILURE() << "U+" << std::hex << c << ": got "
                    << static_cast<unsigned>(got) << ", ICU "
                    << static_cast<unsigned>(want);
      // ADD_FAILURE lets the loop go on, so this cap keeps a badly wrong table from flooding the
      // output.
      if (++mismatches >= 20) {
        return;
      }
    }
  }
}

TEST(UnicodeAgainstIcu, PrintableMatchesForEveryCodePoint) {
  constexpr std::uint32_t kPrints =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  int mismatches = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    // The mask leaves out separators, so the space is let in by hand; U+00A0, also a separator,
    // stays unprintable.
    const bool want = c == 0x20 || (U_GET_GC_MASK(c) & kPrints) != 0;
    const bool got = lib::unicode::isPrintable(static_cast<char32_t>(c));
    if (got != want) {
      ADD_FAILURE() << "U+" << std::hex << c << ": got " << got << ", ICU "
                    << want << " (category " << std::dec
                    << static_cast<int>(u_charType(c)) << ")";
      if (++mismatches >= 20) {
        return;
      }
    }
  }
}

TEST(UnicodeAgainstIcu, WhiteSpaceMatchesForEveryCodePoint) {
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    ASSERT_EQ(lib::unicode::isWhiteSpace(static_cast<char32_t>(c)),
              u_isUWhiteSpace(c) != 0)
        << "U+" << std::hex << c;
  }
}

TEST(UnicodeAgainstIcu, LowerOfAllScalarValuesInOneText) {
  std::string in;
  std::string want;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates have no valid UTF-8 form.
    if (c >= 0xD800 && c <= 0xDFFF) {
      continue;
    }
    lib::utf8::append(in, static_cast<char32_t>(c));
    lib::utf8::append(want, static_cast<char32_t>(u_tolower(c)));
  }
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of about 4.4 MB.
  EXPECT_TRUE(lib::unicode::lower(in) == want);
}

}  // namespace
