#include "payments.h"

#include <utility>

namespace botcore {

void paymentTable::set(const keybaseclient::PaymentId& id, botReply reply) {
  std::scoped_lock lock(mu_);
  entries_.insert_or_assign(id, std::move(reply));
}

std::optional<botReply> paymentTable::find(
    const keybaseclient::PaymentId& id) const {
  std::scoped_lock lock(mu_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace botcore
