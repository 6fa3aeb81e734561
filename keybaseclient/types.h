#pragma once

// Identifiers and the channel object shared by the chat requests and the
// event stream.

#include <cstdint>
#include <string>

#include "lib/json_schema.h"
#include "lib/json_writer.h"

namespace keybaseclient {

// The chat service's identifier of a conversation: opaque text, passed back
// unchanged.
using ConversationId = std::string;
// The number of a message within its conversation.
using MessageId = std::uint64_t;
// The wallet's identifier of a payment: opaque text.
using PaymentId = std::string;

// The chat API's channel object.
struct ChannelRef {
  std::string name;
  bool isPublic = false;  // JSON key "public"
  std::string membersType;
  std::string topicType;
  std::string topicName;
  bool operator==(const ChannelRef&) const = default;
};

// Writes c compactly: "name" always, "public" only when true, the other
// three keys only when not empty, in that order.
void writeChannelRef(lib::json::Writer& w, const ChannelRef& c);

}  // namespace keybaseclient

template <>
struct lib::json::Schema<keybaseclient::ChannelRef> {
  using T = keybaseclient::ChannelRef;
  static constexpr std::string_view name = "ChannelRef";
  static constexpr auto fields =
      lib::json::fields(lib::json::field<&T::name>("name"),
                        lib::json::field<&T::isPublic>("public"),
                        lib::json::field<&T::membersType>("members_type"),
                        lib::json::field<&T::topicType>("topic_type"),
                        lib::json::field<&T::topicName>("topic_name"));
};
