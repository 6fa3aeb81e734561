// The compact writer's escaping and layout, the Value tree, and the indented
// renderer used for the log.

#include "lib/json_writer.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "lib/json_render.h"
#include "lib/json_value.h"

namespace {

using lib::json::Value;

// Starts from an empty string, so the result is the quoted form and nothing else.
std::string asQuoted(std::string_view s) {
  std::string out;
  lib::json::appendQuoted(out, s);
  return out;
}

// Each row is quoted, compared, then parsed again, so the table checks the escaping and that the
// parser undoes it.
TEST(JsonWriterEscaping, EachCharacterClass) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "hello world", R"("hello world")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"line feed, carriage return, tab", "\n\r\t", R"("\n\r\t")"},
      {"other controls in lowercase hex", "\x01\x08\x0b\x0c\x1f",
       R"("\u0001\u0008\u000b\u000c\u001f")"},
      {"NUL", "a\0b"s, R"("a\u0000b")"},
      {"HTML characters", "<a href=\"x\">&amp;</a>",
       R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       R"("a\u2028b\u2029c")"},
      {"DEL unchanged", "\x7f", "\"\x7f\""},
      {"slash and percent unchanged", "/%", R"("/%")"},
      {"valid UTF-8 unchanged",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa7",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe2\x80\xa7\""},
      {"a stray byte",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"one replacement per bad byte",
       "\xe2\x82"
       "A",
       R"("\ufffd\ufffdA")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"cut at the end", "x\xf0\x9f\x98", R"("x\ufffd\ufffd\ufffd")"},
      {"replacement character itself unchanged", "\xef\xbf\xbd",
       "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(asQuoted(c.in), c.out);
    // What is written reads back as the text, unless bytes were repaired.
    auto back = lib::json::parse(c.out);
    ASSERT_TRUE(back.has_value()) << back.error().text;
    // Looks for the six escaped characters, not for U+FFFD itself, so the row whose input already
    // holds that character is still compared with its input.
    if (c.out.find("\\ufffd") == std::string::npos) {
      EXPECT_EQ(back->str(), c.in);
    }
  }
}

TEST(JsonWriterEscaping, AppendsToWhatIsThere) {
  // The text already in out must survive, with the quoted form placed after it.
  std::string out = "x=";
  lib::json::appendQuoted(out, "<");
  EXPECT_EQ(out, R"(x="\u003c")");
}

// The calls name only structure and values; the commas and colons in the expected text come from
// the Writer. Each beginObject needs its endObject, innermost first. The empty name and the false
// flag are expected in the text too, so such values are not left out.
TEST(JsonWriter, ReplyRequestLayout) {
  lib::json::Writer w;
  w.beginObject();
  w.key("Method");
  w.string("send");
  w.key("Params");
  w.beginObject();
  w.key("Options");
  w.beginObject();
  w.key("channel");
  w.beginObject();
  w.key("name");
  w.string("");
  w.endObject();
  w.key("conversation_id");
  w.string("0a1b");
  w.key("Message");
  w.beginObject();
  w.key("Body");
  w.string("hi");
  w.endObject();
  w.key("confirm_lumen_send");
  w.boolean(false);
  w.key("reply_to");
  w.uinteger(42);
  w.endObject();
  w.endObject();
  w.endObject();
  EXPECT_EQ(
      w.text(),
      R"({"Method":"send","Params":{"Options":{"channel":{"name":""},)"
      R"("conversation_id":"0a1b","Message":{"Body":"hi"},"confirm_lumen_send":false,)"
      R"("reply_to":42}}})");
}

// Mixes scalars with empty and filled containers, because a comma is due after a closed container
// as well as after a scalar, but not before the first item or between a key and its value.
TEST(JsonWriter, ListsScalarsAndCommas) {
  lib::json::Writer w;
  w.beginArray();
  // The two extremes need separate calls: INT64_MIN does not fit an unsigned type and UINT64_MAX
  // does not fit a signed one.
  w.integer(INT64_MIN);
  w.uinteger(UINT64_MAX);
  w.integer(0);
  w.null();
  w.boolean(true);
  w.beginArray();
  w.endArray();
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.string("a<");
  w.beginObject();
  w.key("k\"");
  w.beginArray();
  w.integer(-1);
  w.endArray();
  w.key("z");
  w.null();
  w.endObject();
  w.endArray();
  w.endArray();
  const std::string want =
      R"([-9223372036854775808,18446744073709551615,0,null,true,[],{},)"
      R"(["a\u003c",{"k\"":[-1],"z":null}]])";
  EXPECT_EQ(w.text(), want);
  // Called after text() to show that looking at the text does not use it up.
  EXPECT_EQ(w.take(), want);
}

