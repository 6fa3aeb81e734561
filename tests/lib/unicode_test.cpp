#include "lib/unicode.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/utf8.h"

namespace {

using lib::unicode::isPrintable;
using lib::unicode::isWhiteSpace;
using lib::unicode::lower;
using lib::unicode::simpleLower;
using lib::unicode::splitWords;

std::string encode(char32_t c) {
  std::string s;
  lib::utf8::append(s, c);
  return s;
}

TEST(SimpleLower, OnlyDottedCapitalIAndKelvinSignLowerIntoAscii) {
  std::vector<char32_t> intoAscii;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (simpleLower(c) < 0x80) {
      intoAscii.push_back(c);
    }
  }
  EXPECT_EQ(intoAscii, (std::vector<char32_t>{0x0130, 0x212A}));
  EXPECT_EQ(simpleLower(0x0130), U'i');
  EXPECT_EQ(simpleLower(0x212A), U'k');
}

TEST(SimpleLower, AsciiLowersOnlyCapitalLetters) {
  for (char32_t c = 0; c < 0x80; ++c) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    const char32_t want = (c >= U'A' && c <= U'Z') ? c + 32 : c;
    EXPECT_EQ(simpleLower(c), want);
  }
}

TEST(SimpleLower, MappingsAcrossTheTable) {
  const struct {
    char32_t in;
    char32_t want;
  } cases[] = {
      {0x00C0, 0x00E0},    // first of a stride-1 run
      {0x00D7, 0x00D7},    // multiplication sign, the gap in Latin-1
      {0x00DF, 0x00DF},    // sharp s has no simple lower-case form
      {0x0100, 0x0101},    // stride-2 run in Latin Extended-A
      {0x0101, 0x0101},    // its lower-case partner maps to itself
      {0x0178, 0x00FF},    // Y with diaeresis jumps back to Latin-1
      {0x01C4, 0x01C6},    // DZ with caron
      {0x01C5, 0x01C6},    // its title-case form
      {0x03A3, 0x03C3},    // capital sigma: never the final form
      {0x0400, 0x0450},    // Cyrillic
      {0x10A0, 0x2D00},    // Georgian
      {0x13A0, 0xAB70},    // Cherokee
      {0x1E9E, 0x00DF},    // capital sharp s
      {0x2126, 0x03C9},    // ohm sign
      {0x2C2F, 0x2C5F},    // Glagolitic, added in Unicode 14
      {0x10400, 0x10428},  // Deseret, four bytes in UTF-8
      {0x1E921, 0x1E943},  // last mapping of the table (Adlam)
      {0x1E922, 0x1E922},  // past it
      {0xD800, 0xD800},    // a surrogate
      {0x10FFFF, 0x10FFFF}, {0x110000, 0x110000},  // not a code point
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.in));
    EXPECT_EQ(simpleLower(c.in), c.want);
  }
}

TEST(Lower, LowersEveryCharacterAndKeepsInvalidBytes) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"!JITSI", "!jitsi"},
      {"!J\u0130TS\u0130", "!jitsi"},  // the string gets shorter
      {"MEET\u0130NG", "meeting"},
      {"\u212Aelvin", "kelvin"},
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C3"},
      {"\U00010400x", "\U00010428x"},
      {"A\xFF"
       "B",
       "a\xFF"
       "b"},
      {"\xE2\x82"
       "A",
       "\xE2\x82"
       "a"},                               // truncated sequence, then a letter
      {"\xED\xA0\x80Z", "\xED\xA0\x80z"},  // encoded surrogate: three bytes
      {"\uFFFDQ", "\uFFFDq"},              // a real replacement character
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(lower(c.in), c.want);
  }
}

