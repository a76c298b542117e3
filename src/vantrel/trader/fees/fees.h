// Fees, margins and frozen amounts of the live session: rate look-ups cached in the instrument
// records, option premium and seller margin, snapshot queries, frozen positions, margins and
// commissions of working orders, the position margin, the ordering of trades and lots, and the
// commission of trades. The arithmetic itself is in booking/fees.h.
#pragma once
#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <vector>

#include "booking/frozen_book.h"

namespace vantrel::trader {
class DataLock;
struct FrozenState;
}

namespace vantrel::trader::fees {
namespace nb = nanobind;

// Every method of this folder into the TraderApi namespace.
void add_fee_methods(nb::dict ns);

// A blocking broker query of a getter: queues `reqfuncname` with the caller's record `kw` (which
// gains wait_return and the request keys) and takes that request's own outcome. Blocking queries
// of all threads take turns here, so each outcome reaches the caller whose request it ends, and
// the answer is then fetched by request id.
struct Query {
  bool queued = false;              // sendreq queued a request (it may refuse: rates already held)
  nb::object outcome = nb::none();  // True on success; None on failure or when the session stops
  nb::object id = nb::none();       // nRequestID of the request
};
// With `first`, once logged in, the query goes ahead of every query waiting in the query channel
// (after the one in flight): a snapshot an order waits for.
Query blocking_query(nb::handle self, const char* reqfuncname, nb::handle kw, bool first = false);

// The option rate getters over the instrument record. Without a broker (`broker` false: the
// back-test) a blocking call waits at most _backtest_query_wait seconds for an outcome that its
// sendreq never brings, logs the time-out and answers zeros.
enum class OptionRate { kMargin, kCommission };
nb::object option_rates(nb::handle self, OptionRate which, const std::vector<nb::handle>& args,
                        bool block, bool broker);
// The commission of the trades of the trade book. The live session lets a TradeID select on its
// own and reads the book's records; the back-test narrows by TradeID only within an instrument,
// works on copies, and its fill wants the unrounded amount.
struct CommissionPolicy {
  bool trade_id_alone = true;
  bool copies = false;
  bool rounded = true;
  bool open_id_is_free = false;  // a TradeID naming an open gets no close fee (back-test)
};
double trade_commission(nb::handle self, nb::handle InstrumentID, nb::handle TradeID,
                        nb::handle block, const CommissionPolicy& policy);
// _calculate_trade_commission, which both sessions share; the back-test charges a TradeID that
// names an open nothing, where the live session answers the side's close fees.
void add_commission_split(nb::dict ns, bool open_id_is_free);
// sort_by_datetime_and_tradeid; `by_type` as in live, the back-test orders legs without it.
void add_ordering(nb::dict ns, bool by_type);

// An order record's values as the frozen-amount book keeps them.
booking::WorkingOrder working_of(nb::handle record);
// Order `order_id` as the frozen amounts count it: an open's lots the broker reports traded and
// the lots do not hold yet (FrozenState::unbooked_opens) still count as working at its price. The
// front has moved their margin and fee from its frozen amounts into its account; the session's
// account takes them in only once the fill is booked, so meanwhile they count here, and an order
// check never reads funds the front does not have (data_lock held).
booking::WorkingOrder counted_order(const FrozenState& st, const std::string& order_id,
                                    booking::WorkingOrder o);
// Puts order `order_id` into the frozen book again, as counted_order counts it, after its traded
// lots not yet booked changed (data_lock held).
void recount_order(nb::handle self, const std::string& order_id);

// What an order entry holds back from its checks until its order is in the order book: counted
// by the frozen getters (the DataFrame forms leave it out) until the order's first record is
// stored under the order_id its request `record` names, or until release_order.
unsigned long long reserve_order(nb::handle self, nb::handle record,
                                 const booking::WorkingOrder& order, double margin,
                                 double commission);
void release_order(nb::handle self, unsigned long long token);

// What the session's own getters answer an order entry's checks, for a caller that has seen they
// are the session's own (own_method): get_quote's answer from the quote book (invalid when the
// getter would ask the broker instead), and get_frozen_margin / get_frozen_commission over every
// instrument with block=True, read together.
nb::object book_quote(nb::handle self, nb::handle id);
struct FrozenAmounts {
  double margin = 0.0, commission = 0.0;
  // FrozenState::into_lots in the hold that read the sums: the fills these amounts no longer
  // count, as they are in the lots.
  unsigned long long into_lots = 0;
};
FrozenAmounts all_frozen(nb::handle self);
// The same in the caller's hold of data_lock (`hold`; taken when empty). The hold is given up
// before any getter is asked; it is still held on return when the sums were all read in it.
FrozenAmounts all_frozen(nb::handle self, std::optional<DataLock>& hold);
// What the session's own get_frozen_pos answers is read from, with data_lock held and `orders`
// the session's _OrderDict: the frozen book's count of close changes, while the book is in step
// with `orders` and no order entry holds back a close (`kept`). An answer read under one mark is
// the answer under the same mark; without `kept` it must be read afresh.
struct FrozenPosMark {
  bool kept = false;
  unsigned long long closes = 0;
};
FrozenPosMark frozen_pos_mark(nb::handle self, nb::handle orders);
// self.get_frozen_pos(id): the session's own answer directly, else through what stands there.
nb::object frozen_pos_asked(nb::handle self, nb::handle id);
// record.update(get_frozen_pos(id)) with the session's own getter, for a caller that holds
// data_lock already; the volumes written are returned.
booking::FrozenVolumes update_frozen_pos_held(nb::handle self, nb::handle id, nb::handle record);
// What update_frozen_pos_held does to a plain dict `record` once the volumes `v` are known.
void put_frozen_pos(nb::handle record, const booking::FrozenVolumes& v);

// get_option_royalty and get_option_magin, which both sessions share.
void add_option_price_methods(nb::dict ns);

}  // namespace vantrel::trader::fees