TEST(JsonWriter, AScalarAlone) {
  lib::json::Writer w;
  w.string("x");
  EXPECT_EQ(w.text(), R"("x")");
}

// --- Value -------------------------------------------------------------------

TEST(JsonValue, ParseKeepsKindsOrderAndNumberText) {
  // These numbers would change if converted: 1.50e+3 would lose its spelling, -0 its sign as an
  // integer, and 18446744073709551616 is one more than a uint64_t can hold. The tree therefore has
  // to keep their text.
  auto v = lib::json::parse(
      R"( {"b":1.50e+3,"a":[true,false,null,"x",-0,18446744073709551616],"c":{}} )");
  ASSERT_TRUE(v.has_value()) << v.error().text;
  ASSERT_EQ(v->kind(), Value::Kind::Object);
  // The size is asserted before indexing, so a short result ends the test instead of reading past
  // the end.
  ASSERT_EQ(v->members().size(), 3u);
  // b stands before a in the input, so sorted members would fail here.
  EXPECT_EQ(v->members()[0].first, "b");
  EXPECT_EQ(v->members()[0].second.kind(), Value::Kind::Number);
  EXPECT_EQ(v->members()[0].second.str(), "1.50e+3");
  const Value& a = v->members()[1].second;
  ASSERT_EQ(a.items().size(), 6u);
  EXPECT_EQ(a.items()[0], Value(true));
  EXPECT_EQ(a.items()[1], Value(false));
  EXPECT_TRUE(a.items()[2].isNull());
  EXPECT_EQ(a.items()[3], Value("x"));
  EXPECT_EQ(a.items()[4].str(), "-0");
  EXPECT_EQ(a.items()[5].str(), "18446744073709551616");
  EXPECT_EQ(v->members()[2].second.kind(), Value::Kind::Object);
  // Only the white space around the object is gone; order and number spelling are those of the
  // input.
  EXPECT_EQ(
      lib::json::writeCompact(*v),
      R"({"b":1.50e+3,"a":[true,false,null,"x",-0,18446744073709551616],"c":{}})");
}

TEST(JsonValue, ParseAcceptsAnyTopLevelValue) {
  for (const char* text : {"1", "\"s\"", "true", "null", "[]", " -2.5 "}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(lib::json::parse(text).has_value());
  }
}

TEST(JsonValue, FindPrefersExactThenTheLastFoldedMatch) {
  // "nAmE" has no exact match, so the last of Name, name and NAME wins and gives folded2. In the
  // same way "iD" gives 3, while "ID" matches exactly and gives 2.
  auto v = lib::json::parse(
      R"({"Name":"folded1","name":"exact","NAME":"folded2","id":1,"ID":2,"Id":3,)"
      R"("\u212Aey":"kelvin"})");
  ASSERT_TRUE(v.has_value());
  ASSERT_NE(v->find("name"), nullptr);
  EXPECT_EQ(v->find("name")->str(), "exact");
  EXPECT_EQ(v->find("Name")->str(), "folded1");
  EXPECT_EQ(v->find("nAmE")->str(), "folded2");
  EXPECT_EQ(v->find("iD")->str(), "3");
  EXPECT_EQ(v->find("ID")->str(), "2");
  // The stored key begins with the Kelvin sign, which folds to k.
  EXPECT_EQ(v->find("key")->str(), "kelvin");
  // A mere prefix of a key is no match.
  EXPECT_EQ(v->find("nam"), nullptr);
  // On a value that is not an object, find returns null.
  EXPECT_EQ(Value("x").find("x"), nullptr);
}

