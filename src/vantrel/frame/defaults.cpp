/*
 * Holds one process-wide set of default objects, which make_all fills and the four accessors hand
 * out by reference. make_all must run first, since until then the two topics are null handles.
 * own_if_default recognises a default by identity, so a second make_all would put new objects in
 * place and the earlier ones would no longer match.
 */
#include "frame/defaults.h"

#include <utility>

namespace vantrel::defaults {
namespace {

struct All {
  TraderDefaults trader, trader_backtest;
  MdDefaults md, md_backtest;
};

All& all() {
  static All* a = new All();  // never destroyed: it holds Python objects
  return *a;
}

nb::dict md_rates() {
  nb::dict d;
  d["Session"] = 6;
  d["ReqQry"] = 1;
  d["OrderInsert"] = 6;
  d["OrderAction"] = 6;
  return d;
}

nb::dict trader_rates() {
  nb::dict d = md_rates();
  d["order_exe"] = 10;
  d["ex_order_exe"] = 10;
  return d;
}

// Builds a new dict at each call, as the other builders here do, so that no two default sets share
// a container.
nb::dict reqfunc_kw() {
  nb::dict d;
  d["reqfunc"] = "";
  return d;
}

TraderDefaults make_trader(nb::handle tdapi) {
  TraderDefaults t;
  t.PrivateTopic = tdapi.attr("THOST_TERT_QUICK");
  t.PublicTopic = tdapi.attr("THOST_TERT_QUICK");
  t._FTDmaxsize = trader_rates();
  t.Notify = nb::dict();
  t.MarketDataqueue = nb::list();
  t.sendreq_kw = nb::dict();
  t.to_dict_kw = reqfunc_kw();
  return t;
}

MdDefaults make_md() {
  MdDefaults m;
  m.Notify = nb::dict();
  m._FTDmaxsize = md_rates();
  m.sendreq_kw = nb::dict();
  m.to_dict_kw = reqfunc_kw();
  return m;
}

}  // namespace

const TraderDefaults& trader() { return all().trader; }
const TraderDefaults& trader_backtest() { return all().trader_backtest; }
const MdDefaults& md() { return all().md; }
const MdDefaults& md_backtest() { return all().md_backtest; }

void make_all(nb::handle tdapi) {
  All& a = all();
  a.trader = make_trader(tdapi);
  a.md = make_md();
  a.trader_backtest = make_trader(tdapi);
  a.md_backtest = make_md();
}

// An equal dict that the caller made itself is not copied, so changes reach the caller's object.
// `shared` must be a dict, and the copy's values are still the shared ones.
nb::object own_if_default(nb::handle given, nb::handle shared) {
  if (given.is(shared)) {
    PyObject* copy = PyDict_Copy(shared.ptr());
    if (!copy) throw nb::python_error();
    return nb::steal(copy);
  }
  return nb::borrow(given);
}

}  // namespace vantrel::defaults
