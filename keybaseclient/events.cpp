#include "keybaseclient/events.h"

#include <utility>

namespace keybaseclient {
namespace {

// Just the "type" of a line; everything else is skipped (but checked for
// syntax), so a line that is not JSON, not an object, or whose "type" is not
// a text fails here and is dropped.
struct LineType {
  std::string type;
};

// What a line of a known type that did not decode yields. The probe already
// checked the syntax, so this is a DecodeError.
std::optional<Event> failure(const lib::json::DecodeResult& r) {
  if (const DecodeError* e = r.decodeError()) {
    return Event(*e);
  }
  return std::nullopt;
}

}  // namespace
}  // namespace keybaseclient

template <>
struct lib::json::Schema<keybaseclient::LineType> {
  using T = keybaseclient::LineType;
  static constexpr std::string_view name = "EventLine";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::type>("type"));
};

namespace keybaseclient {

std::optional<Event> decodeEvent(std::string_view line) {
  LineType probe;
  if (!lib::json::decode(line, probe).ok()) {
    return std::nullopt;
  }
  if (probe.type == "chat") {
    ChatLine chat;
    if (auto r = lib::json::decode(line, chat); !r.ok()) {
      return failure(r);
    }
    if (!chat.msg) {
      return std::nullopt;  // also when it carries only "error"
    }
    return Event(std::in_place_type<ChatMessage>, std::move(*chat.msg));
  }
  if (probe.type == "chat_conv") {
    ConvLine conv;
    if (auto r = lib::json::decode(line, conv); !r.ok()) {
      return failure(r);
    }
    if (!conv.conv) {
      return std::nullopt;
    }
    return Event(std::in_place_type<ConversationSummary>,
                 std::move(*conv.conv));
  }
  if (probe.type == "wallet") {
    WalletLine wallet;
    if (auto r = lib::json::decode(line, wallet); !r.ok()) {
      return failure(r);
    }
    // Without "notification" this is an empty notification, still handed on.
    return Event(std::in_place_type<PaymentNotification>,
                 std::move(wallet.notification));
  }
  return std::nullopt;
}

}  // namespace keybaseclient
