/*
 * Plain records, together with the field tables that pair each member with its JSON key, let a
 * test turn a value into text and compare what is read back. toJson creates a Writer and passes
 * the value to the write overloads, which recurse through optionals, lists, maps and nested
 * records down to scalars. The record overload is picked when Schema<T>::fields exists, so the
 * specializations at the end decide which keys appear and in what order. A member added to a
 * record also needs an entry there, or toJson leaves it out. runOnSmallStack stands apart: it runs
 * a callable on a thread with a limited stack and waits for it.
 */
#pragma once

// Records for the JSON tests: one of every member kind, and a small chat
// line with the shape of the client's event lines. Also a generic writer
// that walks a record's Schema, for round trips.

#include <pthread.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/json_schema.h"
#include "lib/json_writer.h"

namespace jsontest {

struct Inner {
  std::uint64_t id = 0;
  std::string name;
  // Sample's defaulted comparison depends on this one: without it opt, list and inner could not be
  // compared, and Sample's own operator would be deleted.
  bool operator==(const Inner&) const = default;
};

// Every kind a field may have.
struct Sample {
  std::string s;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  // Raw bytes in memory, base64 text in the JSON.
  lib::json::Bytes bytes;
  // write ignores the value and puts {} here, so a round trip shows that the key is accepted, not
  // what was in it.
  lib::json::AnyObject obj;
  lib::json::AnyValue any;
  // When empty, the key is still written, with null as its value.
  std::optional<Inner> opt;
  std::vector<Inner> list;
  std::vector<std::string> words;
  // std::map iterates in key order, so the written order is sorted and not the order of insertion.
  std::map<std::string, std::vector<std::string>> numbers;
  Inner inner;
  // Keeps absent apart from zero: nullopt is written as null, a held 0 as 0.
  std::optional<std::uint64_t> maybe;
  std::optional<lib::json::Bytes> maybeBytes;
  // A list of lists, so the vector overload of write has to call itself.
  std::vector<std::vector<std::int64_t>> grid;
  bool operator==(const Sample&) const = default;
};

struct Message {
  std::uint64_t id = 0;
  std::string conversationId;
  std::string body;
  bool operator==(const Message&) const = default;
};

struct Line {
  std::string type;
  // A default Line is written as {"type":"","msg":null}.
  std::optional<Message> msg;
  bool operator==(const Line&) const = default;
};

// Keys that differ only in letter case, and keys with the two characters
// that fold into ASCII.
struct Folding {
  std::uint64_t id = 0;
  // The k matters: the Kelvin sign U+212A folds to it.
  std::string kind;
  // The s matters: the long s U+017F folds to it.
  std::string sent;
  // Folding cannot tell this key from that of upper; only an exact comparison can.
  std::string lower;  // "key"
  std::string upper;  // "KEY"
  bool operator==(const Folding&) const = default;
};

// Lenient records: a value of the wrong kind leaves its field as it was.
struct LenientInner {
  std::string name;
  bool operator==(const LenientInner&) const = default;
};
struct Lenient {
  bool on = false;
  std::string s;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  LenientInner inner;
  bool operator==(const Lenient&) const = default;
};
// A strict record around a lenient one.
struct HoldsLenient {
  Lenient lenient;
  std::string s;
  bool operator==(const HoldsLenient&) const = default;
};

// A record with no fields: every key is skipped.
struct Nothing {
  bool operator==(const Nothing&) const = default;
};

// Standard base64 with padding.
inline std::string base64(std::string_view data) {
  // The position of a character is its 6-bit value, so the order must not change.
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than three
  // bytes.
  for (; i + 3 <= data.size(); i += 3) {
    // Packs three bytes into 24 bits. The cast to unsigned char comes first, since a plain char
    // may be signed and 0xff would then spread ones over the upper bits.
    const auto n =
        (static_cast<std::uint32_t>(static_cast<unsigned char>(data[i]))
         << 16) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1]))
         << 8) |
        static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 2]));
    // Four 6-bit groups from the top: "Man" is 0x4d616e, which gives 19, 22, 5, 46 and so "TWFu".
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // One or two bytes remain, placed at the top with zero bits below. "M" gives 19, 16 and
    // "TQ=="; "Ma" gives 19, 22, 4 and "TWE=".
    std::uint32_t n =
        static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])) << 16;
    if (rest == 2) {
      n |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[i + 1]))
           << 8;
    }
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Writes any declared value with the compact writer, every key included.
inline void write(lib::json::Writer& w, const std::string& v) { w.string(v); }
// A string literal passed to write would land here, because pointer to bool beats the conversion
// to std::string. A plain int is ambiguous between the three number and bool overloads, so callers
// need the exact types.
inline void write(lib::json::Writer& w, bool v) { w.boolean(v); }
inline void write(lib::json::Writer& w, std::int64_t v) { w.integer(v); }
inline void write(lib::json::Writer& w, std::uint64_t v) { w.uinteger(v); }
inline void write(lib::json::Writer& w, const lib::json::Bytes& v) {
  w.string(base64(v.data));
}
inline void write(lib::json::Writer& w, const lib::json::AnyObject&) {
  w.beginObject();
  w.endObject();
}
inline void write(lib::json::Writer& w, const lib::json::AnyValue&) {
  w.null();
}
// Declared ahead of the bodies so that each can call the others. Argument-dependent lookup on
// Writer and the std types does not search jsontest, so an optional holding a list, for one, would
// not find a vector overload declared later.
template <class X>
void write(lib::json::Writer& w, const std::optional<X>& v);
template <class X>
void write(lib::json::Writer& w, const std::vector<X>& v);
template <class X>
void write(lib::json::Writer& w, const std::map<std::string, X>& v);
// The constraint keeps this overload away from scalars and containers, which have no field table.
template <class T>
requires requires { lib::json::Schema<T>::fields; }
void write(lib::json::Writer& w, const T& v);

