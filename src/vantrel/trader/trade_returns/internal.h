// Shared by the units of the trade-return worker: the state of one booking pass and the reading
// of records into the booking rules' values.
#pragma once
#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "booking/lots.h"
#include "booking/trade_account.h"
#include "py/gil.h"
#include "py/methods.h"
#include "trader/books.h"

namespace vantrel::trader::trade_returns {

using booking::Num;

// The working state of one booking pass.
struct Batch {
  double t = 0;      // when the message was taken from the channel
  nb::object order;  // private copy of the order
  nb::object order_id;
  std::vector<nb::object> legs;
  nb::dict volumes;  // leg instrument -> summed Volume of the collected fills
  nb::object price_leg1, price_leg2;
  nb::object trades_list;
  // The order's collected fills, (trade_id, Trade), in collection order, read once for the pass.
  std::vector<std::pair<nb::object, nb::object>> fills;
  std::vector<nb::object> legs_symbols;  // in the order first added
  nb::object leg2_close_Direction;
  bool comb_open = false;
  nb::object comtradeID;
  Num margin_leg1 = Num::F(0.0), margin_leg2 = Num::F(0.0), ExchMargin_leg1 = Num::F(0.0),
      ExchMargin_leg2 = Num::F(0.0);
  std::vector<nb::object> mark1, mark2;

  // per fill
  nb::object rsp, position, VolumeMultiple;
  nb::object trade_id, taken;  // the fill's id and the record the worker took in (None: unknown)
  // The number of the fill's return, and the newest of the pass's (0: unknown; books.h).
  unsigned long long word = 0, newest_word = 0;
  // What the current fill's close added to the lots' close profit (closing.cpp), and each fill's
  // number and close profit, in the order of `fills`, for the account's working-out.
  Num close_profit;
  std::vector<std::pair<unsigned long long, Num>> marks;
  bool is_DCE = false, is_CZCE = false;
  // The live session's pass: the order returns' traded lots are told of each fill booked.
  bool counts_traded = false;
  // The live session's pass: the leg records it files carry combination numbers of the session's
  // own, which the front's answer replaces (the back-test's numbers are the front's).
  bool names_legs = false;
  // The live session's pass: a lot it opens is marked at its instrument's quote, as the broker
  // marks it (the back-test values a lot at its fill price until its instrument's next quote).
  bool marks_at_quote = false;

  void touch(nb::handle id);
};

// The wall clock in seconds, as a pass's `t` and the account's local_timestamp read it.
double wall_seconds();

// ---- reading and writing numbers ----
Num to_num(nb::handle o);
nb::object from_num(Num n);
inline Num field_num(nb::handle rec, nb::handle k) { return to_num(item(rec, k)); }
inline std::string field_text(nb::handle rec, nb::handle k) { return text_of(item(rec, k)); }
void set_item(nb::handle d, nb::handle k, nb::handle v);
bool text_is(nb::handle o, const char* t);

// An instrument's table entry (KeyError when it is missing), and the option test on it.
nb::object instrument_of(nb::handle self, nb::handle iid);
bool is_option_entry(nb::handle entry);

// ---- records as the booking rules read them ----
// The lot fields of a PositionDetail record (not its instrument's), and the changed ones written
// back; the fields of a PositionCombineDetail record.
void read_lot(nb::handle rec, booking::Lot& l);
// read_lot, answered from the lot's last read while nothing has written the lot since.
void read_lot_kept(nb::handle rec, booking::Lot& l);
void write_lot(nb::handle rec, const booking::Lot& l, unsigned bits);
void read_leg(nb::handle rec, booking::LegRecord& r);

// Books a trade return under data_lock: a NUL trade type becomes "0", FrontID_SessionID and
// trade_id (ExchangeID_OrderSysID_TradeID, set in `trade_id`) are added and the record is stored
// in _TradeDict. False, with nothing changed, when the trade book has that id already, unless
// only a query answer put it there ahead of the return (fills_answered_first): the book's record
// then takes the return in and becomes `rsp`.
// `on_the_way`: in the same hold, the fill is noted as on its way to the lots (note_fill_taken).
// `word`: the return's number; a newer answer that filed the trade keeps its record as it is.
bool book_trade(nb::handle self, nb::object& rsp, nb::object& trade_id, bool on_the_way = false,
                unsigned long long word = 0);

// With data_lock held, in the hold that put the pass's current fill into the lots or found it
// there: the order's traded lots count it as booked. (A combination's first-leg fill books both
// legs; every fill of the pass is told again at its end, which changes nothing told before.)
void fill_in_lots(nb::handle self, const Batch& b);

// Whether the lots were rebuilt from the broker since the current fill was received (the door,
// word_may_write_book): a connect came since, or the connection's first position-detail answer,
// as old as its first message, came after the fill and so holds it. That answer holds the fill
// already, so it is not booked again. A fill the binding's thread did not number is judged by
// the trade book's record (a reconnect cleared the one taken in). Call it under data_lock, in
// the same hold as the booking.
bool fill_in_rebuilt_books(nb::handle self, const Batch& b);

// ---- the steps of a pass ----
void book_open(nb::handle self, Batch& b);          // opening fills
void close_single(nb::handle self, Batch& b);       // single-instrument closes
void close_combination(nb::handle self, Batch& b);  // leg fills of combination orders

// What a pass derives from the whole books rather than from its own fills: the positions of the
// instruments it touched (each a walk of every lot of an instrument) and the account. While more
// returns wait, passes leave them here and a run of passes derives them once, at its end: a burst
// of fills is booked in time that grows with the burst, not with its square, and the books are
// current when the burst has been booked. The account's fills wait beside the account's own
// working-out (responses/account_work.h), where an order's funds check takes them up first.
struct Derived {
  std::vector<nb::object> ids;  // instruments touched, in the order first touched
  size_t passes = 0;
  // Each instrument's position as the run's first fill of it found it: its margin rates serve the
  // run's later fills (the rates do not move with the lots).
  std::unordered_map<std::string, nb::object> positions;
  std::chrono::steady_clock::time_point since{};  // when the first pass was left here
  bool empty() const { return passes == 0; }
};
// The pass's combination margin, trade push and save; the positions and the account go to
// `later`, and are derived at once unless `defer` (derive them before waiting for more returns).
// `turns`, when given, lets other threads have the GIL between the fills whose fees it asks and
// the positions it derives.
void end_pass(nb::handle self, Batch& b, Derived& later, bool defer, py::Turns* turns = nullptr);
// The positions and the account left in `later`.
void derive(nb::handle self, Derived& later, py::Turns* turns = nullptr);
// What the lots of the position-detail book give the account, summed over the instruments
// (data_lock held); only instruments whose lots changed since the last call are read again.
booking::InstrumentTotals lot_totals(nb::handle self);

}  // namespace vantrel::trader::trade_returns
