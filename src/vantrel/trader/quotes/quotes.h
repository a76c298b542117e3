// Trader quote processing: the tick worker and its quote book, marking positions and the account
// to market, the spread quote of a two-leg combination and the vectorised detail profits.
#pragma once
#include <nanobind/nanobind.h>

#include <string_view>
#include <unordered_map>
#include <vector>

#include "booking/account.h"
#include "py/records.h"
#include "trader/dict_changes.h"

namespace weft {
struct ChanApi;
}

namespace vantrel::trader::quotes {
namespace nb = nanobind;

// _NewQuote, spread_price and _calculate_positiondetail into the TraderApi namespace.
void add_quote_methods(nb::dict ns);
void add_detail_profit(nb::dict ns);  // _calculate_positiondetail

// _calculate_positiondetail itself, for the back-test's namespace.
nb::object calculate_positiondetail(nb::handle self, nb::handle quote, nb::handle VolumeMultiple,
                                    nb::handle LastPrice, nb::handle vol_gt0_expr,
                                    nb::handle is_today_expr, nb::handle buy_long);

// The SpreadQuote of two leg quotes (any mappings with the 23 keys); raises on a missing key.
// `with_limits` adds the spread's own limit prices (the live quote carries them, the back-test's
// does not).
nb::dict spread_price(nb::handle leg1, nb::handle leg2, bool with_limits = true);

// The two legs of a combination id: the text after its last blank, split at "&". False when the
// id does not split into exactly two ids.
bool combination_legs(nb::handle id, nb::object& leg1, nb::object& leg2);
bool is_combination(nb::handle id);

// Whether the broker's snapshot `snapshot` shows a later state of its instrument's market than the
// quote book's entry `entry` (a tick, or an earlier snapshot). Judged by the exchange's stamp that
// both carry (UpdateTime, UpdateMillisec; then the day's Volume at one stamp), never by the order
// they were received in: a snapshot comes on the trading connection and ticks on the market-data
// one, and the trading front answers from its own copy of the market, which may trail the feed, so
// a snapshot received after a tick can show an earlier moment. Stamps half a day apart are taken
// across midnight (a night session). A stamp that does not read shows nothing newer.
bool snapshot_newer(nb::handle snapshot, nb::handle entry);
// Marks the broker's snapshot `quote` (a dict of its own) as it goes on the session's quote
// channel, to be told apart from a tick there: the tick worker writes it only where
// snapshot_newer. A key of the dict, since the channel is the owner's and may take dicts only.
void mark_snapshot(nb::handle quote);
// True when `item`, taken off the quote channel, is a snapshot so marked; the mark leaves it.
bool take_snapshot_mark(nb::handle item);

// The keys of the five book levels of a quote, level 1 first.
struct LevelKeys {
  nb::handle ask_price[5], bid_price[5], ask_volume[5], bid_volume[5];
};
const LevelKeys& level_keys();

}  // namespace vantrel::trader::quotes

