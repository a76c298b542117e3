// The order signal between the order book's writers and the trade-return worker. The order-return
// worker brings the same service with it; these definitions are weak so that its own take their
// place when both are built, and this unit can go then.
#include <chrono>

#include "py/gil.h"
#include "trader/books.h"

namespace vantrel::trader {

[[gnu::weak]] void order_stored(nb::handle self) {
  OrderSignal& sig = native(self).orders;
  {
    std::lock_guard<std::mutex> lk(sig.mu);
    ++sig.seq;
  }
  sig.cv.notify_all();
}

[[gnu::weak]] unsigned long long order_seq(nb::handle self) {
  OrderSignal& sig = native(self).orders;
  std::lock_guard<std::mutex> lk(sig.mu);
  return sig.seq;
}

[[gnu::weak]] unsigned long long wait_order_change(nb::handle self, unsigned long long seen, double timeout) {
  Native& nat = native(self);
  OrderSignal& sig = nat.orders;
  return py::without_gil([&] {
    std::unique_lock<std::mutex> lk(sig.mu);
    sig.cv.wait_for(lk, std::chrono::duration<double>(timeout > 0 ? timeout : 0),
                    [&] { return sig.seq != seen || nat.stopping.load(); });
    return sig.seq;
  });
}

[[gnu::weak]] void wake_order_waiters(Native& nat) {
  { std::lock_guard<std::mutex> lk(nat.orders.mu); }
  nat.orders.cv.notify_all();
}

}  // namespace vantrel::trader
