/*
 * Pins down, character for character, the text that botcore::p makes of a JSON decode error and of
 * a JSON value. Two helpers build the errors and also fill fields that belong to the other kind,
 * so a renderer that reads the wrong field shows up as a mismatch. The tables then go through
 * ordinary, empty and extreme inputs.
 */
#include "utils.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "lib/json_error.h"
#include "lib/json_value.h"

namespace {

using lib::json::DecodeError;
using lib::json::Value;

DecodeError mismatch(std::string value, std::uint64_t offset,
                     std::string structName, std::string field) {
  DecodeError e;
  e.kind = DecodeError::Kind::TypeMismatch;
  e.value = std::move(value);
  e.type = "uint64";  // never shown
  e.offset = offset;
  e.structName = std::move(structName);
  e.field = std::move(field);
  e.position = 99;  // belongs to the other kind; never shown
  return e;
}

// Builds the other kind of error; only position may reach the output, so position 17 has to render
// as "17" with no trace of the 5 or of "string".
DecodeError badBase64(std::uint64_t position) {
  DecodeError e;
  e.kind = DecodeError::Kind::BadBase64;
  e.position = position;
  e.value = "string";  // belongs to the other kind; never shown
  e.offset = 5;
  return e;
}

// The type is set to "uint64" in every case, yet "Type" must come out as an empty object. Empty
// texts keep their members, so the shape is always the same five.
TEST(RenderDecodeError, TypeMismatchIsFiveMembersInOrder) {
  const struct {
    const char* name;
    DecodeError in;
    const char* want;
  } cases[] = {
      {"text where a number belongs",
       mismatch("string", 61, "ChatMessage", "msg.id"),
       "{\n"
       "  \"Value\": \"string\",\n"
       "  \"Type\": {},\n"
       "  \"Offset\": 61,\n"
       "  \"Struct\": \"ChatMessage\",\n"
       "  \"Field\": \"msg.id\"\n"
       "}"},
      {"number that does not fit",
       mismatch("number -1", 0, "ChatMessage", "msg.id"),
       "{\n"
       "  \"Value\": \"number -1\",\n"
       "  \"Type\": {},\n"
       "  \"Offset\": 0,\n"
       "  \"Struct\": \"ChatMessage\",\n"
       "  \"Field\": \"msg.id\"\n"
       "}"},
      {"largest offset, markup escaped",
       mismatch("number 1e400", std::numeric_limits<std::uint64_t>::max(),
                "A<B>&C", "notification.summary.time"),
       "{\n"
       "  \"Value\": \"number 1e400\",\n"
       "  \"Type\": {},\n"
       "  \"Offset\": 18446744073709551615,\n"
       "  \"Struct\": \"A\\u003cB\\u003e\\u0026C\",\n"
       "  \"Field\": \"notification.summary.time\"\n"
       "}"},
      {"empty texts", mismatch("", 3, "", ""),
       "{\n"
       "  \"Value\": \"\",\n"
       "  \"Type\": {},\n"
       "  \"Offset\": 3,\n"
       "  \"Struct\": \"\",\n"
       "  \"Field\": \"\"\n"
       "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(botcore::p(c.in), c.want);
  }
}

TEST(RenderDecodeError, BadBase64IsTheBarePosition) {
  // The last position is 2^64 - 1. It fits neither a signed 64-bit number nor a double exactly, so
  // a detour through either would change the digits.
  const struct {
    std::uint64_t position;
    const char* want;
  } cases[] = {
      {0, "0"},
      {17, "17"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(botcore::p(badBase64(c.position)), c.want);
  }
}

TEST(P, IndentsTwoSpacesPerLevelWithoutPrefix) {
  // Ends up inside an array inside an object, so its braces are indented by four spaces and its
  // members by six.
  Value inner = Value::object();
  inner.set("b", Value::object());
  inner.set("c", Value(true));
  Value list = Value::array();
  list.push(Value(1));
  list.push(std::move(inner));
  list.push(Value());
  Value v = Value::object();
  // The text is x, a quote, y, a backslash and a line feed; the last three characters but y need
  // an escape. "z" is set before "a" to show that members keep their insertion order and are not
  // sorted.
  v.set("z", Value("x\"y\\\n"));
  v.set("a", std::move(list));
  v.set("e", Value::array());
  EXPECT_EQ(botcore::p(v),
            "{\n"
            "  \"z\": \"x\\\"y\\\\\\n\",\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": {},\n"
            "      \"c\": true\n"
            "    },\n"
            "    null\n"
            "  ],\n"
            "  \"e\": []\n"
            "}");
}

// Empty containers stay closed on their line instead of being spread over two. The last case shows
// that "<" is escaped in plain values too, as it is in decode errors.
TEST(P, ScalarsAndEmptyContainersStandOnOneLine) {
  const struct {
    Value in;
    const char* want;
  } cases[] = {
      {Value::object(), "{}"},
      {Value::array(), "[]"},
      {Value(), "null"},
      {Value(false), "false"},
      {Value(std::int64_t{-5}), "-5"},
      {Value("a<b"), "\"a\\u003cb\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(botcore::p(c.in), c.want);
  }
}

}  // namespace
