// The four rate getters and the blocking query under them. Rates are asked of the broker once per
// instrument and kind and then answered from the instrument record.
#include <mutex>

#include "py/gil.h"
#include "trader/rate_keys.h"
#include "trader/fees/support.h"
#include "trader/session/session.h"

namespace vantrel::trader::fees {

Query blocking_query(nb::handle self, const char* reqfuncname, nb::handle kw, bool first) {
  Native& nat = native(self);
  Query q;
  // A stopped session asks nothing more: its caller is answered at once.
  if (nat.stopping.load()) return q;
  nb::object before = get_or_none(kw, VTK("nRequestID"));
  auto queued = [&] {
    nb::object after = get_or_none(kw, VTK("nRequestID"));
    q.queued = !after.is_none() && (before.is_none() || !after.equal(before));
    if (q.queued) q.id = after;
    return q.queued;
  };
  responses::put(kw, VTK("wait_return"), Py_True);
  // Logged in only: before that the login chain's steps go first.
  if (first && truthy(nb::getattr(self, VTK("_is_login")))) {
    // Ahead of every query waiting in the channel: its outcome comes by its own id, so it needs
    // no turn among the callers that take theirs from the shared channel in queue order.
    nb::object item;
    {
      TakenRequest taken(kw);
      send_claimed(self, nb::str(reqfuncname), kw);
      item = taken.item();
    }
    if (!queued()) return q;
    if (item.is_valid()) put_first_query(self, item);
    nb::object outcome = wait_outcome(self, q.id);
    if (outcome.is_valid()) q.outcome = outcome;
    return q;
  }
  std::unique_lock<std::timed_mutex> turn(nat.query_turn, std::defer_lock);
  // Callers queue for the turn one after another; once the session stops, each leaves at once.
  py::without_gil([&] {
    while (!turn.try_lock_for(std::chrono::milliseconds(50)))
      if (nat.stopping.load()) return;
  });
  if (!turn.owns_lock()) return q;

  sendreq(self, nb::str(reqfuncname), kw);
  if (!queued()) return q;

  // The sender puts one outcome for each waiting request, in queue order; holding the turn from
  // the queueing to the outcome makes the next outcome ours. A session that stops never answers.
  static nb::handle empty = nb::object(nb::module_::import_("queue").attr(VTK("Empty"))).release();
  nb::object outcomes = nb::getattr(self, VTK("_BackSuccFail"));
  for (;;) {
    try {
      q.outcome = outcomes.attr(VTK("get"))(nb::arg("timeout") = 0.1);
      return q;
    } catch (nb::python_error& e) {
      if (!e.matches(empty)) throw;
      if (nat.stopping.load()) return q;
    }
  }
}

namespace {

using rate_keys::Keys;

struct RateKind {
  const char* request;
  Keys caller_keys;  // copied from the arguments into the request record
  Keys zero_keys;    // result keys that start as 0
  Keys record_keys;  // result keys that start as the record's own values
  const char* cache_key;
  Keys hit_keys;     // read from the record when it holds the rates
  Keys answer_keys;  // copied from the broker's answer
  const char* head;  // the text before the instrument id in both log lines
  const char* failed;
  const char* timed_out;
};

const Keys& kMarginMoneyVolume = rate_keys::kMargin;
using rate_keys::kCommission;
using rate_keys::kOptionCommission;
using rate_keys::kTradeCost;

Keys joined(const Keys& a, const Keys& b) {
  Keys out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

const RateKind& margin_kind() {
  static const RateKind k{"ReqQryInstrumentMarginRate",
                          {"InstrumentID"},
                          kMarginMoneyVolume,
                          {"LongMarginRatio", "ShortMarginRatio"},
                          "LongMarginRatioByMoney",
                          joined(kMarginMoneyVolume, {"LongMarginRatio", "ShortMarginRatio"}),
                          kMarginMoneyVolume,
                          " -查询合约",
                          "保证金率超时或其他错误,请检查网络",
                          "保证金率超时,请检查网络"};
  return k;
}
const RateKind& commission_kind() {
  static const RateKind k{"ReqQryInstrumentCommissionRate",
                          {"InstrumentID"},
                          kCommission,
                          {},
                          "OpenRatioByMoney",
                          kCommission,
                          kCommission,
                          " -查询合约",
                          "手续费率超时或其他错误,请检查网络",
                          "手续费率超时,请检查网络"};
  return k;
}
const RateKind& option_margin_kind() {
  static const RateKind k{
      "ReqQryOptionInstrTradeCost",
      {"InstrumentID", "InputPrice", "UnderlyingPrice", "HedgeFlag"},
      joined(kTradeCost, joined(kMarginMoneyVolume, {"LongMarginRatio", "ShortMarginRatio"})),
      {},
      "FixedMargin",
      kTradeCost,
      kTradeCost,
      " -查询期权",
      "保证金超时或其他错误,请检查网络",
      "保证金超时,请检查网络"};
  return k;
}
const RateKind& option_commission_kind() {
  static const RateKind k{"ReqQryOptionInstrCommRate",
                          {"InstrumentID"},
                          kOptionCommission,
                          {},
                          "OpenRatioByMoney",
                          kOptionCommission,
                          kOptionCommission,
                          " -查询期权",
                          "手续费超时或其他错误,请检查网络",
                          "手续费超时,请检查网络"};
  return k;
}

// The result keys in order: the zero keys, then those of the record (the margin getter keeps the
// order by-money, by-volume, own ratios, which is zero keys first).
nb::dict defaults_of(const RateKind& k, nb::handle rec) {
  nb::dict d;
  nb::object zero = nb::int_(0);
  for (const char* name : k.zero_keys) responses::put(d, name, zero);
  for (const char* name : k.record_keys) responses::put(d, name, key(rec, name));
  return d;
}

nb::dict from_record(const RateKind& k, nb::handle rec) {
  nb::dict d = defaults_of(k, rec);
  for (const char* name : k.hit_keys) responses::put(d, name, key(rec, name));
  return d;
}

void log_rate(nb::handle self, const RateKind& k, nb::handle id, const char* tail) {
  log_line(self, now_text() + k.head + text(id) + tail + "\n");
}

double answer_timeout(nb::handle self) {
  return session::seconds_setting(self, "_rate_answer_timeout", 30.0);
}

// The number the back-test's pump gave the request `kw` (it files each request under its own
// number in _ReqID), or none when it was not sent.
nb::object pump_number(nb::handle self, nb::handle kw) {
  nb::object filed = nb::getattr(self, VTK("_ReqID"));
  nb::object items = nb::list(filed.attr("items")());
  for (Py_ssize_t k = nb::len(items) - 1; k >= 0; --k) {
    nb::object pair = items[k];
    if (nb::object(pair[1]).is(kw)) return pair[0];
  }
  return nb::none();
}

// The back-test's query road: its sendreq reaches no broker, so the wait for the outcome is
// bounded by _backtest_query_wait and ends in the time-out line with the zero rates. An answer
// reaches the getter as in the live session: by the request's number.
nb::object unanswered_lookup(nb::handle self, const RateKind& k, nb::handle id, nb::handle rec,
                             nb::dict kw) {
  static nb::handle empty = nb::object(nb::module_::import_("queue").attr("Empty")).release();
  nb::dict defaults = defaults_of(k, rec);
  kw["wait_return"] = true;
  nb::getattr(self, "sendreq")(nb::str(k.request), kw);
  try {
    double bound = session::seconds_setting(self, "_backtest_query_wait", 1.0);
    nb::object outcome =
        nb::getattr(self, VTK("_BackSuccFail")).attr("get")(nb::arg("timeout") = bound);
    if (outcome.is_none()) {
      log_rate(self, k, id, k.failed);
      return defaults;
    }
    nb::object number = pump_number(self, kw);
    nb::object answer =
        number.is_none() ? nb::none() : wait_answer(self, number, answer_timeout(self));
    if (answer.is_none()) {
      log_rate(self, k, id, k.timed_out);
      return defaults;
    }
    if (!answer.is(Py_True)) defaults.update(nb::borrow<nb::dict>(answer));
    if (!has_key(rec, nb::str(k.cache_key))) rec.attr("update")(defaults);
    return defaults;
  } catch (nb::python_error& e) {
    if (!e.matches(empty) && !e.matches(PyExc_Exception)) throw;
  }
  log_rate(self, k, id, k.timed_out);
  return defaults;
}

// args: the caller's values of k.caller_keys, in order.
nb::object lookup(nb::handle self, const RateKind& k, const std::vector<nb::handle>& args,
                  bool block, bool broker = true) {
  nb::handle id = args[0];
  nb::object rec = item(nb::getattr(self, VTK("_ProductPropertyDict")), id);
  if (has_key(rec, py::named(k.cache_key))) return from_record(k, rec);
  nb::dict defaults = defaults_of(k, rec);
  if (!block) return defaults;
  if (!broker) {
    nb::dict kw;
    for (size_t i = 0; i < k.caller_keys.size(); ++i) kw[k.caller_keys[i]] = args[i];
    return unanswered_lookup(self, k, id, rec, kw);
  }

  nb::dict kw;
  for (size_t i = 0; i < k.caller_keys.size(); ++i) kw[k.caller_keys[i]] = args[i];
  Query q = blocking_query(self, k.request, kw);
  // Nothing queued: rates for this instrument arrived meanwhile (an answer for its product).
  if (!q.queued) return has_key(rec, nb::str(k.cache_key)) ? from_record(k, rec) : defaults;

  if (q.outcome.is_none()) {
    log_rate(self, k, id, k.failed);
    // An empty answer (the broker has no such rate) comes with zeros and is kept as zeros; a
    // refused, unsent or unanswered query is not: its rates are asked again next time.
    if (!wait_answer(self, q.id, 0).is_none()) rec.attr(VTK("update"))(defaults);
    return defaults;
  }
  try {
    nb::object answer = wait_answer(self, q.id, answer_timeout(self));
    if (answer.is_none()) throw std::runtime_error("no answer");
    nb::dict merged = defaults_of(k, rec);
    for (const char* name : k.answer_keys) responses::put(merged, name, key(answer, name));
    if (!has_key(rec, nb::str(k.cache_key))) rec.attr(VTK("update"))(merged);
    return merged;
  } catch (nb::python_error&) {
  } catch (std::exception&) {
  }
  log_rate(self, k, id, k.timed_out);
  return defaults;
}

}  // namespace

void add_rate_methods(nb::dict ns) {
  ns[VTK("_rate_answer_timeout")] = 30.0;  // seconds a rate getter waits for its answer
  def_method(
      ns, "get_symbol_marginrate",
      [](nb::handle self, nb::handle InstrumentID, nb::handle block) {
        return lookup(self, margin_kind(), {InstrumentID}, truthy(block));
      },
      nb::arg("InstrumentID") = "", nb::arg("block").none() = true);
  def_method(
      ns, "get_symbol_commission",
      [](nb::handle self, nb::handle InstrumentID, nb::handle block) {
        return lookup(self, commission_kind(), {InstrumentID}, truthy(block));
      },
      nb::arg("InstrumentID") = "", nb::arg("block").none() = true);
  def_method(
      ns, "get_option_marginrate",
      [](nb::handle self, nb::handle InstrumentID, nb::handle InputPrice,
         nb::handle UnderlyingPrice, nb::handle HedgeFlag, nb::handle block) {
        return lookup(self, option_margin_kind(),
                      {InstrumentID, InputPrice, UnderlyingPrice, HedgeFlag}, truthy(block));
      },
      nb::arg("InstrumentID"), nb::arg("InputPrice").none(), nb::arg("UnderlyingPrice") = 0,
      nb::arg("HedgeFlag") = "1", nb::arg("block").none() = true);
  def_method(
      ns, "get_option_commission",
      [](nb::handle self, nb::handle InstrumentID, nb::handle block) {
        return lookup(self, option_commission_kind(), {InstrumentID}, truthy(block));
      },
      nb::arg("InstrumentID") = "", nb::arg("block").none() = true);

  add_option_price_methods(ns);
}

nb::object option_rates(nb::handle self, OptionRate which, const std::vector<nb::handle>& args,
                        bool block, bool broker) {
  const RateKind& k =
      which == OptionRate::kMargin ? option_margin_kind() : option_commission_kind();
  return lookup(self, k, args, block, broker);
}

void add_option_price_methods(nb::dict ns) {
  // Option premium and seller margin of one contract; the price may be a column expression.
  def_method(
      ns, "get_option_royalty",
      [](nb::handle self, nb::handle InstrumentID, nb::handle InputPrice) {
        nb::object ins = item(nb::getattr(self, VTK("_ProductPropertyDict")), InstrumentID);
        return nb::object(InputPrice * key(ins, VTK("VolumeMultiple")));
      },
      nb::arg("InstrumentID"), nb::arg("InputPrice"));
  def_method(
      ns, "get_option_magin",
      [](nb::handle self, nb::handle InstrumentID, nb::handle InputPrice,
         nb::handle UnderlyingPrice, nb::handle HedgeFlag, nb::handle block) -> nb::object {
        nb::object ins = item(nb::getattr(self, VTK("_ProductPropertyDict")), InstrumentID);
        nb::object premium = InputPrice * key(ins, VTK("VolumeMultiple"));
        nb::object rates = nb::getattr(self, VTK("get_option_marginrate"))(
            InstrumentID, InputPrice, UnderlyingPrice, HedgeFlag, block);
        nb::object fixed = key(rates, VTK("FixedMargin")), mini = key(rates, VTK("MiniMargin"));
        if (nb::isinstance(InputPrice, pl::polars().attr(VTK("Expr")))) {
          nb::list both;
          both.append(premium + pl::lit(fixed));
          both.append(pl::lit(mini));
          return pl::polars().attr(VTK("max_horizontal"))(both);
        }
        nb::object margin = premium + fixed;
        return (mini > margin) ? mini : margin;
      },
      nb::arg("InstrumentID"), nb::arg("InputPrice").none(), nb::arg("UnderlyingPrice") = 0,
      nb::arg("HedgeFlag") = "1", nb::arg("block").none() = true);
}

}  // namespace vantrel::trader::fees
