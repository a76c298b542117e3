// The pairs of held instruments that could be combined, and the combinations held that could be
// split, per exchange. Leg queries are sent only for held instruments whose combinations the
// leg book does not know yet.
#include <string>
#include <vector>

#include "trader/combinations/internal.h"
#include "trader/quotes/quotes.h"

namespace vantrel::trader::combinations {

namespace {

bool listed(nb::handle exchanges, nb::handle ex) {
  int r = PySequence_Contains(exchanges.ptr(), ex.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// A position detail that counts: not derived from a combination (trade type "4"), and not empty.
struct Held {
  nb::object exchange, instrument, volume;
  bool long_side;
};

std::vector<Held> counted_details(nb::handle self, nb::handle exchanges) {
  std::vector<Held> out;
  DataLock hold(self);
  for (nb::handle d : values_of(nb::getattr(self, VTK("_PositionDetailDict")))) {
    nb::object ex = item(d, VTK("ExchangeID"));
    if (!listed(exchanges, ex)) continue;
    nb::object iid = item(d, VTK("InstrumentID"));
    if (is_text(item(d, VTK("TradeType")), "4")) continue;
    nb::object volume = item(d, VTK("Volume"));
    if (!truthy(volume)) continue;
    out.push_back({ex, iid, volume, is_text(item(d, VTK("Direction")), "0")});
  }
  return out;
}

nb::dict leg_volumes() {
  nb::dict v;
  v[VTK("pos_long")] = 0;
  v[VTK("pos_short")] = 0;
  return v;
}

void add_to(nb::handle volumes, bool long_side, nb::handle amount) {
  nb::handle side = long_side ? VTK("pos_long") : VTK("pos_short");
  PyObject* sum = PyNumber_Add(item(volumes, side).ptr(), amount.ptr());
  if (!sum) throw nb::python_error();
  put(volumes, side, nb::steal(sum));
}

// One ordered set per exchange: a dict whose keys are the members.
nb::dict tables(nb::handle exchanges) {
  nb::dict t;
  for (nb::handle ex : exchanges) put(t, ex, nb::dict());
  return t;
}

struct Pair {
  nb::object first, second, text;
};

// The known combinations as (id, the leg ids its stored records name).
std::vector<std::pair<nb::object, std::vector<nb::object>>> known_combinations(nb::handle self) {
  std::vector<std::pair<nb::object, std::vector<nb::object>>> out;
  DataLock hold(self);
  for (nb::handle kv : items_of(nb::getattr(self, VTK("_CombInstrumentIDs")))) {
    nb::handle legs = PyTuple_GET_ITEM(kv.ptr(), 1);
    std::vector<nb::object> ids;
    if (PyDict_Check(legs.ptr())) {
      ids.push_back(item(legs, VTK("LegInstrumentID")));
    } else {
      for (nb::handle rec : legs) ids.push_back(item(rec, VTK("LegInstrumentID")));
    }
    out.emplace_back(nb::borrow(PyTuple_GET_ITEM(kv.ptr(), 0)), std::move(ids));
  }
  return out;
}

// Every pair text found in a known combination id makes that id a candidate; a pair's instrument
// named by the combination's stored legs needs no leg query.
void match(nb::handle self, nb::handle exchanges, const std::vector<std::vector<Pair>>& pairs,
           nb::handle unknown, nb::handle enable) {
  for (auto& [comb, leg_ids] : known_combinations(self)) {
    size_t e = 0;
    for (nb::handle ex : exchanges) {
      for (const Pair& p : pairs[e]) {
        int found = PySequence_Contains(comb.ptr(), p.text.ptr());
        if (found < 0) throw nb::python_error();
        if (!found) continue;
        put(item(enable, ex), comb, Py_None);
        nb::object left = item(unknown, ex);
        for (nb::handle inst : {nb::handle(p.first), nb::handle(p.second)})
          for (const nb::object& leg : leg_ids)
            if (equal(inst, leg) && has_key(left, inst)) {
              if (PyDict_DelItem(left.ptr(), inst.ptr()) < 0) throw nb::python_error();
              break;
            }
      }
      ++e;
    }
  }
}

bool any_left(nb::handle unknown) {
  for (nb::handle kv : items_of(unknown))
    if (nb::len(PyTuple_GET_ITEM(kv.ptr(), 1)) != 0) return true;
  return false;
}

nb::object qry_symbol_comb_uncomb(nb::handle self, nb::handle ExchangeID) {
  nb::list exchanges;
  if (PyUnicode_Check(ExchangeID.ptr()))
    exchanges.append(ExchangeID);
  else
    for (nb::handle ex : ExchangeID) exchanges.append(ex);

  nb::dict unknown = tables(exchanges), enable = tables(exchanges);
  nb::dict symbol_combs = tables(exchanges), symbol_uncombs = tables(exchanges);

  for (const Held& h : counted_details(self, exchanges))
    put(item(unknown, h.exchange), h.instrument, Py_None);

  {
    DataLock hold(self);
    for (nb::handle r : values_of(nb::getattr(self, VTK("_PositionCombineDetailDict")))) {
      nb::object ex = item(r, VTK("ExchangeID"));
      if (!listed(exchanges, ex)) continue;
      if (!equal(item(r, VTK("LegID")), nb::int_(0))) continue;
      nb::object amount = item(r, VTK("TotalAmt"));
      if (!truthy(amount)) continue;
      nb::object held = item(symbol_uncombs, ex);
      nb::object comb = item(r, VTK("CombInstrumentID"));
      nb::object volumes = get_or_none(held, comb);
      if (volumes.is_none()) {
        volumes = leg_volumes();
        put(held, comb, volumes);
      }
      add_to(volumes, is_text(item(r, VTK("Direction")), "0"), amount);
    }
  }

  // Every ordered pair of held instruments of an exchange, an instrument with itself included.
  std::vector<std::vector<Pair>> pairs;
  for (nb::handle ex : exchanges) {
    std::vector<Pair> these;
    nb::list held = nb::list(item(unknown, ex));
    for (nb::handle a : held)
      for (nb::handle b : held)
        these.push_back({nb::borrow(a), nb::borrow(b),
                         nb::steal(PyUnicode_FromFormat("%S&%S", a.ptr(), b.ptr()))});
    pairs.push_back(std::move(these));
  }

  match(self, exchanges, pairs, unknown, enable);
  nb::object ask = nb::getattr(self, VTK("qry_comb_leg"));
  while (any_left(unknown)) {
    for (nb::handle kv : items_of(unknown)) {
      nb::handle left = PyTuple_GET_ITEM(kv.ptr(), 1);
      for (nb::handle inst : nb::list(left)) {
        nb::dict req;
        req[VTK("reqfuncname")] = VTK("qry_comb_leg");
        req[VTK("LegInstrumentID")] = inst;
        ask(req);
        if (has_key(left, inst) && PyDict_DelItem(left.ptr(), inst.ptr()) < 0)
          throw nb::python_error();
      }
    }
    match(self, exchanges, pairs, unknown, enable);
  }

  std::vector<Held> details = counted_details(self, exchanges);
  for (nb::handle ex : exchanges) {
    nb::object out = item(symbol_combs, ex);
    for (nb::handle comb : nb::list(item(enable, ex))) {
      nb::object leg1, leg2;
      // An id whose legs are not exactly two has no table of leg volumes; it is left out.
      if (!quotes::combination_legs(comb, leg1, leg2)) continue;
      nb::dict legs;
      put(legs, leg1, leg_volumes());
      put(legs, leg2, leg_volumes());
      for (const Held& h : details) {
        if (!(equal(h.instrument, leg1) || equal(h.instrument, leg2))) continue;
        if (!equal(h.exchange, ex)) continue;
        add_to(item(legs, h.instrument), h.long_side, h.volume);
      }
      put(out, comb, legs);
    }
  }

  nb::dict result;
  result[VTK("symbol_combs")] = symbol_combs;
  result[VTK("symbol_uncombs")] = symbol_uncombs;
  return result;
}

}  // namespace

void add_pair_methods(nb::dict ns) {
  def_method(
      ns, "qry_symbol_comb_uncomb",
      [](nb::handle self, nb::handle ExchangeID) {
        return qry_symbol_comb_uncomb(self, ExchangeID);
      },
      nb::arg("ExchangeID") = "DCE");
}

void add_combination_methods(nb::dict ns) {
  add_position_methods(ns);
  add_action_methods(ns);
  add_pair_methods(ns);
}

}  // namespace vantrel::trader::combinations
