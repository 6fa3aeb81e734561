#include "keybaseclient/events.h"

#include <type_traits>
#include <utility>

#include "keybaseclient/events_schema.h"
#include "lib/json_decode.h"
#include "lib/json_error.h"

namespace keybaseclient {
namespace {

// Just the "type" of a line; everything else is skipped (but checked for
// syntax), so a line that is not JSON, not an object, or whose "type" is not
// a text fails here and is dropped.
struct LineType {
  std::string type;
};

}  // namespace
}  // namespace keybaseclient

template <>
struct lib::json::Schema<keybaseclient::LineType> {
  using T = keybaseclient::LineType;
  static constexpr std::string_view name = "EventLine";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::type>("type"));
};

template <>
struct lib::json::Schema<keybaseclient::TypedWalletLine> {
  using T = keybaseclient::TypedWalletLine;
  static constexpr std::string_view name = "WalletNotification";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::type>("type"),
                        lib::json::field<&T::notification>("notification"));
};

namespace keybaseclient {
namespace {

// Whether a line of a known type holds an event: a chat line its message
// (not only "error"), a conversation line its summary. A wallet line always
// does: without "notification" it is an empty notification, still handed
// on.
bool holdsEvent(const ChatLine& l) { return l.msg.has_value(); }
bool holdsEvent(const ConvLine& l) { return l.conv.has_value(); }
bool holdsEvent(const TypedWalletLine& /*l*/) { return true; }
bool holdsEvent(const WalletLine& /*l*/) { return true; }

// What came of decoding a line as the record of its type.
struct Outcome {
  lib::json::DecodeResult decoded;  // whether the line fits the record
  std::optional<EventKind> kind;    // when it fits: set if it holds its event
};

// Decodes line as a record R in the place that record holds in v, which
// holds nothing yet. Afterwards v holds the record, as far as it was
// filled, unless the record fits and holds no event: then v holds nothing.
template <class R, class V>
Outcome decodeAs(std::string_view line, V& v, EventKind kind) {
  R& out = v.template emplace<R>();
  Outcome o{lib::json::decode(line, out), std::nullopt};
  if (o.decoded) {
    if (holdsEvent(out)) {
      o.kind = kind;
    } else {
      v.template emplace<std::monostate>();
    }
  }
  return o;
}

// The client writes "type" first. Such a line is decoded in one pass as the
// record its type names: the line's kind when it fits, holds its event and
// its "type" is still that one once it is decoded (a later "type" would
// have replaced it); nullopt otherwise, for the long way to decide, which
// gives the same results.
template <class R, class V>
std::optional<EventKind> decodeTypedFirst(std::string_view line, V& v,
                                          std::string_view type,
                                          EventKind kind) {
  R& out = v.template emplace<R>();
  if (lib::json::decode(line, out) && out.type == type && holdsEvent(out)) {
    return kind;
  }
  return std::nullopt;
}

}  // namespace

std::optional<EventKind> DecodedLine::decode(std::string_view line) {
  std::optional<EventKind> first;
  if (line.starts_with(R"({"type":"chat",)")) {
    first = decodeTypedFirst<ChatLine>(line, record_, "chat", EventKind::Chat);
  } else if (line.starts_with(R"({"type":"chat_conv",)")) {
    first = decodeTypedFirst<ConvLine>(line, record_, "chat_conv",
                                       EventKind::Conversation);
  } else if (line.starts_with(R"({"type":"wallet",)")) {
    first = decodeTypedFirst<TypedWalletLine>(line, record_, "wallet",
                                              EventKind::Payment);
  }
  if (first) {
    return first;
  }
  record_.emplace<std::monostate>();

  // The long way: the line's "type" first, then its record.
  LineType probe;
  if (!lib::json::decode(line, probe)) {
    return std::nullopt;
  }
  Outcome got;
  if (probe.type == "chat") {
    got = decodeAs<ChatLine>(line, record_, EventKind::Chat);
  } else if (probe.type == "chat_conv") {
    got = decodeAs<ConvLine>(line, record_, EventKind::Conversation);
  } else if (probe.type == "wallet") {
    got = decodeAs<WalletLine>(line, record_, EventKind::Payment);
  }
  if (got.decoded) {
    return got.kind;
  }
  // A line of a known type that does not fit: the probe already checked the
  // syntax, so this is a DecodeError.
  if (const DecodeError* e = lib::json::decodeError(got.decoded)) {
    record_.emplace<DecodeError>(*e);
    return EventKind::Error;
  }
  record_.emplace<std::monostate>();
  return std::nullopt;
}

Event DecodedLine::take() {
  return std::visit(
      [](auto& r) -> Event {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, ChatLine>) {
          return Event(std::in_place_type<ChatMessage>, std::move(*r.msg));
        } else if constexpr (std::is_same_v<R, ConvLine>) {
          return Event(std::in_place_type<ConversationSummary>,
                       std::move(*r.conv));
        } else if constexpr (std::is_same_v<R, TypedWalletLine> ||
                             std::is_same_v<R, WalletLine>) {
          return Event(std::in_place_type<PaymentNotification>,
                       std::move(r.notification));
        } else if constexpr (std::is_same_v<R, DecodeError>) {
          return Event(std::in_place_type<DecodeError>, std::move(r));
        } else {
          return Event(std::in_place_type<DecodeError>);
        }
      },
      record_);
}

std::optional<Event> decodeEvent(std::string_view line) {
  DecodedLine decoded;
  if (!decoded.decode(line)) {
    return std::nullopt;
  }
  return decoded.take();
}

}  // namespace keybaseclient
