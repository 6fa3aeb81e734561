// The reader: syntax, type mismatches with their Value/Offset/Struct/Field,
// integer ranges, base64 positions, string repair, the letter-case rule,
// first-problem-wins and round trips.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/json_decode.h"
#include "lib/json_error.h"
#include "lib/json_render.h"
#include "lib/json_schema.h"
#include "lib/json_value.h"
#include "tests/lib/json_test_records.h"

namespace {

using jsontest::Folding;
using jsontest::Inner;
using jsontest::Line;
using jsontest::Sample;
using lib::json::DecodeError;

// The brackets give exactly depth array levels, so nested(2, "1") is [[1]]. Any object or array
// passed as inside adds its own levels on top, which the depth cases below have to count.
std::string nested(std::size_t depth, std::string_view inside = "") {
  return std::string(depth, '[') + std::string(inside) +
         std::string(depth, ']');
}

// --- Syntax ----------------------------------------------------------------

struct SyntaxCase {
  const char* name;
  // A std::string rather than a char pointer, because some texts hold a NUL byte that would
  // otherwise end them early.
  std::string text;
  // Zero-based position of the byte that breaks the grammar, or the length of the text when the
  // input ends too soon. In {"s":"a"} x the stray x is byte 10; the unclosed {"s":"a" is 8 bytes
  // long and fails at 8.
  std::uint64_t offset;
};

// The literals with the s suffix keep their embedded NUL bytes. Without it the "NUL after the
// value" text would stop at the closing brace and be valid JSON.
std::vector<SyntaxCase> syntaxCases() {
  using namespace std::string_literals;
  // A number ends where its grammar ends: in {"i":01} the zero at byte 5 is complete, so the 1 at
  // byte 6 is the error. The depth cases count every enclosing level. In the unknown-key case the
  // object is level 1 and its prefix takes 6 bytes, so level 10001 is the 10000th bracket, at 6 +
  // 9999 = 10005. In the typed case three levels are open after 10 bytes, so the 9998th further
  // bracket is the one too many, at 10 + 9997 = 10007.
  return {
      {"empty text", "", 0},
      {"only white space", " \t\r\n", 4},
      {"trailing garbage", R"({"s":"a"} x)", 10},
      {"second value", R"({"s":"a"}{})", 9},
      {"extra closing brace", R"({"s":"a"}})", 9},
      {"NUL after the value", "{\"s\":\"a\"}\0"s, 9},
      {"byte order mark", "\xEF\xBB\xBF{}", 0},
      {"unclosed object", R"({"s":"a")", 8},
      {"unclosed string", R"({"s":"abc)", 9},
      {"backslash at the end", R"({"s":"abc\)", 10},
      {"leading zero", R"({"i":01})", 6},
      {"leading zero after minus", R"({"i":-01})", 7},
      {"leading plus", R"({"i":+1})", 5},
      {"bare fraction", R"({"i":.5})", 5},
      {"fraction without digits", R"({"i":1.})", 7},
      {"exponent without digits", R"({"i":1e})", 7},
      {"exponent sign without digits", R"({"i":1e+})", 8},
      {"lone minus", R"({"i":-})", 6},
      {"hex number", R"({"i":0x1})", 6},
      {"NaN", R"({"i":NaN})", 5},
      {"unknown escape", R"({"s":"\x"})", 7},
      {"single-quote escape", R"({"s":"\'"})", 7},
      {"short unicode escape", R"({"s":"\u12"})", 10},
      {"bad hex digit", R"({"s":"\u12g4"})", 10},
      {"bad escape after a surrogate", R"({"s":"\ud800\u"})", 14},
      {"raw tab in a string", "{\"s\":\"a\tb\"}", 7},
      {"raw line feed in a string", "{\"s\":\"a\nb\"}", 7},
      {"raw NUL in a string", "{\"s\":\"a\0b\"}"s, 7},
      {"raw 0x1F in a string", "{\"s\":\"\x1f\"}", 6},
      {"raw control character in a key", "{\"\x01\":1}", 2},
      {"missing colon", R"({"s" "a"})", 5},
      {"trailing comma in object", R"({"s":"a",})", 9},
      {"trailing comma in array", R"({"words":["a",]})", 14},
      {"missing comma in array", R"({"words":["a" "b"]})", 14},
      {"comma first", R"({,})", 1},
      {"single-quoted key", R"({'s':1})", 1},
      {"bare key", R"({s:1})", 1},
      {"truncated true", R"({"b":tru})", 8},
      {"capitalised true", R"({"b":True})", 5},
      {"truncated null at the end", R"({"b":nul)", 8},
      {"array closed by brace", R"({"words":["a"}})", 13},
      {"object closed by bracket", R"({"s":"a"])", 8},
      {"syntax error inside an unknown key", R"({"zz":[[{"a":tru}]]})", 16},
      {"syntax error inside AnyObject", R"({"obj":{"a":[1,]}})", 15},
      {"syntax error inside AnyValue", R"({"any":[1 2]})", 10},
      {"top-level array with a trailing comma", "[1,]", 3},
      {"nesting one level too deep", nested(10001), 10000},
      {"too deep inside an unknown key", "{\"zz\":" + nested(10000) + "}",
       10005},
      {"too deep inside typed lists", "{\"grid\":[[" + nested(9998) + "]]}",
       10007},
  };
}

// Each text goes through both readers, the one that fills a record and the one that builds a tree,
// and both must fail with the same message. A new case in the table therefore pins down the two at
// once.
TEST(JsonSyntax, EveryCaseIsASyntaxErrorAtItsOffset) {
  for (const auto& c : syntaxCases()) {
    SCOPED_TRACE(c.name);
    // A new record for each case, so nothing a failed decode stored can reach the next one.
    Sample out;
    const auto r = lib::json::decode(c.text, out);
    // This has to be an ASSERT because the pointer is dereferenced below. A failure here also ends
    // the test, so later cases are not run.
    ASSERT_NE(lib::json::syntaxError(r), nullptr) << lib::json::failureText(r);
    // The two error accessors exclude each other: a result that holds a syntax error gives null
    // for the decode error.
    EXPECT_EQ(lib::json::decodeError(r), nullptr);
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(lib::json::syntaxError(r)->offset, c.offset)
        << lib::json::failureText(r);
    // The exact number is compared just above; this makes sure that the readable message carries
    // it as well.
    EXPECT_NE(
        lib::json::failureText(r).find("offset " + std::to_string(c.offset)),
        std::string::npos)
        << lib::json::failureText(r);
    // The tree parser applies the same grammar.
    const auto tree = lib::json::parse(c.text);
    // error() may be read only when the result holds no value, so this check must stop the test
    // before the next line.
    ASSERT_FALSE(tree.has_value());
    EXPECT_EQ(tree.error().text, lib::json::failureText(r));
  }
}

// Compares whole messages, so a change of wording in the reader has to be repeated here. Between
// them the cases cover a bad first byte, text after the value, early end, a control byte shown as
// an escape, a broken literal and the depth limit.
TEST(JsonSyntax, MessagesNameTheProblem) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"x", "invalid character 'x' looking for beginning of value at offset 0"},
      {"{}}", "invalid character '}' after top-level value at offset 2"},
      {"{\"a\"", "unexpected end of JSON input at offset 4"},
      {"{\"a\":\"\x01\"}",
       "invalid character '\\x01' in string literal at offset 6"},
      {"{\"a\":tx}", "invalid character 'x' in literal true at offset 6"},
      {nested(10001), "exceeded max depth of 10000 at offset 10000"},
  };
  for (const auto& c : cases) {
    // The nested case is over 20,000 bytes long, so the trace shows just its start.
    SCOPED_TRACE(c.text.substr(0, 20));
    Sample out;
    EXPECT_EQ(lib::json::failureText(lib::json::decode(c.text, out)),
              c.message);
  }
}

