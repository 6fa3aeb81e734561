// libFuzzer target for the JSON reader: any input, decoded into the event
// records and a lenient record, parsed into a tree and written back. Traps
// when the decoder and the parser disagree about syntax, when rewriting a
// text changes what it decodes to, or when a lenient record fails on a JSON
// object.
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++
//   -DBUILD_FUZZERS=ON cmake --build build-fuzz --target json_fuzz
//   build-fuzz/tests/fuzz/json_fuzz -max_len=4096 tests/fuzz/corpus

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "keybaseclient/events.h"
#include "keybaseclient/events_schema.h"
#include "lib/json_decode.h"
#include "lib/json_error.h"
#include "lib/json_render.h"
#include "lib/json_schema.h"
#include "lib/json_value.h"
#include "lib/json_writer.h"

namespace {

struct LenientInner {
  std::string name;
};
struct Lenient {
  bool b = false;
  std::string s;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  LenientInner inner;
};

}  // namespace

template <>
struct lib::json::Schema<LenientInner> {
  static constexpr std::string_view name = "LenientInner";
  static constexpr bool lenient = true;
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&LenientInner::name>("name"));
};

template <>
struct lib::json::Schema<Lenient> {
  static constexpr std::string_view name = "Lenient";
  static constexpr bool lenient = true;
  static constexpr auto fields = lib::json::fields(
      lib::json::field<&Lenient::b>("b"), lib::json::field<&Lenient::s>("s"),
      lib::json::field<&Lenient::i>("i"), lib::json::field<&Lenient::u>("u"),
      lib::json::field<&Lenient::inner>("inner"));
};

namespace {

void require(bool ok) {
  if (!ok) {
    __builtin_trap();
  }
}

// Decodes text as T twice: as given and after a round trip through the tree
// writer. Both runs must agree on everything but offsets.
template <class T>
void decodeBothWays(std::string_view text, const std::string* rewritten) {
  T first;
  const auto a = lib::json::decode(text, first);
  if (rewritten == nullptr) {
    require(lib::json::syntaxError(a) != nullptr);
    return;
  }
  require(lib::json::syntaxError(a) == nullptr);
  T second;
  const auto b = lib::json::decode(*rewritten, second);
  require(lib::json::syntaxError(b) == nullptr);
  require(a.has_value() == b.has_value());
  if (const auto* e = lib::json::decodeError(a)) {
    const auto* f = lib::json::decodeError(b);
    require(e->offset <= text.size());
    require(e->kind == f->kind && e->value == f->value && e->type == f->type &&
            e->structName == f->structName && e->field == f->field &&
            e->position == f->position);
    (void)e->text();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tree = lib::json::parse(text);
  std::string rewritten;
  if (tree) {
    rewritten = lib::json::writeCompact(*tree);
    const auto again = lib::json::parse(rewritten);
    require(again.has_value() && *again == *tree);
    require(lib::json::writeCompact(*again) == rewritten);
    (void)lib::json::writeIndented(*tree, "", "  ");
  }
  const std::string* r = tree ? &rewritten : nullptr;
  decodeBothWays<keybaseclient::ChatLine>(text, r);
  decodeBothWays<keybaseclient::ConvLine>(text, r);
  decodeBothWays<keybaseclient::WalletLine>(text, r);
  decodeBothWays<std::map<std::string, std::vector<std::string>>>(text, r);

  Lenient lenient;
  const auto l = lib::json::decode(text, lenient);
  require((lib::json::syntaxError(l) == nullptr) == tree.has_value());
  if (tree &&
      (tree->kind() == lib::json::Value::Kind::Object || tree->isNull())) {
    require(l.has_value());
  }

  std::string quoted;
  lib::json::appendQuoted(quoted, text);
  const auto back = lib::json::parse(quoted);
  require(back.has_value() && back->kind() == lib::json::Value::Kind::String);
  return 0;
}