TEST(JsonValue, SetReplacesInPlaceAndAppendsNewKeys) {
  Value v = Value::object();
  v.set("a", 1);
  v.set("b", "two");
  // The second set of "a" changes the value but keeps its place in front of "b". The number is
  // above INT64_MAX, so it has to go in as unsigned.
  v.set("a", Value(std::uint64_t{18446744073709551615ULL}));
  // set compares keys exactly, unlike the folding in find: "A" becomes a member of its own beside
  // "a".
  v.set("A", false);
  Value list = Value::array();
  list.push(Value());
  list.push(Value(std::int64_t{-5}));
  v.set("c", list);
  EXPECT_EQ(lib::json::writeCompact(v),
            R"({"a":18446744073709551615,"b":"two","A":false,"c":[null,-5]})");
  // A number built from text is written as given, without quotes.
  EXPECT_EQ(lib::json::writeCompact(Value::number("1e5")), "1e5");
  EXPECT_EQ(lib::json::writeCompact(Value(std::string("<&>"))),
            R"("\u003c\u0026\u003e")");
  EXPECT_EQ(lib::json::writeCompact(Value()), "null");
}

TEST(JsonValue, CompactRoundTrip) {
  const std::string texts[] = {
      R"({"a":[1,2,{"b":[]}],"c":"\u003c\n\"","d":-1.5E-7,"e":{"f":{"g":null}}})",
      R"([[],{},[[[]]],"",0])",
      R"("only a text")",
      R"({"dup":1,"dup":2})",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto v = lib::json::parse(text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(lib::json::writeCompact(*v), text);
    // Parsing the output once more compares the trees, not just their spelling.
    auto again = lib::json::parse(lib::json::writeCompact(*v));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *v);
  }
}

// --- Indented rendering ------------------------------------------------------

TEST(JsonIndented, TypeMismatchEntryLayout) {
  // Members are rendered in the order they were set, and the empty object stays on one line.
  Value v = Value::object();
  v.set("Value", "string");
  v.set("Type", Value::object());
  v.set("Offset", 30);
  v.set("Struct", "ChatMessage");
  v.set("Field", "msg.id");
  EXPECT_EQ(lib::json::writeIndented(v, "", "  "),
            "{\n"
            "  \"Value\": \"string\",\n"
            "  \"Type\": {},\n"
            "  \"Offset\": 30,\n"
            "  \"Struct\": \"ChatMessage\",\n"
            "  \"Field\": \"msg.id\"\n"
            "}");
}

TEST(JsonIndented, NestingScalarsAndPrefix) {
  struct Case {
    const char* name;
    std::string text;
    std::string prefix;
    std::string indent;
    std::string want;
  };
  // The prefix follows each line feed and comes before the indentation, so the first line has
  // none. With prefix "> " and a tab as indent, true at depth two becomes "> \t\ttrue", and the
  // closing brace at depth zero becomes "> }".
  const Case cases[] = {
      {"bare number", "4", "", "  ", "4"},
      {"bare text escaped", R"("a<b")", "", "  ", R"("a\u003cb")"},
      {"empty object", "{}", "", "  ", "{}"},
      {"empty list", "[]", "", "  ", "[]"},
      {"nested", R"({"a":[1,{"b":null,"c":[]}],"d":{}})", "", "  ",
       "{\n"
       "  \"a\": [\n"
       "    1,\n"
       "    {\n"
       "      \"b\": null,\n"
       "      \"c\": []\n"
       "    }\n"
       "  ],\n"
       "  \"d\": {}\n"
       "}"},
      {"prefix on every line but the first", R"({"a":[true]})", "> ", "\t",
       "{\n"
       "> \t\"a\": [\n"
       "> \t\ttrue\n"
       "> \t]\n"
       "> }"},
      {"keys escaped", R"({"\n&":"\u2028"})", "", " ",
       "{\n \"\\n\\u0026\": \"\\u2028\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = lib::json::parse(c.text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(lib::json::writeIndented(*v, c.prefix, c.indent), c.want);
  }
}

}  // namespace