TEST(JsonSyntax, ValidTextsAreAccepted) {
  // These sit on the accepted side of the limits. An object around 9999 arrays is exactly 10000
  // levels, the deepest that passes. The number with exponent -999999 and the raw bytes 0xFF and
  // 0xFE are fine under an unknown key, where the grammar is checked but no field has to hold the
  // value.
  const std::string cases[] = {
      " \t\r\n{ \"s\" : \"a\" , \"i\" : -5 , \"words\" : [ \"x\" ] }\n",
      "null",
      " null ",
      // White space at every place, around known and unknown keys alike.
      std::string(
          " {\n \"zz\" :\t[ 1 , { \"a\" : null } ] ,\r\n \"s\"\n:\n\"x\" ,"
          " \"opt\" : { \"id\" : 1 } , \"words\" : [ ] ,"
          " \"numbers\" : { \"US\" : [ \"1\" ] } , \"yy\" : \"\" } "),
      "{}",
      R"({"zz":[1,-0,0.5,1e5,1E-5,-1.25e+10,true,false,null,"",{},[]]})",
      R"({"zz":{"a":{"b":[{"c":"\ud800\u0041\"\\\/\b\f\n\r\t"}]}}})",
      "{\"zz\":\"raw bytes \xff\xfe and DEL \x7f are fine\"}",
      R"({"zz":123456789012345678901234567890.5e-999999})",
      "{\"zz\":" + nested(9999) + "}",
      "{\"grid\":[[]],\"zz\":" + nested(9999, "1") + "}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    // The known keys here all carry values of the right kind, so a failure points to the grammar
    // and not to a mismatch.
    Sample out;
    const auto r = lib::json::decode(text, out);
    EXPECT_TRUE(r.has_value()) << lib::json::failureText(r);
    EXPECT_TRUE(lib::json::parse(text).has_value());
  }
}

// Deep nesting is handled without deep recursion: a thread with a handler's
// small stack skips, parses, writes and destroys 10,000 levels.
TEST(JsonSyntax, DeepNestingFitsASmallStack) {
  jsontest::runOnSmallStack([] {
    // Too deep by one: 10000 arrays plus the innermost object make 10001 levels, so parse must
    // refuse it further down.
    const std::string deep = nested(10000, "{\"a\":1}");
    jsontest::Nothing skipped;
    // The innermost object is level 10,001.
    EXPECT_NE(lib::json::syntaxError(lib::json::decode(
                  "{\"zz\":" + nested(9999, "{}") + "}", skipped)),
              nullptr);
    // One array fewer than in the check before: the outer object, 9998 arrays and the inner object
    // make exactly 10000 levels.
    EXPECT_TRUE(
        lib::json::decode("{\"zz\":" + nested(9998, "{}") + "}", skipped)
            .has_value());
    EXPECT_FALSE(lib::json::parse(deep).has_value());
    // The deepest tree that parse accepts: 9999 arrays and one object, 10000 levels.
    const std::string fits = nested(9999, "{\"a\":1}");
    // The tree is a local of the lambda, so it is also destroyed on the small stack. That puts the
    // destructor under test along with the parser and the writers.
    auto tree = lib::json::parse(fits);
    ASSERT_TRUE(tree.has_value()) << tree.error().text;
    EXPECT_EQ(lib::json::writeCompact(*tree), fits);
    // With an empty prefix and indent, what is added is line feeds plus one space. Each of the
    // 9999 arrays gets a line feed after its opening and before its closing bracket; the object
    // gets the same two and a space after the colon, hence the 3. The 20005 bytes of the compact
    // text become 40006.
    EXPECT_EQ(lib::json::writeIndented(*tree, "", "").size(),
              fits.size() + std::size_t{2} * 9999 + 3);
  });
}

// --- Type mismatches -------------------------------------------------------