namespace vantrel::trader::quotes::detail {

// Numbers of the books as doubles: floats and ints directly, anything else through __float__
// (None and texts raise TypeError, as the arithmetic on them would).
double num(nb::handle v);
// A float object for a double.
nb::object flt(double v);
// The CTP API marks a field without a value with the largest double; a recorder that prints it
// with six digits writes 1.79769e+308. No price or size comes near, so every float from there up
// to the largest double is that mark.
inline constexpr double kNoValueFrom = 1.79769e308;
// True for a price or size that holds no value: None (an empty recorded cell) or the no-value
// mark. A quote hands both on as they came; the books read either as no order on that side.
bool no_value(nb::handle v);
// The price under `key` of a quote, NaN when it holds no value (see no_value).
double price_or_nan(nb::handle quote, nb::handle key);
// True when `v` equals the integer `code` or its one-character text ("1" and 1 alike).
bool is_code(nb::handle v, long code);
// The copy the owner receives of a push.
using rec::snapshot;
// The channel module's direct entry points (weftchannel/chan_api.h), looked up at the first use;
// null when it offers none. Needs the GIL.
const weft::ChanApi* chan_api();
// channel.put(value); what it returned (None when a ThreadChan took the value directly).
nb::object put(nb::handle channel, nb::handle value);
// put(channel, first) then put(channel, second); a ThreadChan takes the two in one step.
void put_two(nb::handle channel, nb::handle first, nb::handle second);
// channel.get(), waiting for an item.
nb::object get(nb::handle channel);
// The owner's copy of the push {key: value, "return": True}, made as the push's own copy would
// be, without building the push first.
nb::object push_copy(nb::handle key, nb::handle value);
// The same push around a value already copied.
nb::object push_of(nb::handle key, nb::handle copied);

// The mark-to-market step of one processed tick of a held instrument, run under data_lock by the
// tick worker. Returns the copies of the position and account pushes (sent after the lock is
// released), or false when the instrument is not held or not in the instrument table.
struct Pushes {
  nb::object position, account;
};

// The inputs of a position's four profits: its volumes (and whether each counts as held) and
// prices.
struct Sides {
  bool held_long = false, held_short = false;
  double pos_long = 0.0, open_long = 0.0, price_long = 0.0;
  double pos_short = 0.0, open_short = 0.0, price_short = 0.0;
};

// A Watched for the records the tick worker notes on every tick: clear() only forgets the note and
// keeps the dict (and where its count of changes is kept), so that noting the same dict again
// reads the count alone instead of looking the dict up among the counted ones.
class Noted {
 public:
  void note(nb::handle d) {
    if (at_ && d_.is(d)) {
      seen_ = *at_;
      noted_ = true;
      return;
    }
    d_ = nb::borrow(d);
    at_ = count_changes(d.ptr()) ? changes_at(d.ptr()) : nullptr;
    seen_ = at_ ? *at_ : 0;
    noted_ = true;
  }
  // Holds `d`, to be read before it is used.
  void hold(nb::handle d) {
    d_ = nb::borrow(d);
    at_ = nullptr;
    seen_ = 0;
    noted_ = true;
  }
  void clear() { noted_ = false; }
  bool unchanged() const { return noted_ && at_ && *at_ == seen_; }
  // Holds `d` itself and nothing changed it since note().
  bool unchanged(nb::handle d) const { return d_.is(d) && unchanged(); }
  const nb::object& get() const { return d_; }
  bool held() const { return noted_ && d_.is_valid(); }

 private:
  nb::object d_;  // held while `at_` is set, which keeps the count where it is
  const unsigned long long* at_ = nullptr;
  unsigned long long seen_ = 0;
  bool noted_ = false;
};

// A book record the worker writes on every tick and copies for the owner, with what it read of
// it: kept while nothing but the worker's own writes (floats) changed the record since.
struct Kept {
  Noted rec;
  bool flat = false;  // its keys and values were all immutable values (see flat_dict)
};
struct KeptAccount : Kept {
  booking::MarkFigures figures;
  double written[9] = {};  // the nine figures of the roll-up as last written
};
struct KeptPosition : Kept {
  bool known = false;  // `sides` and `written` were read
  Sides sides;
  double written[4] = {};  // the four profits as last written
};

// What the tick worker last read of each position detail for the account's sums, in the book's
// order, kept from tick to tick: a detail is read again only when it, its instrument's table
// entry, the book or the table changed since (see dict_changes.h), an option's also when its quote
// or the quote book did; details that cannot be watched are read on every tick. Only the ticking
// instrument's details are written by a tick. Also what it read of the account and of the
// positions it marks.
struct DetailWalk {
  // What marking a detail of the ticking instrument reads of it.
  struct MarkInputs {
    double sign = 0.0, volume = 0.0, open = 0.0, settle = 0.0;
    bool today = false;
  };
  struct Lot {
    Noted rec;  // the detail; held, so that its address stays its own
    nb::object instrument;
    Py_hash_t instrument_hash = -1;  // -1: not a text
    Noted entry;  // its instrument's table entry, when read
    bool counted = false;  // open (Volume > 0): in the sums
    bool option = false;
    double by_date = 0.0, by_trade = 0.0;  // a future's profits
    double volume = 0.0, vm = 0.0, price = 0.0, open = 0.0, sign = 0.0;  // an option's figures
    Noted quote;  // an option's quote, when it had one
    // When marked on a tick of its instrument: what was read for it, with the volume key and
    // trading day it was read with, and the two profits written.
    bool marked = false;
    MarkInputs mark_in;
    nb::object mark_key, mark_day;
    double mark_written[2] = {};
  };
  Noted book, table;  // not unchanged: walk the book afresh
  Noted quotes;  // the quote book the options were valued from; not unchanged: value afresh
  std::vector<Lot> lots;
  KeptAccount account;
  std::unordered_map<PyObject*, KeptPosition> positions;  // by position record (held in `rec`)
};

// The session's attributes that the tick worker reads on every tick, kept while neither the
// session's own attribute dict nor its class changed since they were read (setting, replacing or
// removing any attribute changes the dict). An attribute that its class computes (a descriptor of
// that name, or a look-up of the class's own) is read every time, and so is one that was missing.
class SessionAttrs {
 public:
  enum Name {
    kIsLogin, kUnsubQuote, kQuote, kTable, kTradingDay, kNotify, kChannels, kPosition, kDetails,
    kAccount, kCount
  };
  explicit SessionAttrs(nb::handle self) : self_(self) {}
  // Brings the kept attributes up to date: only a look at the dict's changes when none changed.
  void refresh();
  // The attribute as getattr gives it, raising as getattr does.
  nb::object get(Name n) const;
  // The attribute, or None when the session has none.
  nb::object get_or_none(Name n) const;

