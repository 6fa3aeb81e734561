/*
 * Keeps payment replies by copying their text into the table's own pool on the way in and back out
 * into ordinary strings, each under the lock.
 */
#include "payments.h"

#include <string_view>
#include <tuple>
#include <utility>

namespace botcore {

void paymentTable::set(const keybaseclient::PaymentId& id,
                       const botReply& reply) {
  std::scoped_lock lock(mu_);
  const auto it = entries_.find(std::string_view{id});
  if (it != entries_.end()) {
    it->second.convID.assign(reply.convID);
    it->second.msgID = reply.msgID;
    return;
  }
  // The map hands its pool to the key by itself, but Entry takes no allocator: without &pool_
  // here, longer conversation IDs would land on the general heap.
  entries_.emplace(std::piecewise_construct, std::forward_as_tuple(id),
                   std::forward_as_tuple(Entry{
                       std::pmr::string(reply.convID, &pool_), reply.msgID}));
}

std::optional<botReply> paymentTable::find(
    const keybaseclient::PaymentId& id) const {
  std::scoped_lock lock(mu_);
  const auto it = entries_.find(std::string_view{id});
  if (it == entries_.end()) {
    return std::nullopt;
  }
  return botReply{.convID = std::string(it->second.convID),
                  .msgID = it->second.msgID};
}

}  // namespace botcore
