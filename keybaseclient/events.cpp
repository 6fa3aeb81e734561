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

// Decodes line as a record R in the place that record holds in v, which
// holds nothing yet; true when it fits. Afterwards v holds the record, as
// far as it was filled.
template <class R, class V>
bool decodeAs(std::string_view line, V& v, R*& out) {
  out = &v.template emplace<R>();
  return lib::json::decode(line, *out).has_value();
}

}  // namespace

std::optional<EventKind> DecodedLine::decode(std::string_view line) {
  // The client writes "type" first. Such a line is decoded in one pass as
  // the record its type names. When that does not fit, or the line holds
  // another "type" later, the line goes the long way, which gives the same
  // results.
  if (line.starts_with(R"({"type":"chat",)")) {
    ChatLine* chat = nullptr;
    if (decodeAs(line, record_, chat) && chat->type == "chat" && chat->msg) {
      return EventKind::Chat;
    }
  } else if (line.starts_with(R"({"type":"chat_conv",)")) {
    ConvLine* conv = nullptr;
    if (decodeAs(line, record_, conv) && conv->type == "chat_conv" &&
        conv->conv) {
      return EventKind::Conversation;
    }
  } else if (line.starts_with(R"({"type":"wallet",)")) {
    TypedWalletLine* wallet = nullptr;
    if (decodeAs(line, record_, wallet) && wallet->type == "wallet") {
      return EventKind::Payment;
    }
  }
  record_.emplace<std::monostate>();

  LineType probe;
  if (!lib::json::decode(line, probe)) {
    return std::nullopt;
  }
  // A line of a known type that does not fit: the probe already checked the
  // syntax, so this is a DecodeError.
  const auto failed =
      [&](const lib::json::DecodeResult& r) -> std::optional<EventKind> {
    const DecodeError* e = lib::json::decodeError(r);
    if (e == nullptr) {
      record_.emplace<std::monostate>();
      return std::nullopt;
    }
    record_.emplace<DecodeError>(*e);
    return EventKind::Error;
  };
  if (probe.type == "chat") {
    ChatLine& chat = record_.emplace<ChatLine>();
    if (auto r = lib::json::decode(line, chat); !r) {
      return failed(r);
    }
    if (!chat.msg) {
      record_.emplace<std::monostate>();
      return std::nullopt;  // also when it carries only "error"
    }
    return EventKind::Chat;
  }
  if (probe.type == "chat_conv") {
    ConvLine& conv = record_.emplace<ConvLine>();
    if (auto r = lib::json::decode(line, conv); !r) {
      return failed(r);
    }
    if (!conv.conv) {
      record_.emplace<std::monostate>();
      return std::nullopt;
    }
    return EventKind::Conversation;
  }
  if (probe.type == "wallet") {
    WalletLine& wallet = record_.emplace<WalletLine>();
    if (auto r = lib::json::decode(line, wallet); !r) {
      return failed(r);
    }
    // Without "notification" this is an empty notification, still handed on.
    return EventKind::Payment;
  }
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
