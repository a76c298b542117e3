// _checkOnRtnTrade: takes each trade return, books it into the trade book, finds its order,
// collects the order's fills until they can be booked together and runs one booking pass over
// them.
//
// A trade whose order is not in the order book yet is set aside, and the worker goes on with the
// later trades of other instruments; those of the same instrument or order wait behind it, so each
// instrument's lots are booked in the order of the fills. The trades set aside are looked up again
// when the order signal moves, in the index the session's stores keep; the book is walked for
// orders put there by other means at most every 50 ms (a walk reads the whole day's book under the
// GIL, and the signal moves with every order change). The stop sentinel ends the worker at once,
// also while trades wait for their orders.
#include <algorithm>
#include <chrono>
#include <deque>
#include <unordered_map>

#include "py/gil.h"
#include "py/interp.h"
#include "trader/responses/responses.h"
#include "trader/trade_returns/internal.h"
#include "trader/trade_returns/trade_returns.h"

namespace vantrel::trader::trade_returns {

void Batch::touch(nb::handle id) {
  for (const nb::object& s : legs_symbols)
    if (s.equal(id)) return;
  legs_symbols.push_back(nb::borrow(id));
}

Num to_num(nb::handle o) {
  PyObject* p = o.ptr();
  if (py::exact_float(p)) return Num::F(PyFloat_AS_DOUBLE(p));
  if (PyLong_Check(p)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (!overflow) {
      if (v == -1 && PyErr_Occurred()) throw nb::python_error();
      return Num::I(v);
    }
  }
  double d = PyFloat_AsDouble(p);
  if (d == -1.0 && PyErr_Occurred()) throw nb::python_error();
  return Num::F(d);
}

nb::object from_num(Num n) {
  PyObject* o = n.is_int ? PyLong_FromLongLong(n.i) : PyFloat_FromDouble(n.f);
  if (!o) throw nb::python_error();
  return nb::steal(o);
}

void set_item(nb::handle d, nb::handle k, nb::handle v) {
  int r = py::exact_dict(d) ? PyDict_SetItem(d.ptr(), k.ptr(), v.ptr())
                            : PyObject_SetItem(d.ptr(), k.ptr(), v.ptr());
  if (r < 0) throw nb::python_error();
}

bool text_is(nb::handle o, const char* t) {
  return PyUnicode_Check(o.ptr()) && PyUnicode_CompareWithASCIIString(o.ptr(), t) == 0;
}

nb::object instrument_of(nb::handle self, nb::handle iid) {
  return item(nb::getattr(self, VTK("_ProductPropertyDict")), iid);
}

bool is_option_entry(nb::handle entry) {
  nb::object t = get_or_none(entry, VTK("OptionsType"));
  if (t.is_none()) return false;
  if (text_is(t, "1") || text_is(t, "2")) return true;
  // A meaning, not a fast path: a plain whole number is a code, a bool or other kind of int is not.
  if (PyLong_CheckExact(t.ptr())) {
    long v = PyLong_AsLong(t.ptr());
    return v == 1 || v == 2;
  }
  return false;
}

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace {

bool contains(nb::handle text, const char* part) {
  Py_ssize_t r = PyUnicode_Find(text.ptr(), nb::str(part).ptr(), 0, PY_SSIZE_T_MAX, 1);
  if (r == -2) throw nb::python_error();
  return r >= 0;
}

// The order's legs: the id after its last blank, split at "&".
std::vector<nb::object> legs_of(nb::handle iid) {
  nb::str id = nb::str(iid);
  nb::object tail = id.attr("rsplit")(" ", 1);
  nb::object last = tail[nb::len(tail) - 1];
  std::vector<nb::object> legs;
  for (nb::handle l : last.attr("split")("&")) legs.push_back(nb::borrow(l));
  return legs;
}

struct Waiting {
  nb::object trade_id, rsp;
  double t;
};

class Worker {
 public:
  explicit Worker(nb::handle self) : self_(self), nat_(native(self)) {}

  void run() {
    nb::object chan = nb::getattr(self_, VTK("_OnRtnTradequeue"));
    chan_ = chan;
    // What comes before the first login is booked, in its order, the moment the login completes.
    if (!wait_for_first_login(self_, chan, inbox_)) return;
    // The books follow the front, never the owner's reader: the pushes of each fill join their
    // lines, and are put between fills.
    HeldPushes held(self_);
    for (;;) {
      nb::object msg;
      const double retry = held.put(self_);
      if (!inbox_.empty()) {
        msg = std::move(inbox_.front());
        inbox_.pop_front();
      } else if (waiting_.empty()) {
        // Nothing more to book at once: the positions and the account catch up before the wait.
        if (!later_.empty() && truthy(chan.attr("empty")())) derive(self_, later_, &turns_);
        msg = retry < 0 ? chan.attr("get")() : get_within(chan, retry);
        if (!msg.is_valid()) continue;
      } else {
        derive(self_, later_, &turns_);
        if (!wait_for_orders(chan, retry < 0 ? kOrderWait : std::min(retry, kOrderWait))) {
          held.put(self_, true);
          return;
        }
        continue;
      }
      double t = wall_seconds();
      if (is_stop(msg)) {
        derive(self_, later_, &turns_);
        held.put(self_, true);
        return;
      }
      if (!wait_for_login(self_)) return;
      intake(msg, t);
      turns_.let_others_run();
    }
  }

 private:
  bool logged_in() { return truthy(nb::getattr(self_, VTK("_is_login"))); }

  static constexpr double kOrderWait = 0.05;

  // Waits for an order signal (at most `most` seconds), reads ahead what came on the channel
  // meanwhile and takes up the trades whose order is now known. False at the stop sentinel.
  bool wait_for_orders(nb::handle chan, double most) {
    if (truthy(chan.attr("empty")())) seen_seq_ = wait_order_change(self_, seen_seq_, most);
    while (!truthy(chan.attr("empty")())) {
      nb::object it = chan.attr("get_nowait")();
      if (is_stop(it)) return false;
      inbox_.push_back(std::move(it));
    }
    if (nat_.stopping.load()) return false;
    if (!logged_in()) return true;
    seen_seq_ = order_seq(self_);
    // One walk of the book answers every waiting trade: it files each order it passes.
    bool walk = std::chrono::steady_clock::now() - last_walk_ >= kWalkGap;
    std::vector<Waiting> still;
    std::vector<Waiting> all = std::move(waiting_);
    waiting_.clear();
    for (Waiting& w : all) {
      nb::object order = held_back(still, w) ? nb::dict() : find_waiting(w.trade_id, walk);
      if (nb::len(order) == 0)
        still.push_back(std::move(w));
      else
        proceed(w.trade_id, w.rsp, order, w.t);
    }
    waiting_ = std::move(still);
    return true;
  }

  // A trade keeps its place behind a waiting trade of the same order or the same instrument, so
  // the lots of an instrument are always booked in the order the fills came.
  static bool held_back(const std::vector<Waiting>& waiting, const Waiting& w) {
    nb::object sys = item(w.rsp, VTK("OrderSysID")), ex = item(w.rsp, VTK("ExchangeID"));
    nb::object iid = item(w.rsp, VTK("InstrumentID"));
    for (const Waiting& s : waiting)
      if (item(s.rsp, VTK("InstrumentID")).equal(iid) ||
          (item(s.rsp, VTK("OrderSysID")).equal(sys) && item(s.rsp, VTK("ExchangeID")).equal(ex)))
        return true;
    return false;
  }

  // The position whose margin rates a fill's booking reads: asked once per instrument in a run of
  // passes that leave their positions for later (a question after each fill would work the
  // position out again from every lot, each time).
  nb::object position_of(nb::handle iid) {
    std::string key = text_of(iid);
    auto at = later_.positions.find(key);
    if (at != later_.positions.end()) return at->second;
    nb::object pos = nb::getattr(self_, VTK("get_position"))(nb::arg("InstrumentID") = iid);
    later_.positions[key] = pos;
    return pos;
  }

  // Whether this pass leaves its positions and account to the run's end: more returns are
  // queued, and the run has not been deriving later for long (the account the order checks
  // read is then at most that much behind).
  bool defers() {
    if (inbox_.empty() && truthy(chan_.attr("empty")())) return false;
    return later_.empty() || std::chrono::steady_clock::now() - later_.since < kDeriveWithin;
  }

  nb::object find_order(nb::handle trade_id) {
    return nb::getattr(self_, VTK("get_order_of_trade"))(trade_id);
  }

  // A trade's order: from the index alone unless `walk`, which a miss then spends. An overriding
  // getter is called as it stands.
  nb::object find_waiting(nb::handle trade_id, bool& walk) {
    if (!own_method(self_, VTK("get_order_of_trade"))) return find_order(trade_id);
    nb::object order = responses::get_order_of_trade(self_, trade_id, walk);
    if (walk && nb::len(order) == 0) {
      walk = false;
      last_walk_ = std::chrono::steady_clock::now();
    }
    return order;
  }

  void intake(nb::handle msg, double t) {
    const unsigned long long word = word_of(msg);
    nb::object rsp = get_or_none(msg, VTK("rsp"));
    if (rsp.is_none() || !truthy(rsp)) return fill_settled(nat_, word);
    nb::object trade_id;
    if (!book_trade(self_, rsp, trade_id, true, word)) return fill_settled(nat_, word);
    set_item(held_, trade_id, rsp);
    // A trade taken in again (a return sent twice) is on its way once, under its newer word.
    auto [at, fresh] = word_of_.try_emplace(text_of(trade_id), word);
    if (!fresh) {
      fill_settled(nat_, at->second);
      at->second = word;
    }
    seen_seq_ = order_seq(self_);
    bool walk = true;
    nb::object order = find_waiting(trade_id, walk);
    if (nb::len(order) == 0) {
      waiting_.push_back({trade_id, rsp, t});
      return;
    }
    if (!waiting_.empty() && held_back(waiting_, {trade_id, rsp, t})) {
      waiting_.push_back({trade_id, rsp, t});
      return;
    }
    proceed(trade_id, rsp, order, t);
  }

  void proceed(nb::handle trade_id, nb::handle rsp, nb::handle order, double t) {
    // Built as one text object from the records' own texts: no round trip through UTF-8.
    static PyObject* head = PyUnicode_FromString(" -收到成交回报:");
    static PyObject* middle = PyUnicode_FromString(",\n对应委托单:");
    if (!head || !middle) throw nb::python_error();
    std::string now = log::now_text();
    PyObject* line =
        PyUnicode_FromFormat("%s%U%S%U%S\n", now.c_str(), head, rsp.ptr(), middle, order.ptr());
    if (!line) throw nb::python_error();
    log_line(self_, nb::steal(line), false);
    Batch b;
    b.counts_traded = true;
    b.names_legs = true;
    b.marks_at_quote = true;
    b.t = t;
    b.order = nb::borrow(order);
    b.order_id = item(order, VTK("order_id"));
    b.rsp = nb::borrow(rsp);
    if (!collect(b, trade_id)) return;
    set_up(b);
    nb::object table = nb::getattr(self_, VTK("_ProductPropertyDict"));
    for (auto& [tid, rec] : b.fills) {
      b.rsp = rec;
      b.trade_id = tid;
      b.taken = get_or_none(held_, tid);
      auto word = word_of_.find(text_of(tid));
      b.word = word == word_of_.end() ? 0 : word->second;
      b.newest_word = std::max(b.newest_word, b.word);
      nb::object iid = item(b.rsp, VTK("InstrumentID"));
      b.position = position_of(iid);
      b.VolumeMultiple = item(item(table, iid), VTK("VolumeMultiple"));
      nb::object ex = item(b.rsp, VTK("ExchangeID"));
      b.is_DCE = text_is(ex, "DCE") || text_is(ex, "GFEX");
      b.is_CZCE = text_is(ex, "CZCE");
      bool leg = text_is(item(b.rsp, VTK("TradeType")), "4");
      b.close_profit = Num::I(0);
      if (text_is(item(b.rsp, VTK("OffsetFlag")), "0"))
        book_open(self_, b);
      else if (leg)
        close_combination(self_, b);
      else
        close_single(self_, b);
      b.marks.emplace_back(b.word, b.close_profit);
    }
    end_pass(self_, b, later_, defers(), &turns_);
    if (b.legs.size() > 1) {
      // A combination's second-leg fills: its first-leg fill booked both legs.
      DataLock hold(self_);
      for (auto& [tid, rec] : b.fills) note_fill_in_lots(self_, b.order_id, tid, rec, b.newest_word, b.t);
    }
    for (auto& [tid, rec] : b.fills) {
      if (PyDict_DelItem(held_.ptr(), tid.ptr()) < 0) PyErr_Clear();
      auto word = word_of_.find(text_of(tid));
      if (word == word_of_.end()) continue;
      fill_settled(nat_, word->second);
      word_of_.erase(word);
    }
  }

  // A collected fill's Trade: the trade book's, or, while a reconnect has cleared the book and the
  // login has not filled it again, the record this worker took in.
  nb::object trade_record(nb::handle tid) {
    nb::object rec = get_or_none(nb::getattr(self_, VTK("_TradeDict")), tid);
    return rec.is_none() ? item(held_, tid) : rec;
  }

  // Records the fill under its order; true when the order's fills can be booked now.
  bool collect(Batch& b, nb::handle trade_id) {
    nb::object ot = nb::getattr(self_, VTK("_order_trade"));
    nb::object ids = get_or_none(ot, b.order_id);
    if (ids.is_none()) {
      nb::list l;
      l.append(trade_id);
      set_item(ot, b.order_id, l);
      ids = l;
    } else if (!PySequence_Contains(ids.ptr(), trade_id.ptr())) {
      ids.attr("append")(trade_id);
    }
    b.legs = legs_of(item(b.order, VTK("InstrumentID")));
    b.fills.clear();
    for (nb::handle tid : nb::list(ids)) b.fills.emplace_back(nb::borrow(tid), trade_record(tid));
    nb::set filled, wanted;
    for (auto& [tid, tr] : b.fills) filled.add(item(tr, VTK("InstrumentID")));
    for (const nb::object& l : b.legs) wanted.add(l);
    if (!filled.equal(wanted)) return false;
    b.price_leg1 = item(b.rsp, VTK("Price"));
    b.price_leg2 = b.price_leg1;
    for (auto& [tid, tr] : b.fills) {
      nb::object iid = item(tr, VTK("InstrumentID"));
      nb::object v = item(tr, VTK("Volume"));
      nb::object had = get_or_none(b.volumes, iid);
      set_item(b.volumes, iid, had.is_none() ? v : from_num(to_num(had) + to_num(v)));
      if (b.legs.size() > 1) {
        if (iid.equal(b.legs[0])) b.price_leg1 = item(tr, VTK("Price"));
        if (iid.equal(b.legs[1])) b.price_leg2 = item(tr, VTK("Price"));
      }
    }
    nb::object first;
    for (auto [k, v] : b.volumes) {
      if (!first.is_valid())
        first = nb::borrow(v);
      else if (!(to_num(first) == to_num(v)))
        return false;
    }
    return true;
  }

  void set_up(Batch& b) {
    nb::object iid = item(b.order, VTK("InstrumentID"));
    bool comb = contains(iid, "&");
    b.trades_list = nb::list();
    if (!text_is(item(b.order, VTK("OrderStatus")), "a")) {
      DataLock hold(self_);
      b.trades_list = nb::getattr(self_, VTK("get_trade_of_order"))(b.order_id);
      nb::object live = get_or_none(nb::getattr(self_, VTK("_OrderDict")), b.order_id);
      // A reconnect may have cleared the order book meanwhile; the login fills it again.
      // An empty list means the order's VolumeTraded does not yet count every fill (its update
      // is still on the way); the list the order holds stays until a complete one comes.
      if (!live.is_none() && nb::len(b.trades_list) > 0) {
        set_item(live, VTK("trades_list"), b.trades_list);
        // One leg: the sum of volume x price. A combination: the first leg's sum minus the
        // second's.
        Num s1 = Num::I(0), s2 = Num::I(0);
        for (nb::handle tr : b.trades_list) {
          Num vp = to_num(item(tr, VTK("Volume"))) * to_num(item(tr, VTK("Price")));
          nb::object ti = item(tr, VTK("InstrumentID"));
          if (!comb || ti.equal(b.legs[0]))
            s1 = s1 + vp;
          else if (b.legs.size() > 1 && ti.equal(b.legs[1]))
            s2 = s2 + vp;
        }
        Num sum = comb ? s1 - s2 : s1;
        set_item(live, VTK("trade_price"), from_num(sum / to_num(item(live, VTK("VolumeTraded")))));
      }
    }
    b.touch(iid);
    for (const nb::object& l : b.legs) b.touch(l);
    b.leg2_close_Direction = nb::str("");
    if (comb && text_is(item(b.order, VTK("CombOffsetFlag")), "0")) {
      b.comb_open = true;
      nb::object oc = nb::getattr(self_, VTK("order_ComTradeID"));
      if (!has_key(oc, b.order_id)) reuse_comtradeid(b, oc);
      if (!has_key(oc, b.order_id)) {
        nb::object next = nb::getattr(self_, VTK("_ComTradeID")) + nb::int_(1);
        nb::setattr(self_, VTK("_ComTradeID"), next);
        set_item(oc, b.order_id, nb::str(next));
      }
      b.comtradeID = item(oc, b.order_id);
    }
  }

  // The ComTradeID of an earlier pass of the same order, found on its first-leg records.
  void reuse_comtradeid(Batch& b, nb::handle oc) {
    nb::list trades = nb::list(b.trades_list);
    if (nb::len(trades) == 0) {
      // No complete list for this pass: look at the fills collected for it.
      for (auto& [tid, tr] : b.fills) trades.append(tr);
    }
    nb::object iid = item(b.order, VTK("InstrumentID")), dir = item(b.order, VTK("Direction"));
    nb::list records =
        nb::list(nb::getattr(self_, VTK("_PositionCombineDetailDict")).attr("values")());
    for (nb::handle tr : trades) {
      nb::object tid = item(tr, VTK("TradeID"));
      for (nb::handle r : records) {
        nb::object leg = item(r, VTK("LegID"));
        if (item(r, VTK("CombInstrumentID")).equal(iid) && PyLong_Check(leg.ptr()) &&
            PyLong_AsLong(leg.ptr()) == 0 && item(r, VTK("Direction")).equal(dir) &&
            item(r, VTK("TradeID")).equal(tid)) {
          set_item(oc, b.order_id, item(r, VTK("ComTradeID")));
          return;
        }
      }
    }
  }

  static constexpr std::chrono::milliseconds kDeriveWithin{100};

  nb::handle self_;
  Native& nat_;
  nb::object chan_;
  Derived later_;
  // A burst of fills is taken one after another without a wait: an order call has the GIL
  // between them, and between the fees of a run's fills.
  py::Turns turns_;
  std::deque<nb::object> inbox_;
  std::vector<Waiting> waiting_;
  nb::dict held_;  // trade_id -> Trade of the fills in open collections
  std::unordered_map<std::string, unsigned long long> word_of_;  // trade_id -> its return's number
  unsigned long long seen_seq_ = 0;
  static constexpr std::chrono::milliseconds kWalkGap{50};
  std::chrono::steady_clock::time_point last_walk_{};
};

}  // namespace

void add_trade_return_methods(nb::dict ns) {
  def_method(ns, "_checkOnRtnTrade", [](nb::handle self) { Worker(self).run(); });
}

}  // namespace vantrel::trader::trade_returns
