// What working orders hold back: the positions their closes hold, the margin of their opens and
// the commission of all of them; and the margin the broker reports for the positions held.
#include <algorithm>

#include "py/records.h"
#include "trader/fees/support.h"

namespace vantrel::trader::fees {

namespace {

namespace bk = booking;

nb::dict frozen_pos_dict(nb::handle short_today, nb::handle long_today, nb::handle short_his,
                         nb::handle long_his) {
  nb::dict d;
  d[VTK("short_frozen_today")] = short_today;
  d[VTK("long_frozen_today")] = long_today;
  d[VTK("short_frozen_his")] = short_his;
  d[VTK("long_frozen_his")] = long_his;
  return d;
}

nb::dict zero_frozen_pos() {
  nb::int_ z(0);
  return frozen_pos_dict(z, z, z, z);
}

nb::object get_frozen_pos(nb::handle self, nb::handle arg) {
  DataLock hold(self);
  nb::object book = nb::getattr(self, VTK("_OrderDict"));
  if (nb::len(book) == 0) return zero_frozen_pos();
  std::string id = text(arg);
  nb::object sums[4] = {nb::int_(0), nb::int_(0), nb::int_(0), nb::int_(0)};
  for (nb::handle o : nb::list(book.attr(VTK("values"))())) {
    std::string order_id = text(key(o, VTK("InstrumentID")));
    if (!bk::shares_leg(id, order_id)) continue;
    nb::object offset = key(o, VTK("CombOffsetFlag"));
    if (is_text(offset, "0") || !is_alive(key(o, VTK("OrderStatus")))) continue;
    bk::FrozenSlot slot =
        bk::frozen_slot(text(key(o, VTK("ExchangeID"))), text(offset),
                        text(key(o, VTK("Direction"))), bk::same_side(id, order_id));
    if (slot == bk::FrozenSlot::kNone) continue;
    int n = static_cast<int>(slot) - 1;  // the slots follow the key order of the result
    sums[n] = sums[n] + key(o, VTK("VolumeTotal"));
  }
  return frozen_pos_dict(sums[0], sums[1], sums[2], sums[3]);
}

nb::list texts(std::initializer_list<const char*> cs) {
  nb::list l;
  for (const char* c : cs) l.append(nb::str(c));
  return l;
}

nb::object eq(const char* column, const char* value) {
  return pl::col(column).attr(VTK("eq"))(nb::str(value));
}
nb::object is_in(const char* column, std::initializer_list<const char*> values) {
  return pl::col(column).attr(VTK("is_in"))(texts(values));
}
nb::object both(nb::handle a, nb::handle b) { return a.attr(VTK("and_"))(b); }

// Sum of VolumeTotal over the rows meeting `cond`; 0 when there are none.
nb::object volume_sum(nb::handle df, nb::handle cond) {
  nb::object rows = df.attr(VTK("filter"))(cond);
  if (pl::is_empty(rows)) return nb::int_(0);
  return rows.attr(VTK("get_column"))("VolumeTotal").attr(VTK("sum"))();
}

nb::object get_frozen_pos2(nb::handle self, nb::handle arg) {
  DataLock hold(self);
  nb::object df = nb::getattr(self, VTK("_OrderData"));
  if (pl::is_empty(df)) return zero_frozen_pos();
  nb::object rows = df.attr(VTK("filter"))(
      both(pl::col("InstrumentID").attr(VTK("eq"))(arg), is_in("OrderStatus", {"1", "3", "a"})));
  nb::object shfe = rows.attr(VTK("filter"))(is_in("ExchangeID", {"SHFE", "INE"}));
  nb::object buy = eq("Direction", "0"), sell = eq("Direction", "1");
  if (!pl::is_empty(shfe)) {
    nb::object today = eq("CombOffsetFlag", "3"), his = is_in("CombOffsetFlag", {"1", "4"});
    return frozen_pos_dict(volume_sum(shfe, both(buy, today)), volume_sum(shfe, both(sell, today)),
                           volume_sum(shfe, both(buy, his)), volume_sum(shfe, both(sell, his)));
  }
  nb::object other =
      rows.attr(VTK("filter"))(both(is_in("ExchangeID", {"SHFE", "INE"}).attr(VTK("not_"))(),
                                    is_in("CombOffsetFlag", {"1", "3", "4"})));
  nb::int_ z(0);
  return frozen_pos_dict(volume_sum(other, buy), volume_sum(other, sell), z, z);
}

nb::object get_pos_margin(nb::handle self) {
  DataLock hold(self);
  nb::object total = nb::int_(0);
  for (nb::handle p : nb::getattr(self, VTK("_PositionDict")).attr(VTK("values"))())
    total = total + key(p, VTK("UseMargin"));
  return total;
}

// The distinct InstrumentID values of `orders`, in first-seen order, each with its orders.
std::vector<std::pair<nb::object, std::vector<nb::object>>> by_instrument(nb::handle orders) {
  std::vector<std::pair<nb::object, std::vector<nb::object>>> groups;
  for (nb::handle o : orders) {
    nb::object id = key(o, VTK("InstrumentID"));
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](auto& g) { return g.first.equal(id); });
    if (it == groups.end()) {
      groups.push_back({id, {}});
      it = groups.end() - 1;
    }
    it->second.push_back(nb::borrow(o));
  }
  return groups;
}

