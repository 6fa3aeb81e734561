#pragma once

// The table of payments to the bot that wait for completion.

#include <mutex>
#include <optional>
#include <unordered_map>

#include "keybaseclient/types.h"

namespace botcore {

// Where to thank the sender of a remembered payment.
struct botReply {
  keybaseclient::ConversationId convID;
  keybaseclient::MessageId msgID = 0;
  bool operator==(const botReply&) const = default;
};

// Payments to the bot that were sent and wait for the wallet to report them
// completed, by payment ID (compared byte for byte). Entries are replaced but
// never removed. Safe for concurrent use: every member takes the lock for
// that one operation and hands out copies, so no caller holds it while it
// makes a request.
class paymentTable {
 public:
  paymentTable() = default;
  paymentTable(const paymentTable&) = delete;
  paymentTable& operator=(const paymentTable&) = delete;

  // Remembers reply under id, replacing any earlier entry.
  void set(const keybaseclient::PaymentId& id, botReply reply);
  // A copy of the entry under id; nullopt when there is none.
  std::optional<botReply> find(const keybaseclient::PaymentId& id) const;

 private:
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<keybaseclient::PaymentId, botReply> entries_;
};

}  // namespace botcore
