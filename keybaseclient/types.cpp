/*
 * Serializes a channel into the caller's JSON writer; name "a" with topicType "chat" alone gives
 * {"name":"a","topic_type":"chat"}.
 */
#include "keybaseclient/types.h"

namespace keybaseclient {

void writeChannelRef(lib::json::Writer& w, const ChannelRef& c) {
  w.beginObject();
  w.key("name");
  w.string(c.name);
  if (c.isPublic) {
    w.key("public");
    w.boolean(true);
  }
  // Key and value share one branch, so an omitted field never leaves a key without its value.
  if (!c.membersType.empty()) {
    w.key("members_type");
    w.string(c.membersType);
  }
  if (!c.topicType.empty()) {
    w.key("topic_type");
    w.string(c.topicType);
  }
  if (!c.topicName.empty()) {
    w.key("topic_name");
    w.string(c.topicName);
  }
  w.endObject();
}

}  // namespace keybaseclient
