// Rate answers: margin and commission rates of futures and options, cached in the instrument
// records of the answered instrument or product and handed to the caller that waits for them.
#include <vector>

#include "trader/rate_keys.h"
#include "trader/responses/responses.h"

namespace vantrel::trader::responses {

namespace {

using rate_keys::Keys;
using rate_keys::kCommission;
using rate_keys::kMargin;
using rate_keys::kOptionCommission;
using rate_keys::kTradeCost;

void rate_answer(nb::handle self, const Message& m, const Keys& keys) {
  if (!m.record) {
    // The broker has no such rate: the caller is told so with zeros (its outcome is a failure,
    // and the zeros tell that failure apart from a refused or unanswered query). The back-test's
    // zeros are integers.
    if (!m.last) return;
    nb::dict zeros;
    for (const char* k : keys)
      zeros[k] = m.backtest ? nb::object(nb::int_(0)) : nb::object(nb::float_(0.0));
    answer_request(self, m.id, zeros);
    return;
  }
  nb::dict rates;
  for (const char* k : keys) rates[k] = key(m.rsp, k);
  {
    DataLock hold(self);
    nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
    nb::object id = key(m.rsp, VTK("InstrumentID"));
    nb::object own = get_or_none(table, id);
    if (!own.is_none()) {
      own.attr(VTK("update"))(rates);
    } else {
      // Not an instrument: the id names a product, and every instrument of it takes the rates.
      std::vector<nb::object> hits;
      for (nb::handle rec : nb::list(table.attr(VTK("values"))()))
        if (key(rec, VTK("ProductID")).equal(id)) hits.push_back(nb::borrow(rec));
      for (nb::object& rec : hits) rec.attr(VTK("update"))(rates);
    }
  }
  if (!m.last) return;
  answer_request(self, m.id, rates);
}

}  // namespace

void on_margin_rate(nb::handle self, const Message& m, const Paths&) {
  rate_answer(self, m, kMargin);
}
void on_commission_rate(nb::handle self, const Message& m, const Paths&) {
  rate_answer(self, m, kCommission);
}
void on_option_trade_cost(nb::handle self, const Message& m, const Paths&) {
  rate_answer(self, m, kTradeCost);
}
void on_option_comm_rate(nb::handle self, const Message& m, const Paths&) {
  rate_answer(self, m, kOptionCommission);
}
void on_broker_trading_params(nb::handle, const Message&, const Paths&) {}

}  // namespace vantrel::trader::responses