template <class X>
void write(lib::json::Writer& w, const std::optional<X>& v) {
  if (v) {
    write(w, *v);
  } else {
    // The caller may already have written a key, so some value has to follow it.
    w.null();
  }
}
template <class X>
void write(lib::json::Writer& w, const std::vector<X>& v) {
  w.beginArray();
  for (const auto& x : v) {
    write(w, x);
  }
  w.endArray();
}
template <class X>
void write(lib::json::Writer& w, const std::map<std::string, X>& v) {
  w.beginObject();
  for (const auto& [k, x] : v) {
    w.key(k);
    write(w, x);
  }
  w.endObject();
}
template <class T>
requires requires { lib::json::Schema<T>::fields; }
void write(lib::json::Writer& w, const T& v) {
  w.beginObject();
  // The comma fold runs left to right, so each key comes directly before its value and fields keep
  // their Schema order. Inner{7, "x"} becomes {"id":7,"name":"x"}; with no fields the fold is
  // empty and {} remains.
  std::apply(
      [&](const auto&... f) {
        ((w.key(f.key),
          write(w, v.*(std::remove_cvref_t<decltype(f)>::member))),
         ...);
      },
      lib::json::Schema<T>::fields);
  w.endObject();
}

template <class T>
std::string toJson(const T& v) {
  lib::json::Writer w;
  write(w, v);
  return w.take();
}

// Runs f on a thread with a 256 KiB stack, the size of a handler thread's.
inline void runOnSmallStack(const std::function<void()>& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{256} * 1024);
  pthread_t t;
  // Without captures the lambda converts to the plain function pointer that pthread_create takes;
  // f travels through arg instead.
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The const_cast only gets the pointer through void*; the trampoline restores const before the
  // call.
  if (pthread_create(&t, &attr, trampoline,
                     const_cast<std::function<void()>*>(&f)) == 0) {
    // Waiting here keeps the caller's f alive for as long as the thread uses it.
    pthread_join(t, nullptr);
  } else {
    // If no thread can be started, f still runs, but on the caller's own stack.
    f();
  }
  pthread_attr_destroy(&attr);
}

}  // namespace jsontest

