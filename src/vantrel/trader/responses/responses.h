// Internal to the response worker and its branches: the unpacked message, the file paths and the
// small helpers the branches share.
#pragma once
#include <string>
#include <vector>

#include "py/methods.h"
#include "py/polars.h"
#include "trader/books.h"

namespace vantrel::trader::responses {

// One CallbackMessage as the worker hands it to a branch.
struct Message {
  nb::object msg;         // the message itself
  nb::object rsp;         // the record's field map, or None
  nb::object id;          // nRequestID
  nb::object kw;          // {reqfunc, reqoper}
  bool record = false;    // rsp holds a non-empty record
  bool last = false;      // bIsLast
  bool backtest = false;  // the back-test session's twin of the branch
};

// The files of the log folder, formed once when the worker starts.
struct Paths {
  std::string filename, filenameclass, positiondetail, positionsfile, positioncombinfile, tradefile,
      orderfile, accountfile;
};

using Branch = void (*)(nb::handle self, const Message& m, const Paths& p);

struct Route {
  const char* name;
  Branch branch;
  std::string (*problem)(nb::handle rsp) = nullptr;  // why a record cannot be booked, or ""
};

// The response worker's loop over _sendOnRspqueue; `backtest` selects the back-test session's
// rules for error and empty answers and its twins of the branches.
void checkrsp(nb::handle self, const std::vector<Route>& routes, bool backtest);
// The login-chain and book branches in the order the back-test worker tries them.
const std::vector<Route>& backtest_routes();

// Branches, one per callback family.
void on_authenticate(nb::handle self, const Message& m, const Paths& p);
void on_user_login(nb::handle self, const Message& m, const Paths& p);
void on_settlement_info(nb::handle self, const Message& m, const Paths& p);
void on_settlement_confirm(nb::handle self, const Message& m, const Paths& p);
void on_instrument(nb::handle self, const Message& m, const Paths& p);
void on_classified_instrument(nb::handle self, const Message& m, const Paths& p);
void on_trading_account(nb::handle self, const Message& m, const Paths& p);
void on_position_detail(nb::handle self, const Message& m, const Paths& p);
void on_investor_position(nb::handle self, const Message& m, const Paths& p);
void on_combine_detail(nb::handle self, const Message& m, const Paths& p);
void on_depth_market_data(nb::handle self, const Message& m, const Paths& p);
// On the binding's thread: the session's own snapshot, made into the record its branch books, goes
// to the caller waiting for it at once (the message then carries that record and is noted handed).
void hand_over_snapshot(nb::handle self, nb::handle msg);
void on_order(nb::handle self, const Message& m, const Paths& p);
void on_trade(nb::handle self, const Message& m, const Paths& p);
void on_margin_rate(nb::handle self, const Message& m, const Paths& p);
void on_commission_rate(nb::handle self, const Message& m, const Paths& p);
void on_broker_trading_params(nb::handle self, const Message& m, const Paths& p);
void on_option_trade_cost(nb::handle self, const Message& m, const Paths& p);
void on_option_comm_rate(nb::handle self, const Message& m, const Paths& p);
void on_comb_leg(nb::handle self, const Message& m, const Paths& p);

// Units adding their methods to the TraderApi namespace.
void add_worker(nb::dict ns);         // _checkrsp, _query_answer, _local_req
void add_answer_wait(nb::dict ns);    // _query_answer
void add_frames(nb::dict ns);         // sort_by_datetime, align_and_vstack, _volume_zero
void add_frame_helpers(nb::dict ns);  // sort_by_datetime, align_and_vstack
// The CSV writer's loop; the back-test writer has nothing to save for "trade".
// Look-ups over the order and trade books that the back-test shares: deep copies in book order,
// an empty filter argument filtering nothing.
nb::list get_symbol_trade(nb::handle self, nb::handle InstrumentID);
nb::list get_symbol_order(nb::handle self, nb::handle InstrumentID, nb::handle OrderStatus,
                          nb::handle CombOffsetFlag, nb::handle Direction, nb::handle OrderMemo);
// `walk`: on a miss of the index, walk the book for an order filed by other means than the
// session's stores (the method's answer); false answers from the index alone.
nb::object get_order_of_trade(nb::handle self, nb::handle trade_id, bool walk = true);
// With data_lock held: the trade book's own records of the order record `order`, in book order
// (none while the order has no exchange order number).
std::vector<nb::object> trades_of_order(nb::handle self, nb::handle order);

// `kept_order_file`: order.csv is rewritten from the rows that changed (save_order_file) and the
// order mirror is framed when read (add_order_mirror), instead of both being framed per request.
// `order_gap`, `trade_gap`: the least seconds between two writes of order.csv, and of the trade
// files (none when 0). `heap_gap`: the least seconds between two returns of the C heap's free
// pages to the system, after a round of writes (never when 0).
void save_data(nb::handle self, bool with_trades, bool (*defer)(nb::handle self) = nullptr,
               bool kept_order_file = false, double order_gap = 0, double trade_gap = 0,
               double heap_gap = 0);
// Rewrites order.csv at `path` from the rows that changed since the last write and marks the
// order mirror stale; false when the book holds what only the full framing writes (nothing is
// written then).
bool save_order_file(nb::handle self, const std::string& path);
// order.csv written now, as the CSV writer writes it (not under data_lock).
void write_order_file_now(nb::handle self);
// _OrderData as a property: framed from the order book when read after the book changed.
void add_order_mirror(nb::dict ns);
// The order book changed: the mirror _OrderData is framed again when next read.
void mark_order_mirror(nb::handle self);
// A book's CSV text from its records (dicts) as the polars writer gives a table framed from
// them; false when they hold a value or a column's mix of types that only the framing writes.
bool book_text(nb::handle rows, std::string& out);
// The trade books' files: trade.csv as the CSV writer writes it after fills (one trade per
// instrument, side and trade id, in time order), position-detail and combination-leg files by open
// date, trade id and side, and trade.csv as a login's trade answer writes it (every trade, in
// time order).
enum class TradeBook { kTrades, kDetails, kCombineDetails, kTradeAnswer };
// A trade file's text formed from its book (data_lock held), with the rows and in the order the
// mirror's framing gives them; false when the book holds what only the framing writes or orders,
// or the session's class reads the mirror or orders the trades its own way (the caller frames it
// then).
bool trade_file_text(nb::handle self, TradeBook which, nb::handle book, std::string& out);
// The same for the CSV writer (kTrades, kDetails, kCombineDetails), taking data_lock itself: the
// records changed since its last write are read in slices, each in a hold of its own (the
// session's _trade_file_slice bounds a slice's records), and the text is formed after them.
// `out` stays empty for an empty book (nothing to write); false as above.
bool kept_trade_text(nb::handle self, TradeBook which, std::string& out);
// Writes the text to `path` whole (a reader never finds it half written), without the GIL; a
// failed write is reported as write_book_file reports one.
void write_text_file(nb::handle self, const std::string& path, const std::string& text);

// The account's and the position summaries' DataFrame mirrors (_AccountData, _PositionData) as
// properties framed when read: an answer keeps the copies of the records it framed before, and
// the first read after it frames them. So the answers that follow every settled order cost no
// DataFrame each. `lazy_mirrors`: whether the session's class reads them through the properties
// (else the caller frames and sets the mirror itself). Under data_lock: `keep_frame_rows` keeps
// the rows unless a build that started later is already kept, and says whether it did.
enum class Mirror { kAccount, kPositions };
bool lazy_mirrors(nb::handle self);
bool keep_frame_rows(nb::handle self, FrameTurn& turn, unsigned long long mine, Mirror which,
                     nb::handle rows);
// The same for _TradeData, _PositionDetailData and _PositionCombineDetailData, framed from their
// books (as the trade files hold them) when read after `mark_trade_mirrors`.
void mark_trade_mirrors(nb::handle self);
// One of them framed from its book when next read, as the file `which` holds it.
void mark_trade_mirror(nb::handle self, TradeBook which);
void add_lazy_mirrors(nb::dict ns);

// Writes one of the session's CSV files; a failed write is reported (frame::write_failed) and the
// worker goes on, since the books themselves are whole.
void write_book_file(nb::handle self, nb::handle df, const std::string& path);
void add_lookups(nb::dict ns);     // order and trade look-ups and their DataFrame forms
void add_csv_writer(nb::dict ns);  // _save_data
void add_all(nb::dict ns);

// ---- shared helpers ----

inline nb::object attr(nb::handle self, nb::handle name) { return nb::getattr(self, name); }
inline nb::object key(nb::handle mapping, nb::handle k) { return item(mapping, k); }
inline void put(nb::handle mapping, nb::handle k, nb::handle v) {
  if (PyObject_SetItem(mapping.ptr(), k.ptr(), v.ptr()) < 0) throw nb::python_error();
}
// The same for a key named at run time (a loop over a list of names); a literal name is VTK("...").
inline nb::object key(nb::handle mapping, const char* k) { return item(mapping, py::named(k)); }
inline void put(nb::handle mapping, const char* k, nb::handle v) { put(mapping, py::named(k), v); }
inline bool has(nb::handle mapping, nb::handle k) { return has_key(mapping, k); }
inline std::string text(nb::handle o) { return text_of(o); }
inline double num(nb::handle o) {
  double v = PyFloat_AsDouble(o.ptr());
  if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return v;
}
inline bool is_login(nb::handle self) { return truthy(nb::getattr(self, VTK("_is_login"))); }
// The answer's request was asked on the current connection, within or after its login chain.
inline bool of_current_chain(nb::handle self, nb::handle id) {
  long long n = 0;
  return nb::try_cast(id, n) && n >= native(self).chain_start.load();
}

// Whether `v` is one of the code texts.
inline bool in_codes(nb::handle v, std::initializer_list<const char*> codes) {
  for (const char* c : codes)
    if (is_text(v, c)) return true;
  return false;
}

// An option: OptionsType "1"/"2", as text or as the number.
bool is_option_type(nb::handle options_type);

// A book update: a new key takes the record itself, an existing entry takes every field in place.
nb::object upsert(nb::handle book, nb::handle k, nb::handle record);
// upsert of the answer `m`'s record under `k` of `book`, when the door lets the answer write it
// (word_may_write): a record a newer word wrote stays as it is and is returned; None when the
// book holds no such record and the answer may not add it (received before the connect that
// emptied the book). data_lock held.
nb::object upsert_word(nb::handle self, const Message& m, WordBook which, nb::handle book,
                       const std::string& k);
// The login chain's answer for order `order_id` booked into the record the book holds for it, in
// place; the answer itself becomes the record of an order the book does not hold.
nb::object rebook_order(nb::handle book, nb::handle order_id, nb::handle answer);

// A shallow copy of a dict.
inline nb::object copy_dict(nb::handle d) {
  PyObject* c = PyDict_Copy(d.ptr());
  if (!c) throw nb::python_error();
  return nb::steal(c);
}

// A new dict {k: v, ...}.
nb::dict dict_of(std::initializer_list<std::pair<const char*, nb::handle>> items);

// sendreq with a fresh record {no_back: True} plus the given entries.
void queue_no_back(nb::handle self, const char* name,
                   std::initializer_list<std::pair<const char*, nb::handle>> extra = {});

// The legs of a combination id as quotes::combination_legs reads them, both non-empty; false when
// it names no two legs.
bool comb_legs_of(nb::handle comb_id, nb::object& leg1, nb::object& leg2);
// The same, raising ValueError when it names no two legs.
std::pair<nb::object, nb::object> comb_legs(nb::handle comb_id);

// An ExpireDate read as %Y%m%d; false when it is no such date.
bool read_expire_date(nb::handle expire, int& y, unsigned& m, unsigned& d);

// Why a broker record of that answer cannot be booked, or "" when it can.
std::string position_detail_problem(nb::handle rsp);
std::string combine_detail_problem(nb::handle rsp);
std::string order_problem(nb::handle rsp);
std::string trade_problem(nb::handle rsp);
std::string instrument_problem(nb::handle rsp);

// Today's local date as "%Y%m%d".
inline std::string today_ymd() { return log::now_format("%Y%m%d"); }

// The caller of request `id` gets `answer`, unless the request asked for none (no_back).
void answer_request(nb::handle self, nb::handle id, nb::handle answer);

// A book's frame is built from copies of its records taken under data_lock, and the build itself
// runs without the lock: it lets the GIL go, and order entries would otherwise wait for the lock
// through it. Both under data_lock: `copy_records` takes the copies and a turn; `set_frame` sets
// the frame unless a build that started later is already set, and says whether it did.
nb::list copy_records(nb::handle records, FrameTurn& turn, unsigned long long& mine);
bool set_frame(nb::handle self, FrameTurn& turn, unsigned long long mine, nb::handle name,
               nb::handle df);

// The position push of the whole cache, or of the given ids: the push itself, and the push made.
nb::dict positions_push(nb::handle pos);
void push_positions(nb::handle self, nb::handle pos);

}  // namespace vantrel::trader::responses
