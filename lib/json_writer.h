#pragma once

// Writing JSON: the compact text of every request to the chat client, with
// the escaping the client expects.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lib::json {

// Appends s to out as a JSON string: quote and backslash escaped with a
// backslash; \n \r \t; every other character below U+0020, and "<", ">",
// "&", U+2028, U+2029 as \u00XX (lowercase hex); each byte that is not valid
// UTF-8 as \ufffd; everything else unchanged.
void appendQuoted(std::string& out, std::string_view s);

// A compact streaming writer: no white space, keys in the order written,
// commas placed automatically.
class Writer {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void string(std::string_view s);
  void boolean(bool b);
  void integer(std::int64_t n);
  void uinteger(std::uint64_t n);
  void null();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // one per open container: no member written yet
  bool afterKey_ = false;
};

}  // namespace lib::json