 private:
  nb::handle self_;
  Watched dict_;
  unsigned int tag_ = 0;  // the class's version when read; 0: not kept
  nb::object values_[kCount];  // null: read through getattr
};

// What the tick worker already read of the ticking instrument, so that its mark does not read it
// again: the flags hold while `entry` (its table entry, noted when they were read) is the entry the
// mark finds and unchanged since.
struct TickFacts {
  bool single = true;  // the id names no combination
  const Noted* entry = nullptr;  // null: nothing known, read it all
  bool option = false;  // the entry's OptionsType is a call or a put
  bool dce_like = false;  // `exchange`, which the tick's ExchangeID was set to, is DCE or GFEX
  nb::handle exchange;
  // The instrument table the worker read and the id's entry in it; the entry stands while the
  // table is unchanged since the mark's last walk of the books.
  nb::handle table, table_entry;
  // The tick's values under mark_keys(), as its book update found them (an object equal to the
  // tick's, of its type), each null when not known: read from the tick then.
  PyObject* prices[4] = {};
};

// The keys a single instrument's mark reads of its tick, in TickFacts::prices order: LastPrice,
// UpperLimitPrice, LowerLimitPrice, PreSettlementPrice.
struct MarkKeys {
  nb::handle keys[4];
};
const MarkKeys& mark_keys();

bool mark_to_market(const SessionAttrs& attrs, nb::handle quote, nb::handle id,
                    double volume_multiple, const TickFacts& facts, DetailWalk& walk, Pushes& out);

// "1"/1 or "2"/2 under the entry's OptionsType.
bool is_option(nb::handle property);
// DCE and GFEX ticks count their lots by TimeFirstVolume.
bool first_volume_exchange(nb::handle exchange);

// The four profits of a position summary, longs marked at B and shorts at A; a side without
// volume gets NaN. With `keep_unpriced`, a held side whose mark is NaN (a leg outside its limits)
// keeps its last profits instead of turning them into NaN.
void mark_position(nb::handle position, double B, double A, double vm, bool keep_unpriced = false);

// The account's roll-up from its marked sums: PositionProfit, float_profit, Balance (from the
// balance under `base_key` onward), Available and risk_ratio, each written as a float.
void roll_up_account(nb::handle acc, nb::handle base_key, double position_profit,
                     double float_profit);

// A single instrument's mark: its LastPrice within its own limits, else PreSettlementPrice.
// With `known` (TickFacts::prices), the values given there stand for the quote's own.
double mark_price(nb::handle quote, PyObject* const* known = nullptr);

// Leg 1 minus leg 2 of the legs' last prices, NaN unless each lies within its own limits.
double combination_last(nb::handle leg1, nb::handle leg2);

// Characters after the first "." of the host's text of the price tick.
long price_decimals(nb::handle tick);

// Equality as the host's == sees it, without its identity short cut: a NaN never equals itself.
bool equal(nb::handle a, nb::handle b);

// "CALL" for OptionsType 1 (text or number), "PUT" for 2, a null handle otherwise.
nb::handle option_class(nb::handle options_type);

}  // namespace vantrel::trader::quotes::detail
