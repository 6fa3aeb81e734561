#pragma once

// Declaring the records that JSON text decodes into. A record is a plain
// struct; its Schema names it and lists its fields in the order the peer
// writes them:
//
//   struct Foo { uint64_t id = 0; std::string name; std::optional<Bar> bar; };
//   template <>
//   struct lib::json::Schema<Foo> {
//     static constexpr std::string_view name = "Foo";
//     static constexpr auto fields = lib::json::fields(
//         lib::json::field<&Foo::id>("id"),
//         lib::json::field<&Foo::name>("name"),
//         lib::json::field<&Foo::bar>("bar"));
//   };
//
// Adding `static constexpr bool lenient = true;` to a Schema makes the record
// lenient (see lib/json_decode.h).
//
// Member types a field may have: std::string, bool, int64_t, uint64_t,
// Bytes (base64 in the text), AnyObject, AnyValue, any type with a Schema,
// std::optional<X> (remembers presence; null or absent is nullopt),
// std::vector<X> and std::map<std::string, X>, for any X in this list.
//
// This header is all that a header declaring records needs; the code that
// decodes them includes lib/json_decode.h, and with it the decoder's
// templates.

#include <string>
#include <string_view>
#include <tuple>

namespace lib::json {

// ---------------------------------------------------------------------------
// Field kinds without a plain C++ counterpart

// Bytes carried as standard base64 with "=" padding.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// Any JSON object (or null); its content is checked for syntax only.
struct AnyObject {
  bool operator==(const AnyObject&) const = default;
};

// Any JSON value at all; checked for syntax only.
struct AnyValue {
  bool operator==(const AnyValue&) const = default;
};

// ---------------------------------------------------------------------------
// Schemas

// Specialised for every record type; see the example at the top.
template <class T>
struct Schema;

// One field of a record: the member it fills and its JSON key.
template <auto Member>
struct Field {
  static constexpr auto member = Member;
  std::string_view key;
};

template <auto Member>
constexpr Field<Member> field(std::string_view key) {
  return Field<Member>{key};
}

// The fields of a record, in the order the peer writes them (the order
// lookups try first).
template <class... Fs>
constexpr std::tuple<Fs...> fields(Fs... fs) {
  return std::tuple<Fs...>{fs...};
}

}  // namespace lib::json
