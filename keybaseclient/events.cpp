#include "keybaseclient/events.h"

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

// A wallet line with its "type", for decoding such a line in one pass.
struct TypedWalletLine {
  std::string type;
  PaymentNotification notification;
};

// What a line of a known type that did not decode yields. The probe already
// checked the syntax, so this is a DecodeError.
std::optional<Event> failure(const lib::json::DecodeResult& r) {
  if (const DecodeError* e = lib::json::decodeError(r)) {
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

// The client writes "type" first. Such a line is decoded in one pass as
// the record its type names; nullopt when that does not fit, or when the
// line holds another "type" later, and the line then goes the long way,
// which gives the same results.
std::optional<Event> decodeInOnePass(std::string_view line) {
  if (line.starts_with(R"({"type":"chat",)")) {
    ChatLine chat;
    if (lib::json::decode(line, chat).has_value() && chat.type == "chat" &&
        chat.msg) {
      return Event(std::in_place_type<ChatMessage>, std::move(*chat.msg));
    }
  } else if (line.starts_with(R"({"type":"chat_conv",)")) {
    ConvLine conv;
    if (lib::json::decode(line, conv).has_value() && conv.type == "chat_conv" &&
        conv.conv) {
      return Event(std::in_place_type<ConversationSummary>,
                   std::move(*conv.conv));
    }
  } else if (line.starts_with(R"({"type":"wallet",)")) {
    TypedWalletLine wallet;
    if (lib::json::decode(line, wallet).has_value() &&
        wallet.type == "wallet") {
      return Event(std::in_place_type<PaymentNotification>,
                   std::move(wallet.notification));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Event> decodeEvent(std::string_view line) {
  if (auto event = decodeInOnePass(line)) {
    return event;
  }
  LineType probe;
  if (!lib::json::decode(line, probe)) {
    return std::nullopt;
  }
  if (probe.type == "chat") {
    ChatLine chat;
    if (auto r = lib::json::decode(line, chat); !r) {
      return failure(r);
    }
    if (!chat.msg) {
      return std::nullopt;  // also when it carries only "error"
    }
    return Event(std::in_place_type<ChatMessage>, std::move(*chat.msg));
  }
  if (probe.type == "chat_conv") {
    ConvLine conv;
    if (auto r = lib::json::decode(line, conv); !r) {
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
    if (auto r = lib::json::decode(line, wallet); !r) {
      return failure(r);
    }
    // Without "notification" this is an empty notification, still handed on.
    return Event(std::in_place_type<PaymentNotification>,
                 std::move(wallet.notification));
  }
  return std::nullopt;
}

}  // namespace keybaseclient