nb::dict quote_request(nb::handle id) {
  nb::dict d;
  d[VTK("reqfuncname")] = "get_quote";
  d[VTK("InstrumentID")] = id;
  d[VTK("wait_return")] = true;
  return d;
}

// A leg's price from its quote: the last price once it traded, else the pre-settlement price.
double leg_price_of(nb::handle quote) {
  return bk::leg_price(num(key(quote, VTK("Volume"))), num(key(quote, VTK("LastPrice"))),
                       num(key(quote, VTK("PreSettlementPrice"))));
}

nb::object get_frozen_margin(nb::handle self, nb::handle InstrumentID, nb::handle block) {
  double total = 0.0;
  nb::object orders = nb::getattr(self, VTK("get_symbol_order"))(InstrumentID, "Alive", "Open");
  if (nb::len(orders) == 0) return flt(0.0);
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  for (auto& [id, group] : by_instrument(orders)) {
    nb::object ins = item(table, id);
    double multiple = num(key(ins, VTK("VolumeMultiple")));
    if (is_option_type(key(ins, VTK("OptionsType")))) {
      nb::object sum = nb::int_(0);
      for (nb::object& o : group) {
        nb::object price = key(o, VTK("LimitPrice"));
        nb::object per = is_text(key(o, VTK("Direction")), "0")
                             ? nb::getattr(self, VTK("get_option_royalty"))(id, price)
                             : nb::getattr(self, VTK("get_option_magin"))(id, price, 0, "1", block);
        sum = sum + key(o, VTK("VolumeTotal")) * per;
      }
      total += num(sum);
      continue;
    }
    bk::MarginRatios ratios;
    double spread = 0;
    bool combination = contains_amp(id);
    if (!combination) {
      ratios = bk::choose_margin_ratios(
          margin_rates(nb::getattr(self, VTK("get_symbol_marginrate"))(id, block)));
    } else {
      auto [leg1, leg2] = two_legs(id);
      multiple = num(key(item(table, leg1), VTK("VolumeMultiple")));
      nb::object quotes = nb::getattr(self, VTK("_Quote"));
      nb::object q1, q2;
      if (has_key(quotes, id)) {
        q1 = item(quotes, leg1);
        q2 = item(quotes, leg2);
      } else {
        nb::object get_quote = nb::getattr(self, VTK("get_quote"));
        q1 = get_quote(quote_request(leg1));
        q2 = get_quote(quote_request(leg2));
        get_quote(quote_request(id));
      }
      if (q1.is_none() || q2.is_none()) {
        // get_quote has logged the failed snapshot; the orders of this combination cannot be
        // priced now and are left out rather than ending the caller.
        log_line(self,
                 now_text() + " -组合合约" + text(id) + "腿行情快照不可用,冻结保证金未计入\n");
        continue;
      }
      spread = bk::combination_price(leg_price_of(q1), leg_price_of(q2));
      std::vector<bk::LegRate> legs;
      for (nb::handle d :
           nb::list(nb::getattr(self, VTK("_PositionCombineDetailDict")).attr(VTK("values"))()))
        if (key(d, VTK("CombInstrumentID")).equal(id))
          legs.push_back(
              {num(key(d, VTK("MarginRateByMoney"))), num(key(d, VTK("MarginRateByVolume")))});
      if (auto held = bk::held_leg_ratios(legs))
        ratios = *held;
      else
        ratios = bk::choose_margin_ratios(
            margin_rates(nb::getattr(self, VTK("get_symbol_marginrate"))(leg1, block)));
    }
    double sum = 0;
    for (nb::object& o : group) {
      double price = combination ? spread : num(key(o, VTK("LimitPrice")));
      bool buy = is_text(key(o, VTK("Direction")), "0");
      sum += num(key(o, VTK("VolumeTotal"))) * bk::futures_margin(buy, price, multiple, ratios);
    }
    total += sum;
  }
  return flt(total);
}

