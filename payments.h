#pragma once

// The table of payments to the bot that wait for completion.

#include <functional>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "keybaseclient/types.h"
#include "lib/pages.h"

namespace botcore {

// Where to thank the sender of a remembered payment.
struct botReply {
  keybaseclient::ConversationId convID;
  keybaseclient::MessageId msgID = 0;
  bool operator==(const botReply&) const = default;
};

// Payments to the bot that were sent and wait for the wallet to report them
// completed, by payment ID (compared byte for byte). Entries are replaced but
// never removed, so they live as long as the bot: they are kept in memory
// of the table's own (lib/pages.h), where they cannot keep the heap that
// handlers use from giving memory back. Safe for concurrent use: every
// member takes the lock for that one operation and hands out copies, so no
// caller holds it while it makes a request.
class paymentTable {
 public:
  paymentTable() = default;
  paymentTable(const paymentTable&) = delete;
  paymentTable& operator=(const paymentTable&) = delete;

  // Remembers reply under id, replacing any earlier entry.
  void set(const keybaseclient::PaymentId& id, const botReply& reply);
  // A copy of the entry under id; nullopt when there is none.
  std::optional<botReply> find(const keybaseclient::PaymentId& id) const;

 private:
  struct Entry {
    std::pmr::string convID;
    keybaseclient::MessageId msgID = 0;
  };
  // Looks texts up without making a key of them.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>{}(s);
    }
  };

  mutable std::mutex mu_;
  // Guarded by mu_, all three.
  lib::PageMemory pages_;
  std::pmr::unsynchronized_pool_resource pool_{&pages_};
  std::pmr::unordered_map<std::pmr::string, Entry, Hash, std::equal_to<>>
      entries_{&pool_};
};

}  // namespace botcore