// The specializations have to come before anything that instantiates write or toJson for these
// types. The templates above only name Schema<T>, so they may stand earlier.
template <>
struct lib::json::Schema<jsontest::Inner> {
  using T = jsontest::Inner;
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = lib::json::fields(
      lib::json::field<&T::id>("id"), lib::json::field<&T::name>("name"));
};

template <>
struct lib::json::Schema<jsontest::Sample> {
  using T = jsontest::Sample;
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = lib::json::fields(
      lib::json::field<&T::s>("s"), lib::json::field<&T::b>("b"),
      lib::json::field<&T::i>("i"), lib::json::field<&T::u>("u"),
      lib::json::field<&T::bytes>("bytes"), lib::json::field<&T::obj>("obj"),
      lib::json::field<&T::any>("any"), lib::json::field<&T::opt>("opt"),
      lib::json::field<&T::list>("list"), lib::json::field<&T::words>("words"),
      lib::json::field<&T::numbers>("numbers"),
      lib::json::field<&T::inner>("inner"),
      lib::json::field<&T::maybe>("maybe"),
      lib::json::field<&T::maybeBytes>("maybeBytes"),
      lib::json::field<&T::grid>("grid"));
};

template <>
struct lib::json::Schema<jsontest::Message> {
  using T = jsontest::Message;
  // Differs from the C++ type name, so expected texts that quote the schema name must say
  // ChatMessage.
  static constexpr std::string_view name = "ChatMessage";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::id>("id"),
                        lib::json::field<&T::conversationId>("conversation_id"),
                        lib::json::field<&T::body>("body"));
};

template <>
struct lib::json::Schema<jsontest::Line> {
  using T = jsontest::Line;
  static constexpr std::string_view name = "ChatLine";
  static constexpr auto fields = lib::json::fields(
      lib::json::field<&T::type>("type"), lib::json::field<&T::msg>("msg"));
};

template <>
struct lib::json::Schema<jsontest::Folding> {
  using T = jsontest::Folding;
  static constexpr std::string_view name = "Folding";
  static constexpr auto fields = lib::json::fields(
      lib::json::field<&T::id>("id"), lib::json::field<&T::kind>("kind"),
      lib::json::field<&T::sent>("sent"), lib::json::field<&T::lower>("key"),
      lib::json::field<&T::upper>("KEY"));
};

template <>
struct lib::json::Schema<jsontest::LenientInner> {
  using T = jsontest::LenientInner;
  static constexpr std::string_view name = "LenientInner";
  // Set in each Schema on its own: the nested record carries its own flag beside that of Lenient,
  // and HoldsLenient has none.
  static constexpr bool lenient = true;
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::name>("name"));
};

template <>
struct lib::json::Schema<jsontest::Lenient> {
  using T = jsontest::Lenient;
  static constexpr std::string_view name = "Lenient";
  static constexpr bool lenient = true;
  static constexpr auto fields = lib::json::fields(
      lib::json::field<&T::on>("on"), lib::json::field<&T::s>("s"),
      lib::json::field<&T::i>("i"), lib::json::field<&T::u>("u"),
      lib::json::field<&T::inner>("inner"));
};

template <>
struct lib::json::Schema<jsontest::HoldsLenient> {
  using T = jsontest::HoldsLenient;
  static constexpr std::string_view name = "HoldsLenient";
  static constexpr auto fields = lib::json::fields(
      lib::json::field<&T::lenient>("lenient"), lib::json::field<&T::s>("s"));
};

template <>
struct lib::json::Schema<jsontest::Nothing> {
  static constexpr std::string_view name = "Nothing";
  // An empty list still satisfies the constraint on write, so the record can be written like the
  // others.
  static constexpr auto fields = lib::json::fields();
};