TEST(IsPrintable, LettersMarksNumbersPunctuationSymbolsAndTheSpace) {
  const struct {
    char32_t c;
    bool want;
  } cases[] = {
      // ASCII: the space up to the tilde.
      {0x0000, false},
      {0x001F, false},
      {0x0020, true},
      {0x0041, true},
      {0x007E, true},
      {0x007F, false},
      // Controls and separators beyond ASCII.
      {0x0085, false},
      {0x00A0, false},
      {0x1680, false},
      {0x2028, false},
      {0x2029, false},
      {0x3000, false},
      // Format characters.
      {0x00AD, false},
      {0x061C, false},
      {0x08E2, false},
      {0x180E, false},
      {0x200B, false},
      {0x200D, false},
      {0xFEFF, false},
      {0x110CD, false},
      {0x13430, false},
      {0x1BCA0, false},
      {0xE0001, false},
      // Unassigned, noncharacters included.
      {0x0378, false},
      {0x0530, false},
      {0x2A6E0, false},
      {0xFDD0, false},
      {0xFFFE, false},
      {0xFFFF, false},
      {0xE0000, false},
      {0x10FFFF, false},
      // Surrogates and private use.
      {0xD800, false},
      {0xDFFF, false},
      {0xE000, false},
      {0xF8FF, false},
      {0xF0000, false},
      // Each general category that prints.
      {0x00E9, true},  // Ll
      {0x01C5, true},  // Lt
      {0x02B0, true},  // Lm
      {0x05D0, true},  // Lo
      {0x0301, true},  // Mn
      {0x0903, true},  // Mc
      {0x20DD, true},  // Me
      {0x0661, true},  // Nd
      {0x2160, true},  // Nl
      {0x00BD, true},  // No
      {0x005F, true},  // Pc
      {0x00BF, true},  // Po
      {0x00AB, true},  // Pi
      {0x00BB, true},  // Pf
      {0x002B, true},  // Sm
      {0x00A2, true},  // Sc
      {0x002D, true},  // Pd
      {0x0028, true},  // Ps
      {0x0029, true},  // Pe
      {0x005E, true},  // Sk
      {0x00A9, true},  // So
      {0xFFFD, true},
      {0x1F600, true},
      // The first and last code points of ranges that UnicodeData.txt
      // gives by their two ends.
      {0x4E00, true},
      {0x9FFF, true},
      {0xAC00, true},
      {0xD7A3, true},
      {0xD7A4, false},
      {0x20000, true},
      {0x2A6DF, true},
      {0x323AF, true},
      {0x323B0, false},
      // The last printable run: variation selectors, which are marks.
      {0xE0100, true},
      {0xE01EF, true},
      {0xE01F0, false},
      // Not code points.
      {0x110000, false},
      {0xFFFFFFFF, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(isPrintable(c.c), c.want);
  }
}

TEST(IsWhiteSpace, HasExactlyTheTwentyFiveCodePoints) {
  std::vector<char32_t> spaces;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (isWhiteSpace(c)) {
      spaces.push_back(c);
    }
  }
  const std::vector<char32_t> want = {
      0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  EXPECT_EQ(spaces, want);
  // Look-alikes that are not White_Space.
  for (char32_t c : {0x180E, 0x200B, 0x2060, 0xFEFF, 0x001C, 0x0000}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_FALSE(isWhiteSpace(c));
  }
}

TEST(SplitWords, SplitsAtRunsOfWhiteSpace) {
  using W = std::vector<std::string>;
  const struct {
    const char* name;
    std::string in;
    W want;
  } cases[] = {
      {"empty", "", W{}},
      {"only spaces", " \t\r\n ", W{}},
      {"one word", "!jitsi", W{"!jitsi"}},
      {"ends trimmed", "  !jitsi now  ", W{"!jitsi", "now"}},
      {"runs collapse", "a \t\n\r\v\fb", W{"a", "b"}},
      {"crlf", "a\r\nb", W{"a", "b"}},
      {"no-break space", "!jitsi\u00A0now", W{"!jitsi", "now"}},
      {"next line", "a\u0085b", W{"a", "b"}},
      {"ogham space", "a\u1680b", W{"a", "b"}},
      {"en quad..hair space", "a\u2000\u2005\u200Ab", W{"a", "b"}},
      {"line and paragraph separators", "a\u2028b\u2029c", W{"a", "b", "c"}},
      {"narrow no-break", "a\u202Fb", W{"a", "b"}},
      {"medium math space", "a\u205Fb", W{"a", "b"}},
      {"ideographic space", "\u3000a\u3000", W{"a"}},
      {"zero width space joins", "a\u200Bb", W{"a\u200Bb"}},
      {"mongolian vowel separator joins", "a\u180Eb", W{"a\u180Eb"}},
      {"byte order mark joins", "\uFEFFa", W{"\uFEFFa"}},
      {"punctuation kept", "!jitsi, now?", W{"!jitsi,", "now?"}},
      {"invalid byte stays in its word",
       "a\xFF"
       "b c",
       W{"a\xFF"
         "b",
         "c"}},
      {"invalid byte alone is a word", "a \xFF b", W{"a", "\xFF", "b"}},
      {"lone lead byte of NEL is no space",
       "a\xC2"
       "b",
       W{"a\xC2"
         "b"}},
      {"truncated ideographic space is no space", "a\xE3\x80 b",
       W{"a\xE3\x80", "b"}},
      {"case kept", "!JITSI Now", W{"!JITSI", "Now"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitWords(c.in), c.want);
  }
}

TEST(SplitWords, EveryWhiteSpaceCodePointSeparates) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) {
      continue;
    }
    const std::vector<std::string> got = splitWords("x" + encode(c) + "y");
    if (isWhiteSpace(c)) {
      ASSERT_EQ(got, (std::vector<std::string>{"x", "y"}))
          << static_cast<unsigned>(c);
    } else {
      ASSERT_EQ(got.size(), 1u) << static_cast<unsigned>(c);
    }
  }
}

}  // namespace