// Adds the column-expression sum of `expr` over `rows` to total.
void add_sum(double& total, nb::handle rows, nb::handle expr) {
  nb::object v = rows.attr(VTK("select"))(expr.attr(VTK("sum"))()).attr(VTK("item"))();
  total += num(v);
}

nb::list unique_ids(nb::handle df) {
  return nb::list(df.attr(VTK("get_column"))("InstrumentID")
                      .attr(VTK("unique"))(nb::arg("maintain_order") = true)
                      .attr(VTK("to_list"))());
}

nb::object when(nb::handle cond, nb::handle then, nb::handle otherwise) {
  return pl::polars().attr(VTK("when"))(cond).attr(VTK("then"))(then).attr(VTK("otherwise"))(
      otherwise);
}

nb::object get_frozen_margin2(nb::handle self, nb::handle InstrumentID, nb::handle block) {
  double total = 0.0;
  nb::object orders = nb::getattr(self, VTK("get_symbol_order"))(InstrumentID, "Alive", "Open");
  nb::object df = pl::frame(orders);
  if (pl::is_empty(df)) return flt(0.0);
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  nb::object vol = pl::col("VolumeTotal"), price = pl::col("LimitPrice");
  nb::object buy = eq("Direction", "0");
  for (nb::handle id : unique_ids(df)) {
    nb::object ins = item(table, id);
    nb::object multiple = key(ins, VTK("VolumeMultiple"));
    nb::object rows = df.attr(VTK("filter"))(pl::col("InstrumentID").attr(VTK("eq"))(id));
    nb::object expr;
    if (is_option_type(key(ins, VTK("OptionsType")))) {
      nb::object royalty = nb::getattr(self, VTK("get_option_royalty"))(id, price);
      nb::object magin = nb::getattr(self, VTK("get_option_magin"))(id, price, 0, "1", block);
      expr = when(buy, vol * royalty, vol * magin);
    } else {
      bk::MarginRatios r = bk::choose_margin_ratios(
          margin_rates(nb::getattr(self, VTK("get_symbol_marginrate"))(id, block)));
      nb::object base = price * multiple;
      expr = when(buy, vol * (base * flt(r.long_money) + flt(r.long_volume)),
                  vol * (base * flt(r.short_money) + flt(r.short_volume)));
    }
    add_sum(total, rows, expr);
  }
  return flt(total);
}

// The price basis of one leg of a combination order: its quote's price, 0 when none is at hand.
double leg_basis(nb::handle self, nb::handle leg) {
  nb::object q = nb::getattr(self, VTK("get_quote"))(quote_request(leg));
  double p = q.is_none() ? std::nan("") : leg_price_of(q);
  if (p != p) {
    log_line(self, now_text() + " -合约" + text(leg) + "无可用价格,冻结手续费只按手数计\n");
    return 0.0;
  }
  return p;
}

nb::object get_frozen_commission(nb::handle self, nb::handle InstrumentID, nb::handle block) {
  double total = 0.0;
  nb::list kept;
  {
    DataLock hold(self);
    nb::object book = nb::getattr(self, VTK("_OrderDict"));
    if (nb::len(book) == 0) return flt(0.0);
    for (nb::handle o : nb::list(book.attr(VTK("values"))())) {
      if (!is_alive(key(o, VTK("OrderStatus")))) continue;
      if (!empty_arg(InstrumentID) && !key(o, VTK("InstrumentID")).equal(InstrumentID)) continue;
      kept.append(rec::snapshot(o));  // deep-copied values, made directly: every order entry asks
    }
  }
  if (nb::len(kept) == 0) return flt(0.0);
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  for (auto& [id, group] : by_instrument(kept)) {
    nb::object ins = item(table, id);
    double sum = 0;
    if (!contains_amp(id) || is_option_type(key(ins, VTK("OptionsType")))) {
      double multiple = num(key(ins, VTK("VolumeMultiple")));
      bk::CommissionRates m = commission_rates(commission_of(self, id, ins, block));
      for (nb::object& o : group) {
        bk::RatePair pair = bk::frozen_commission_pair(m, text(key(o, VTK("CombOffsetFlag"))),
                                                       text(key(o, VTK("ExchangeID"))));
        sum += bk::fee(num(key(o, VTK("VolumeTotal"))), num(key(o, VTK("LimitPrice"))), multiple,
                       pair);
      }
    } else {
      // A combination order trades both legs: each leg is charged at its own rates, multiplier
      // and price, not the spread price (which may be negative) at the first leg's rates.
      auto [leg1, leg2] = two_legs(id);
      for (nb::object leg : {leg1, leg2}) {
        nb::object leg_ins = item(table, leg);
        double multiple = num(key(leg_ins, VTK("VolumeMultiple")));
        bk::CommissionRates m = commission_rates(commission_of(self, leg, leg_ins, block));
        double price = leg_basis(self, leg);
        for (nb::object& o : group) {
          bk::RatePair pair = bk::frozen_commission_pair(m, text(key(o, VTK("CombOffsetFlag"))),
                                                         text(key(o, VTK("ExchangeID"))));
          sum += bk::fee(num(key(o, VTK("VolumeTotal"))), price, multiple, pair);
        }
      }
    }
    total += sum;
  }
  return flt(total);
}

