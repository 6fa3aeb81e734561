#pragma once

// The few Unicode properties the bot needs: the simple lower-case mapping
// (UnicodeData.txt field 13, generated into lib/unicode_lower.inc), whether a
// character prints (field 2, generated into lib/unicode_print.inc) and
// White_Space, plus splitting a UTF-8 text into words. UTF-8 is read with
// decode-rune semantics (lib/utf8.h): a byte that does not begin a valid
// sequence is a character of its own that no property matches. All functions
// are pure and thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace lib::unicode {

// The simple lower-case mapping of c; c itself when it has none (and for
// anything that is not a code point).
char32_t simpleLower(char32_t c);

// True when c is a letter, mark, number, punctuation or symbol (general
// categories L, M, N, P and S) or the ASCII space. False for everything else:
// controls, format characters, the other separators, private use, surrogates,
// unassigned code points (noncharacters among them) and anything above
// U+10FFFF.
bool isPrintable(char32_t c);

// True for the 25 code points with the White_Space property.
bool isWhiteSpace(char32_t c);

// s with every character replaced by its simple lower-case mapping. Bytes
// that are not valid UTF-8 are copied unchanged.
std::string lower(std::string_view s);

// The words of s: the non-empty pieces between runs of White_Space, in order,
// each exactly as written. An invalid byte is not white space and stays part
// of its word.
std::vector<std::string> splitWords(std::string_view s);

}  // namespace lib::unicode