struct MismatchCase {
  const char* name;
  std::string text;
  // The JSON kind that was found. When a number meets an integer field it cannot fill, its literal
  // follows, as in "number 1.5"; a number where no number belongs is plain "number".
  std::string value;
  // Counts the bytes read when the mismatch is known. For a text, number or bool that is just past
  // the value; for an object or array it is just past the opening bracket. In {"s":5} the 5 is
  // byte 5, so the offset is 6, and {"s":{"x":1}} gives 6 too.
  std::uint64_t offset;
  // The innermost record that declares the field, so a bad msg.id names ChatMessage and not
  // ChatLine. Empty when the top-level value itself is of the wrong kind.
  std::string structName;
  // The dotted path from the top record, built from declared keys and unescaped map keys. List
  // positions leave no trace: the second element of list reports list.name.
  std::string field;
  // The type expected at the failing spot. A bad element of words reports string, while a bad
  // words value as a whole reports []string.
  std::string type;
};

// A record inside a record: the path grows with each level while the struct name moves to the
// inner record. When msg itself is a number, the outer ChatLine is named and ChatMessage becomes
// the expected type.
TEST(JsonMismatch, ChatLineExamples) {
  const MismatchCase cases[] = {
      {"text for the id", R"({"type":"chat","msg":{"id":"x"}})", "string", 30,
       "ChatMessage", "msg.id", "uint64"},
      {"list for the id", R"({"type":"chat","msg":{"id":[1]}})", "array", 28,
       "ChatMessage", "msg.id", "uint64"},
      {"fraction for the id", R"({"type":"chat","msg":{"id":1.5}})",
       "number 1.5", 30, "ChatMessage", "msg.id", "uint64"},
      {"number for the message", R"({"type":"chat","msg":5})", "number", 22,
       "ChatLine", "msg", "ChatMessage"},
      {"negative id", R"({"type":"chat","msg":{"id":-3}})", "number -3", 29,
       "ChatMessage", "msg.id", "uint64"},
      {"object for the type", R"({"type":{"a":1},"msg":null})", "object", 9,
       "ChatLine", "type", "string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Line out;
    const auto r = lib::json::decode(c.text, out);
    ASSERT_NE(lib::json::decodeError(r), nullptr) << lib::json::failureText(r);
    EXPECT_EQ(lib::json::syntaxError(r), nullptr);
    // The reference points into r, so r has to outlive every use of e.
    const DecodeError& e = *lib::json::decodeError(r);
    EXPECT_EQ(e.kind, DecodeError::Kind::TypeMismatch);
    EXPECT_EQ(e.value, c.value);
    EXPECT_EQ(e.offset, c.offset);
    EXPECT_EQ(e.structName, c.structName);
    EXPECT_EQ(e.field, c.field);
    EXPECT_EQ(e.type, c.type);
  }
}

TEST(JsonMismatch, EveryKindReportsValueOffsetStructAndField) {
  const MismatchCase cases[] = {
      {"number for a string", R"({"s":5})", "number", 6, "Sample", "s",
       "string"},
      {"bool for a string", R"({"s":true})", "bool", 9, "Sample", "s",
       "string"},
      {"object for a string", R"({"s":{"x":1}})", "object", 6, "Sample", "s",
       "string"},
      {"text for a bool", R"({"b":"true"})", "string", 11, "Sample", "b",
       "bool"},
      {"number for a bool", R"({"b":0})", "number", 6, "Sample", "b", "bool"},
      {"text for an integer", R"({"i":"1"})", "string", 8, "Sample", "i",
       "int64"},
      {"exponent for an integer", R"({"i":1e3})", "number 1e3", 8, "Sample",
       "i", "int64"},
      {"fraction zero for an integer", R"({"i":1.0})", "number 1.0", 8,
       "Sample", "i", "int64"},
      {"number for bytes", R"({"bytes":12})", "number", 11, "Sample", "bytes",
       "[]byte"},
      {"list for AnyObject", R"({"obj":[]})", "array", 8, "Sample", "obj",
       "object"},
      {"text for AnyObject", R"({"obj":"x"})", "string", 10, "Sample", "obj",
       "object"},
      {"bool for AnyObject", R"({"obj":false})", "bool", 12, "Sample", "obj",
       "object"},
      {"list for an optional record", R"({"opt":[]})", "array", 8, "Sample",
       "opt", "Inner"},
      {"inside an optional record", R"({"opt":{"id":"1"}})", "string", 16,
       "Inner", "opt.id", "uint64"},
      {"inside a list of records", R"({"list":[{"id":1},{"name":2}]})",
       "number", 27, "Inner", "list.name", "string"},
      {"object for a list", R"({"list":{}})", "object", 9, "Sample", "list",
       "[]Inner"},
      {"text for a list", R"({"words":"a"})", "string", 12, "Sample", "words",
       "[]string"},
      {"inside a list of texts", R"({"words":["a",1]})", "number", 15, "Sample",
       "words", "string"},
      {"inside a map of lists", R"({"numbers":{"US":[5]}})", "number", 19,
       "Sample", "numbers.US", "string"},
      {"text for a map entry", R"({"numbers":{"US":"x"}})", "string", 20,
       "Sample", "numbers.US", "[]string"},
      {"escaped map key in the path", R"({"numbers":{"U\u0053":[5]}})",
       "number", 24, "Sample", "numbers.US", "string"},
      {"list for a map", R"({"numbers":[]})", "array", 12, "Sample", "numbers",
       "map[string][]string"},
      {"inside a nested record", R"({"inner":{"name":{"a":1}}})", "object", 18,
       "Inner", "inner.name", "string"},
      {"text for an optional integer", R"({"maybe":"7"})", "string", 12,
       "Sample", "maybe", "uint64"},
      {"inside a list of lists", R"({"grid":[[1],[2,"x"]]})", "string", 19,
       "Sample", "grid", "int64"},
      {"folded key reports the declared key", R"({"S":5})", "number", 6,
       "Sample", "s", "string"},
      {"top-level list", "[1]", "array", 1, "", "", "Sample"},
      {"top-level text", R"("x")", "string", 3, "", "", "Sample"},
      {"top-level number", " 5 ", "number", 2, "", "", "Sample"},
      {"top-level bool", "true", "bool", 4, "", "", "Sample"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sample out;
    const auto r = lib::json::decode(c.text, out);
    ASSERT_NE(lib::json::decodeError(r), nullptr) << lib::json::failureText(r);
    const DecodeError& e = *lib::json::decodeError(r);
    // The kind is checked as well because a DecodeError can also stand for bad base64, which uses
    // the position field instead.
    EXPECT_EQ(e.kind, DecodeError::Kind::TypeMismatch);
    EXPECT_EQ(e.value, c.value);
    EXPECT_EQ(e.offset, c.offset);
    EXPECT_EQ(e.structName, c.structName);
    EXPECT_EQ(e.field, c.field);
    EXPECT_EQ(e.type, c.type);
  }
}

// Fixes the three shapes of message: a mismatch at a field, a mismatch at the top, where "value"
// takes the place of struct and field, and bad base64, which gives a byte position and no field. A
// success has the empty text.
TEST(JsonMismatch, TextsForTheLog) {
  Line line;
  EXPECT_EQ(
      lib::json::failureText(
          lib::json::decode(R"({"type":"chat","msg":{"id":"x"}})", line)),
      "json: cannot unmarshal string into ChatMessage field msg.id of type "
      "uint64");
  Sample sample;
  EXPECT_EQ(lib::json::failureText(lib::json::decode("[]", sample)),
            "json: cannot unmarshal array into value of type Sample");
  EXPECT_EQ(lib::json::failureText(
                lib::json::decode(R"({"bytes":"QUJDRA"})", sample)),
            "illegal base64 data at input byte 4");
  EXPECT_EQ(lib::json::failureText(lib::json::decode("{}", sample)), "");
}

// --- Integer ranges --------------------------------------------------------

TEST(JsonIntegers, RangeEdgesForSignedAndUnsigned) {
  struct Case {
    // Chooses the field to write. The other integer field must stay 0, which is why each row gives
    // both expected values.
    const char* key;  // "i" for int64, "u" for uint64
    const char* number;
    bool fits;
    std::int64_t i;
    std::uint64_t u;
  };
  // The edges are the last value that fits and the first that does not. For the unsigned field
  // even -0 is refused, because of its sign, while the signed field reads it as 0.
  // 9007199254740993 is 2^53 + 1; a reader that went through a double would return
  // 9007199254740992.
  const Case cases[] = {
      {"i", "0", true, 0, 0},
      {"i", "-0", true, 0, 0},
      {"i", "9223372036854775807", true, INT64_MAX, 0},
      {"i", "-9223372036854775808", true, INT64_MIN, 0},
      {"i", "9223372036854775808", false, 0, 0},
      {"i", "-9223372036854775809", false, 0, 0},
      {"i", "100000000000000000000000", false, 0, 0},
      {"i", "-1.5", false, 0, 0},
      {"i", "5E0", false, 0, 0},
      {"u", "0", true, 0, 0},
      {"u", "18446744073709551615", true, 0, UINT64_MAX},
      {"u", "9007199254740993", true, 0, 9007199254740993ULL},  // past 2^53
      {"u", "18446744073709551616", false, 0, 0},
      {"u", "-1", false, 0, 0},
      {"u", "-0", false, 0, 0},
      {"u", "1e2", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.number);
    // The number is pasted in as written, so the reader sees exactly the spelling in the table.
    const std::string text =
        std::string("{\"") + c.key + "\":" + c.number + "}";
    Sample out;
    const auto r = lib::json::decode(text, out);
    if (c.fits) {
      ASSERT_TRUE(r.has_value()) << lib::json::failureText(r);
      EXPECT_EQ(out.i, c.i);
      EXPECT_EQ(out.u, c.u);
    } else {
      ASSERT_NE(lib::json::decodeError(r), nullptr)
          << lib::json::failureText(r);
      EXPECT_EQ(lib::json::decodeError(r)->value,
                std::string("number ") + c.number);
      // The number ends right before the closing brace, so the offset just past it is the text
      // length minus one. For {"u":-1}, 8 bytes long, that is 7.
      EXPECT_EQ(lib::json::decodeError(r)->offset, text.size() - 1);
      EXPECT_EQ(lib::json::decodeError(r)->type,
                c.key[0] == 'i' ? "int64" : "uint64");
    }
  }
}

// --- Base64 ----------------------------------------------------------------

TEST(JsonBase64, ErrorPositionsAndDecodedBytes) {
  struct Case {
    std::string text;       // the JSON string's content
    // Index in the unescaped base64 text, unlike the error's offset, which counts bytes of the
    // JSON text.
    std::int64_t position;  // -1 when it decodes
    std::string bytes;
  };
  // A group cut short without padding is reported at its start: QUJDRA fails at 4, where RA
  // begins. QQ= lacks its second pad and fails at the end, 3. A pad followed by a letter, as in
  // QU=D, fails at the pad, 2, and text after finished padding fails where it starts. QR== decodes
  // to A like QQ==, because the bits left over in the second letter are ignored.
  const Case cases[] = {
      {"QQ", 0, ""},
      {"QQ=", 3, ""},
      {"QU=D", 2, ""},
      {"Q===", 1, ""},
      {"QUJDRA", 4, ""},
      {"QUJD=", 4, ""},
      {"QQ==QQ==", 4, ""},
      {"QUJ!", 3, ""},
      {"QQ==", -1, "A"},
      {"QR==", -1, "A"},
      {"", -1, ""},
      {"QUJD", -1, "ABC"},
      {"QUI=", -1, "AB"},
      {"QUJDREVG", -1, "ABCDEF"},
      {"+/+/", -1, "\xfb\xff\xbf"},
      {"=", 0, ""},
      {"QUJDR", 4, ""},
      {"QUI=QQ==", 4, ""},
      {"QQ==x", 4, ""},
      {"QQ=x", 2, ""},
      {"QUJD QQ==", 4, ""},
      {"QUJD\\nQQ==", 4, ""},  // an escaped line feed is a bad character
      {"QUJD\\r\\n", 4, ""},
      {"\\u0051Q==", -1, "A"},  // positions count the unescaped text
      {"QUJ\\u00e9", 3, ""},
      {"-_-_", 0, ""},  // the URL alphabet is not standard
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The key after the bytes shows that reading goes on at the right place once the base64 text
    // is done.
    const std::string text = "{\"bytes\":\"" + c.text + "\",\"s\":\"after\"}";
    Sample out;
    const auto r = lib::json::decode(text, out);
    // The negative position marks the rows that decode, so it must be tested before the cast to
    // unsigned further down.
    if (c.position < 0) {
      ASSERT_TRUE(r.has_value()) << lib::json::failureText(r);
      EXPECT_EQ(out.bytes.data, c.bytes);
      EXPECT_EQ(out.s, "after");
    } else {
      ASSERT_NE(lib::json::decodeError(r), nullptr)
          << lib::json::failureText(r);
      const DecodeError& e = *lib::json::decodeError(r);
      EXPECT_EQ(e.kind, DecodeError::Kind::BadBase64);
      EXPECT_EQ(e.position, static_cast<std::uint64_t>(c.position));
      EXPECT_EQ(e.field, "bytes");
      EXPECT_EQ(e.structName, "Sample");
      EXPECT_EQ(e.offset, 11 + c.text.size());
    }
  }
}

TEST(JsonBase64, EveryByteValueSurvives) {
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all.push_back(static_cast<char>(i));
  }
  for (std::size_t len = 0; len <= 5; ++len) {
    SCOPED_TRACE(len);
    // The lengths run from 251 to 256, so every remainder modulo 3 occurs and with it the endings
    // with no, one and two pads. The last round holds all 256 byte values.
    const std::string data = all.substr(0, 251 + len);
    Sample out;
    ASSERT_TRUE(
        lib::json::decode("{\"bytes\":\"" + jsontest::base64(data) + "\"}", out)
            .has_value());
    EXPECT_EQ(out.bytes.data, data);
  }
}

// --- Strings ---------------------------------------------------------------

TEST(JsonStrings, EscapesSurrogatesAndInvalidUtf8) {
  struct Case {
    const char* name;
    // Bytes as they stand in the JSON text, so escapes are doubled or in raw literals while
    // invalid UTF-8 is put in directly.
    std::string json;  // between the quotes
    std::string decoded;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"plain", "hello", "hello"},
      {"simple escapes", R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {"unicode escapes", R"(\u0041\u00e9\u20AC)", "A\xc3\xa9\xe2\x82\xac"},
      {"escaped NUL", R"(a\u0000b)", "a\0b"s},
      {"surrogate pair", R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {"lone high surrogate", R"(\ud800)", "\xef\xbf\xbd"},
      {"lone low surrogate", R"(\udc00)", "\xef\xbf\xbd"},
      {"high surrogate then letter", R"(\ud800\u0041)",
       "\xef\xbf\xbd"
       "A"},
      {"high surrogate then text", R"(\ud800x)",
       "\xef\xbf\xbd"
       "x"},
      {"two high surrogates then a low one", R"(\ud800\ud800\udc00)",
       "\xef\xbf\xbd\xf0\x90\x80\x80"},
      {"low then high", R"(\udc00\ud800)", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"valid UTF-8 unchanged", "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a stray byte",
       "a\xff"
       "b",
       "a\xef\xbf\xbd"
       "b"},
      {"cut sequence: one per byte",
       "\xe2\x82"
       "A",
       "\xef\xbf\xbd\xef\xbf\xbd"
       "A"},
      {"encoded surrogate", "\xed\xa0\x80",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong slash", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong three bytes", "\xe0\x80\xaf",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut at the end of the string", "ab\xf0\x9f\x98",
       "ab\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"replacement character itself", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"DEL", "\x7f", "\x7f"},
      {"escape after invalid byte", "\xff\\n", "\xef\xbf\xbd\n"},
      {"long plain text", std::string(100, 'x') + "\\n" + std::string(100, 'y'),
       std::string(100, 'x') + "\n" + std::string(100, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same text goes into a plain field and into a list element, so both ways of storing a
    // string must repair it alike.
    const std::string text =
        "{\"s\":\"" + c.json + "\",\"words\":[\"" + c.json + "\"]}";
    Sample out;
    // Filled with text longer than most results, so that appending to old content or leaving its
    // tail behind would show.
    out.s = "previous content that must go away entirely";
    const auto r = lib::json::decode(text, out);
    ASSERT_TRUE(r.has_value()) << lib::json::failureText(r);
    EXPECT_EQ(out.s, c.decoded);
    // An ASSERT, because words[0] is read next and must exist.
    ASSERT_EQ(out.words.size(), 1u);
    EXPECT_EQ(out.words[0], c.decoded);
    // Keys are repaired the same way.
    auto tree = lib::json::parse("{\"" + c.json + "\":\"" + c.json + "\"}");
    ASSERT_TRUE(tree.has_value());
    // The repaired key must still be a single member before its name and value are looked at.
    ASSERT_EQ(tree->members().size(), 1u);
    EXPECT_EQ(tree->members()[0].first, c.decoded);
    EXPECT_EQ(tree->members()[0].second.str(), c.decoded);
  }
}

// --- Keys ------------------------------------------------------------------

TEST(JsonKeys, LetterCaseRule) {
  struct Case {
    const char* name;
    std::string text;
    // The values stand in declaration order. The rows show that the first is filled by id, the
    // second by kind, the fourth by key and the fifth by KEY.
    Folding want;
  };
  const Case cases[] = {
      {"exact", R"({"id":1})", Folding{1, "", "", "", ""}},
      {"upper", R"({"ID":2})", Folding{2, "", "", "", ""}},
      {"mixed", R"({"Id":3})", Folding{3, "", "", "", ""}},
      {"mixed the other way", R"({"iD":4})", Folding{4, "", "", "", ""}},
      {"escaped key", R"({"i\u0064":5})", Folding{5, "", "", "", ""}},
      {"Kelvin sign for k", R"({"\u212Aind":"a"})",
       Folding{0, "a", "", "", ""}},
      {"Kelvin sign, raw", "{\"\xe2\x84\xaaIND\":\"b\"}",
       Folding{0, "b", "", "", ""}},
      {"long s for s", R"({"\u017Fent":"c"})", Folding{0, "", "c", "", ""}},
      {"long s, raw",
       "{\"\xc5\xbf"
       "ENT\":\"d\"}",
       Folding{0, "", "d", "", ""}},
      {"exact match wins over folding", R"({"KEY":"u","key":"l"})",
       Folding{0, "", "", "l", "u"}},
      {"folding picks the first field", R"({"Key":"f"})",
       Folding{0, "", "", "f", ""}},
      {"the later key wins", R"({"kind":"x","KIND":"y"})",
       Folding{0, "y", "", "", ""}},
      {"dotted capital I does not fold",
       "{\"\xc4\xb0"
       "d\":9}",
       {}},
      {"Kelvin sign is not s", R"({"\u212Aent":"z"})", Folding{}},
      {"longer key", R"({"idd":6})", Folding{}},
      {"shorter key", R"({"i":7})", Folding{}},
      {"replacement character does not fold", "{\"\xffid\":8}", Folding{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folding out;
    const auto r = lib::json::decode(c.text, out);
    ASSERT_TRUE(r.has_value()) << lib::json::failureText(r);
    // The whole record is compared, so a value that lands in the wrong field fails too.
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonKeys, UnknownKeysAreSkippedAndOrderDoesNotMatter) {
  Sample out;
  // The skipped values are nested and hold a lone surrogate and an exponent, none of which may
  // count as a problem. In inner the known keys come in the order name, id with an unknown one
  // between them.
  const auto r = lib::json::decode(
      R"({"zz":{"a":[1,2,{"b":null}],"c":"\ud800"},"inner":{"name":"n","x":[{}],"id":4},)"
      R"("s":"x","unknown":-1.5e3,"u":7,"i":-7})",
      out);
  ASSERT_TRUE(r.has_value()) << lib::json::failureText(r);
  EXPECT_EQ(out.s, "x");
  EXPECT_EQ(out.u, 7u);
  EXPECT_EQ(out.i, -7);
  EXPECT_EQ(out.inner, (Inner{4, "n"}));
}

// --- Null, absence and presence -------------------------------------------

TEST(JsonPresence, NullAndAbsenceLeaveTheEmptyValue) {
  // A null is accepted for each kind of field and for the record as a whole, and is not a
  // mismatch.
  const std::string texts[] = {
      "{}",
      "null",
      R"({"s":null,"b":null,"i":null,"u":null,"bytes":null,"obj":null,"any":null,"opt":null,)"
      R"("list":null,"words":null,"numbers":null,"inner":null,"maybe":null,"maybeBytes":null,)"
      R"("grid":null})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    Sample out;
    ASSERT_TRUE(lib::json::decode(text, out).has_value());
    // Equality with a default record covers all fields at once, including the optionals, which
    // must stay without a value.
    EXPECT_EQ(out, Sample{});
  }
}

TEST(JsonPresence, OptionalsRememberPresence) {
  struct Case {
    std::string text;
    bool opt;
    bool maybe;
  };
  // Presence is about the key having a value, not about the value: {} makes an optional record
  // present and 0 makes an optional number present. A later null takes an earlier value away
  // again.
  const Case cases[] = {
      {"{}", false, false},
      {R"({"opt":null,"maybe":null})", false, false},
      {R"({"opt":{},"maybe":0})", true, true},
      {R"({"opt":{"id":1},"opt":null})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Sample out;
    ASSERT_TRUE(lib::json::decode(c.text, out).has_value());
    EXPECT_EQ(out.opt.has_value(), c.opt);
    EXPECT_EQ(out.maybe.has_value(), c.maybe);
  }
}

// The contents of such an object are held to the grammar alone, so an id with text in it is no
// mismatch here.
TEST(JsonPresence, AnyObjectAcceptsAnyObjectUnchecked) {
  Sample out;
  const auto r = lib::json::decode(
      R"({"obj":{"a":[1,"x",{"b":true}],"id":"not a number"},"any":[{"c":1},2,"3"]})",
      out);
  EXPECT_TRUE(r.has_value()) << lib::json::failureText(r);
  // The same record is reused, so each round also replaces the value left by the one before.
  for (const char* any : {"1", "\"x\"", "true", "[]", "{}", "null"}) {
    SCOPED_TRACE(any);
    EXPECT_TRUE(lib::json::decode(std::string("{\"any\":") + any + "}", out)
                    .has_value());
  }
}

// What replacing means depends on the type. A list is replaced as a whole, whereas a second object
// for a map is merged in key by key.
TEST(JsonPresence, LaterDuplicatesReplaceEarlierValues) {
  Sample out;
  ASSERT_TRUE(
      lib::json::decode(
          R"({"s":"a","s":"b","words":["x","y"],"words":["z"],)"
          R"("numbers":{"US":["1"]},"numbers":{"UK":["2"],"UK":["3"]}})",
          out)
          .has_value());
  EXPECT_EQ(out.s, "b");
  // The second list starts from empty; appending would have given x, y, z.
  EXPECT_EQ(out.words, std::vector<std::string>{"z"});
  // US comes from the first object and survives the second. UK appears twice in the second, and
  // its last value, 3, stands.
  EXPECT_EQ(out.numbers, (std::map<std::string, std::vector<std::string>>{
                             {"US", {"1"}}, {"UK", {"3"}}}));
}

TEST(JsonLenient, WrongKindsCountAsAbsent) {
  using jsontest::Lenient;
  using jsontest::LenientInner;
  const struct {
    const char* name;
    std::string text;
    // Fields the text could not fill are expected at their default value.
    Lenient want;
  } cases[] = {
      {"every kind right",
       R"({"on":true,"s":"a","i":-1,"u":2,"inner":{"name":"n"}})",
       Lenient{true, "a", -1, 2, LenientInner{"n"}}},
      {"every kind wrong",
       R"({"on":"true","s":1,"i":"1","u":[2],"inner":{"name":{}}})", Lenient{}},
      {"numbers that do not fit",
       R"({"i":1.5,"u":-1,"s":"kept","i":9223372036854775808,"u":1e2})",
       Lenient{false, "kept", 0, 0, {}}},
      {"a record of the wrong kind", R"({"inner":"n","s":"a"})",
       Lenient{false, "a", 0, 0, {}}},
      {"a later key of the wrong kind keeps the earlier value",
       R"({"s":"a","S":5,"on":true,"ON":"no","inner":{"name":"x"},"inner":7})",
       Lenient{true, "a", 0, 0, LenientInner{"x"}}},
      {"a later key of the right kind wins",
       R"({"s":"a","S":"b","inner":{"name":"x","NAME":"y"}})",
       Lenient{false, "b", 0, 0, LenientInner{"y"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lenient out;
    const auto r = lib::json::decode(c.text, out);
    // Wrong kinds must not show up as an error at all, so success is checked before the fields.
    ASSERT_TRUE(r.has_value()) << lib::json::failureText(r);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonLenient, SyntaxErrorsStillFailAndStrictRecordsStayStrict) {
  jsontest::Lenient lenient;
  // The number for s is tolerated; the cut literal after it is not, because leniency covers kinds
  // and never the grammar.
  const auto syntax = lib::json::decode(R"({"s":1,"on":tru})", lenient);
  EXPECT_NE(lib::json::syntaxError(syntax), nullptr)
      << lib::json::failureText(syntax);
  // Its own kind is its holder's business; at the top, that is strict.
  const auto top = lib::json::decode(R"(["x"])", lenient);
  ASSERT_NE(lib::json::decodeError(top), nullptr)
      << lib::json::failureText(top);
  EXPECT_EQ(lib::json::decodeError(top)->value, "array");

  // The strict record around it reports its own mismatches, and that of the
  // lenient record's kind, but none inside the lenient record.
  const struct {
    const char* name;
    std::string text;
    // Whether decoding succeeds. When it is true the field is left empty and not looked at.
    bool ok;
    std::string field;
  } cases[] = {
      {"mismatch inside the lenient record", R"({"lenient":{"s":1},"s":"a"})",
       true, ""},
      {"mismatch after it", R"({"lenient":{"s":1},"s":2})", false, "s"},
      {"the lenient record of the wrong kind", R"({"lenient":[],"s":"a"})",
       false, "lenient"},
  };
  // The wrong kind inside the lenient record must neither be reported nor hide the real mismatch
  // on s that follows it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    jsontest::HoldsLenient out;
    const auto r = lib::json::decode(c.text, out);
    EXPECT_EQ(r.has_value(), c.ok) << lib::json::failureText(r);
    if (!c.ok) {
      ASSERT_NE(lib::json::decodeError(r), nullptr)
          << lib::json::failureText(r);
      // A list in place of the lenient record is blamed on the record that holds it, with the
      // holder's key as the path.
      EXPECT_EQ(lib::json::decodeError(r)->structName, "HoldsLenient");
      EXPECT_EQ(lib::json::decodeError(r)->field, c.field);
    }
  }
}

// --- First problem wins ----------------------------------------------------

TEST(JsonOrder, TheFirstProblemInTextOrderIsReported) {
  struct Case {
    const char* name;
    std::string text;
    // When set, the field is empty, since a syntax error carries no path.
    bool syntax;        // a syntax error is expected
    std::string field;  // of the expected DecodeError
  };
  // Two rules meet here. Among mismatches, bad base64 included, the earliest in the text wins,
  // whatever the order of declaration. A syntax error beats them all even when it comes later, so
  // the reader cannot stop at the first mismatch. In the depth case the outer object and 10000
  // arrays make 10001 levels.
  const Case cases[] = {
      {"first of two mismatches", R"({"s":1,"b":"x"})", false, "s"},
      {"first of two mismatches, reversed", R"({"b":"x","s":1})", false, "b"},
      {"base64 before a mismatch", R"({"bytes":"Q","s":1})", false, "bytes"},
      {"mismatch before base64", R"({"s":1,"bytes":"Q"})", false, "s"},
      {"nested mismatch before a later one", R"({"list":[{"id":"x"}],"s":5})",
       false, "list.id"},
      {"mismatch then a syntax error", R"({"s":1,"x":tru})", true, ""},
      {"mismatch then trailing garbage", R"({"s":1} x)", true, ""},
      {"mismatch then nesting too deep",
       "{\"s\":1,\"zz\":" + nested(10000) + "}", true, ""},
      {"mismatching object with a syntax error inside", R"({"s":{"a":}})", true,
       ""},
      {"top-level mismatch then a syntax error", "[1,2", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sample out;
    const auto r = lib::json::decode(c.text, out);
    if (c.syntax) {
      EXPECT_NE(lib::json::syntaxError(r), nullptr)
          << lib::json::failureText(r);
      // The mismatch that was seen earlier must be gone from the result, not reported next to the
      // syntax error.
      EXPECT_EQ(lib::json::decodeError(r), nullptr);
    } else {
      ASSERT_NE(lib::json::decodeError(r), nullptr)
          << lib::json::failureText(r);
      EXPECT_EQ(lib::json::decodeError(r)->field, c.field);
    }
  }
}

TEST(JsonOrder, DecodingGoesOnAfterAMismatch) {
  // The rest of the text is still read (and checked); the result says the
  // record does not fit.
  Sample out;
  // The good values after the bad one must not clear or replace the recorded problem.
  const auto r = lib::json::decode(R"({"s":1,"i":5,"words":["a"]})", out);
  ASSERT_NE(lib::json::decodeError(r), nullptr);
  EXPECT_EQ(lib::json::decodeError(r)->field, "s");
}

// --- Round trip ------------------------------------------------------------

Sample richSample() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    // All 256 byte values in falling order, so the data is neither text nor valid UTF-8 and has to
    // travel as base64.
    bytes.push_back(static_cast<char>(255 - i));
  }
  Sample s;
  // Mixes characters that need an escape in JSON with ones that writers may treat specially, such
  // as the angle brackets, the ampersand, the separators U+2028 and U+2029 and DEL.
  s.s =
      "quote \" backslash \\ slash / controls \x01\x1f\n\r\t <tag> & "
      "\xe2\x80\xa8\xe2\x80\xa9 "
      "\x7f caf\xc3\xa9 \xf0\x9f\x98\x80";
  s.b = true;
  // Both integers stand at the end of their range, where a detour through a double would change
  // them.
  s.i = INT64_MIN;
  s.u = UINT64_MAX;
  s.bytes.data = bytes;
  s.opt = Inner{9007199254740993ULL, "opt"};
  s.list = {Inner{1, "a"}, Inner{}, Inner{3, "\u00e9"}};
  // The last word is one NUL byte. It is built with a count because the literal "\0" taken as a C
  // string would be empty.
  s.words = {"", "x", std::string(1, '\0')};
  // One key maps to an empty list, which must come back as a present key and not be dropped.
  s.numbers = {{"UK", {"+44 20"}}, {"US", {"+1 512", "+1 617"}}, {"empty", {}}};
  s.inner = Inner{INT64_MAX, "inner"};
  // Zero but present, so it checks that the optional is not confused with an absent one.
  s.maybe = 0;
  s.maybeBytes = lib::json::Bytes{"x"};
  s.grid = {{1, -2}, {}, {INT64_MAX}};
  return s;
}

// Goes from record to text and back twice. The second text must equal the first byte for byte, so
// reading and writing neither lose nor reformat anything, even for values that compare equal.
TEST(JsonRoundTrip, DecodeWriteDecodeKeepsEveryValue) {
  const Sample want = richSample();
  const std::string first = jsontest::toJson(want);
  Sample once;
  const auto r1 = lib::json::decode(first, once);
  ASSERT_TRUE(r1.has_value()) << lib::json::failureText(r1);
  EXPECT_EQ(once, want);
  const std::string second = jsontest::toJson(once);
  EXPECT_EQ(second, first);
  Sample twice;
  ASSERT_TRUE(lib::json::decode(second, twice).has_value());
  EXPECT_EQ(twice, want);
  // The tree keeps it too.
  auto tree = lib::json::parse(first);
  ASSERT_TRUE(tree.has_value());
  // For this to hold the tree has to keep the order of the members and every digit of the large
  // integers.
  EXPECT_EQ(lib::json::writeCompact(*tree), first);
}

// The same members in reverse order, indented, or with escaped keys decode
// to the same record: the quick path for keys in declared order, the search
// for others and the white space between tokens all agree.
TEST(JsonRoundTrip, KeyOrderAndLayoutDoNotMatter) {
  const Sample want = richSample();
  auto tree = lib::json::parse(jsontest::toJson(want));
  ASSERT_TRUE(tree.has_value());
  lib::json::Value reversed = lib::json::Value::object();
  lib::json::Value escaped = lib::json::Value::object();
  const auto& members = tree->members();
  // Walks the members backwards and adds them in that order. Just the top level is reversed; the
  // nested values go in unchanged.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    reversed.set(it->first, it->second);
  }
  // Built by hand because the point is to have every letter of every top-level key escaped.
  std::string escapedText = "{";
  for (const auto& [key, value] : members) {
    // The text starts as a single brace, so a length above 1 means that a member is already there
    // and needs a comma after it.
    if (escapedText.size() > 1) {
      escapedText += ",";
    }
    escapedText += "\"";
    for (const char c : key) {
      char hex[8];
      (void)std::snprintf(hex, sizeof hex, "\\u%04x",
                          static_cast<unsigned char>(c));
      escapedText += hex;
    }
    escapedText += "\":" + lib::json::writeCompact(value);
  }
  escapedText += "}";
  const std::string texts[] = {
      lib::json::writeCompact(reversed),
      lib::json::writeIndented(*tree, "", "  "),
      lib::json::writeIndented(reversed, "\r", "\t"),
      escapedText,
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    Sample out;
    const auto r = lib::json::decode(text, out);
    ASSERT_TRUE(r.has_value()) << lib::json::failureText(r);
    EXPECT_EQ(out, want);
  }
}

TEST(JsonRoundTrip, InvalidBytesAreRepairedOnceAndThenStable) {
  Sample in;
  // One stray byte and one encoded surrogate of three bytes. The literal is split because b is a
  // hex digit and would be taken into the \xff escape.
  in.s =
      "a\xff"
      "b\xed\xa0\x80";
  const std::string text = jsontest::toJson(in);
  Sample out;
  ASSERT_TRUE(lib::json::decode(text, out).has_value());
  // One replacement for the stray byte and three for the surrogate, one per byte, the same count
  // that decoding the raw bytes gives.
  EXPECT_EQ(out.s,
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  // Written again, the repaired text decodes to itself.
  const std::string again = jsontest::toJson(out);
  Sample twice;
  ASSERT_TRUE(lib::json::decode(again, twice).has_value());
  EXPECT_EQ(twice, out);
  // The text is compared as well as the record, so repair happens once and later rounds change
  // nothing.
  EXPECT_EQ(jsontest::toJson(twice), again);
}

TEST(JsonRoundTrip, ThreadsDecodeIndependently) {
  const std::string text = jsontest::toJson(richSample());
  std::vector<std::thread> threads;
  threads.reserve(8);
  // Atomic because eight threads count up at the same time; a plain int would be a data race.
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    // The threads share the text, which nobody writes, and the counter. Capturing by reference is
    // sound because both outlive the joins below.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Each pass has its own record, so the one thing that could be shared between decodes is
        // state inside the library.
        Sample out;
        // Results are counted here and judged once on the main thread, which keeps test assertions
        // out of the workers.
        if (lib::json::decode(text, out).has_value() && out == richSample()) {
          ++good;
        }
      }
    });
  }
  for (auto& t : threads) {
    // All threads must be joined before the count is read. Destroying a thread that is still
    // joinable would end the program.
    t.join();
  }
  // Each of the 1600 decodes has to succeed and give the full record, so a single corrupted result
  // lowers the count.
  EXPECT_EQ(good.load(), 8 * 200);
}

}  // namespace