nb::object get_frozen_commission2(nb::handle self, nb::handle InstrumentID, nb::handle block) {
  double total = 0.0;
  nb::object rows;
  {
    DataLock hold(self);
    nb::object df = nb::getattr(self, VTK("_OrderData"));
    if (pl::is_empty(df)) return flt(0.0);
    nb::object cond = pl::lit(nb::bool_(true));
    if (!empty_arg(InstrumentID))
      cond = both(cond, pl::col("InstrumentID").attr(VTK("eq"))(InstrumentID));
    cond = both(cond, is_in("OrderStatus", {"1", "3", "a"}));
    rows = df.attr(VTK("filter"))(cond);
  }
  if (pl::is_empty(rows)) return flt(0.0);
  nb::object table = nb::getattr(self, VTK("_ProductPropertyDict"));
  nb::object shfe = is_in("ExchangeID", {"SHFE", "INE"});
  nb::object vol = pl::col("VolumeTotal"), price = pl::col("LimitPrice");
  for (nb::handle id : unique_ids(rows)) {
    nb::object ins = item(table, id);
    nb::object multiple = key(ins, VTK("VolumeMultiple"));
    nb::object m = commission_of(self, id, ins, block);
    auto charge = [&](nb::handle money, nb::handle volume) {
      return vol * (price * multiple * money + volume);
    };
    auto larger = [&](const char* a, const char* b) {
      nb::object x = key(m, a), y = key(m, b);
      return (y > x) ? y : x;
    };
    nb::object expr = pl::polars()
                          .attr(VTK("when"))(eq("CombOffsetFlag", "0"))
                          .attr(VTK("then"))(charge(key(m, VTK("OpenRatioByMoney")),
                                                    key(m, VTK("OpenRatioByVolume"))))
                          .attr(VTK("when"))(both(shfe, eq("CombOffsetFlag", "3")))
                          .attr(VTK("then"))(charge(key(m, VTK("CloseTodayRatioByMoney")),
                                                    key(m, VTK("CloseTodayRatioByVolume"))))
                          .attr(VTK("when"))(shfe)
                          .attr(VTK("then"))(charge(key(m, VTK("CloseRatioByMoney")),
                                                    key(m, VTK("CloseRatioByVolume"))))
                          .attr(VTK("otherwise"))(
                              charge(larger("CloseRatioByMoney", "CloseTodayRatioByMoney"),
                                     larger("CloseRatioByVolume", "CloseTodayRatioByVolume")));
    add_sum(total, rows.attr(VTK("filter"))(pl::col("InstrumentID").attr(VTK("eq"))(id)), expr);
  }
  return flt(total);
}

}  // namespace

void add_frozen_methods(nb::dict ns) {
  def_method(ns, "get_frozen_pos", &get_frozen_pos, nb::arg("InstrumentID"));
  def_method(ns, "get_frozen_pos2", &get_frozen_pos2, nb::arg("InstrumentID"));
  def_method(ns, "get_pos_margin", &get_pos_margin);
  def_method(ns, "get_frozen_margin", &get_frozen_margin, nb::arg("InstrumentID").none() = "",
             nb::arg("block") = false);
  def_method(
      ns, "get_frozen_margin2", &get_frozen_margin2, nb::arg("InstrumentID").none() = "",
      nb::arg("block") = false,
      "获取冻结保证金,按多空活动开仓单保证金求和,默认多空开仓单都占用保证金,不考虑保证金优惠\n"
      "InstrumentID: 合约代码,如rb2601,不填则查询账户冻结保证金\n"
      "return: 保证金之和");
  def_method(ns, "get_frozen_commission", &get_frozen_commission,
             nb::arg("InstrumentID").none() = "", nb::arg("block") = false);
  def_method(ns, "get_frozen_commission2", &get_frozen_commission2,
             nb::arg("InstrumentID").none() = "", nb::arg("block") = false,
             "获取冻结手续费,不考虑手续费优惠\n"
             "InstrumentID: 合约代码,不填则查询账户冻结手续费\n"
             "return: 手续费之和");
}

}  // namespace vantrel::trader::fees
