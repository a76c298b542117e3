// The order side of the simulated trading front: checks like a CTP front, the exchange's order
// states, matching against the shared market, fills booked into position details, positions and the
// account, and cancels. Everything here runs under the server's lock.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "local_time.h"
#include "server.h"

namespace simfront {

namespace {

// An accepted order is stored, entered in working_ and matched at once against the quote; one that
// rests is tried again through match_resting(). Either way a match ends in fill() or fill_combo(),
// which change the lots and the day's totals and report through report_fill() and
// private_return(). Orders and lots are referred to by their index, so records are appended and
// not erased here, and working_ and open_lots_ say which are still live. Accounts and position
// summaries are not kept up by the fills: refresh_account() and refresh_books() derive them from
// the lots, the working orders and the day's totals.
const CThostFtdcRspInfoField kBadField{15, "CTP:报单字段有误"};
const CThostFtdcRspInfoField kBadTick{15, "CTP:报单字段有误:价格不是最小变动价位的整数倍"};
const CThostFtdcRspInfoField kOutOfLimits{15, "CTP:报单字段有误:价格超出涨跌停板"};
const CThostFtdcRspInfoField kNoFunds{31, "CTP:资金不足"};
const CThostFtdcRspInfoField kOverClose{30, "CTP:平仓量超过持仓量"};
const CThostFtdcRspInfoField kOverCloseToday{50, "CTP:平今仓位不足"};
const CThostFtdcRspInfoField kOverCloseYesterday{51, "CTP:平昨仓位不足"};
const CThostFtdcRspInfoField kCombNotTaken{16, "CTP:找不到组合合约的腿"};
const CThostFtdcRspInfoField kActionNotFound{25, "CTP:撤单找不到相应报单"};
const CThostFtdcRspInfoField kActionFinished{26, "CTP:报单已全成交或已撤销，不能再撤"};

// A refused input: the request's answer, then the error return, both carrying the input as sent.
template <class In>
void refuse_input(std::string& out, uint16_t rsp, uint16_t err_rtn, int32_t request_id,
                  const CThostFtdcRspInfoField& why, const In& in) {
  put_frame(out, rsp, request_id, true, &why, &in);
  // The error return carries request id 0, because it is not the answer to a call. Both frames go
  // to the sender's buffer alone and stay out of flow_, so a later replay does not repeat a
  // refusal.
  put_frame(out, err_rtn, 0, true, &why, &in);
}

// DBL_MAX, which CTP uses for a price that is not set, is finite, so the upper bound is what keeps
// it out. Zero and negative prices fail as well; a spread may have those, which is why
// match_combo() tests the legs and not their difference.
bool valid_price(double p) { return std::isfinite(p) && p > 0 && p < 1e300; }

// A held lot's mark: the last price within the limits (both inclusive), else the previous
// settlement; `fallback` (the lot's own reference) when the quote has neither. A quote of a day
// without volume has no last price (the market-data API hands it on as NaN).
double mark_price(const CThostFtdcDepthMarketDataField& q, double fallback) {
  // With limits 90 and 110 and a previous settlement of 100, a last price of 105 marks at 105,
  // while a quote without volume marks at 100. If both limits are zero, a positive last price
  // fails the range test too and the settlement is used.
  if (q.Volume > 0 && valid_price(q.LastPrice) && q.LowerLimitPrice <= q.LastPrice &&
      q.LastPrice <= q.UpperLimitPrice)
    return q.LastPrice;
  return valid_price(q.PreSettlementPrice) ? q.PreSettlementPrice : fallback;
}

// Right-aligned in twelve characters: 42 becomes ten blanks and "42". Ids are compared as whole
// strings, for instance in order_action(), so the blanks are part of the id.
std::string padded(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%12d", n);
  return buf;
}

bool shfe_like(const std::string& exchange) { return exchange == "SHFE" || exchange == "INE"; }
// Options take a path of their own throughout: the premium moves as cash, a buyer puts up no
// margin, and no position or close profit reaches the account.
bool is_option(const CThostFtdcInstrumentField& i) {
  return i.ProductClass == "2" || i.ProductClass == "6";
}

// A rate for the instrument itself wins over one for its product, wherever the two stand in the
// list. With records for "rb" and "rb2510", rb2510 takes its own and rb2511 takes that of "rb".
// Null when neither exists. The pointer leads into `rates` and lasts as long as that vector is
// unchanged.
template <class R>
const R* rate_of(const std::vector<R>& rates, const CThostFtdcInstrumentField& ins) {
  for (const auto& r : rates)
    if (r.InstrumentID == ins.InstrumentID) return &r;
  for (const auto& r : rates)
    if (r.InstrumentID == ins.ProductID) return &r;
  return nullptr;
}

// Amounts in money for a single lot; callers multiply by the volume. A field stays zero when no
// rate applies, so a missing record means no charge, not an error.
struct Fees {
  double margin_per_lot = 0;  // broker margin of one lot at the price
  double exch_margin_per_lot = 0;
  double commission_per_lot = 0;
  double premium_per_lot = 0;  // options: price x multiplier
};

// Margin and commission of one lot at `price`, as the broker's rates give them. Opening only;
// closes take the close rates in fill().
Fees fees(const State& s, const CThostFtdcInstrumentField& ins, bool buy, double price) {
  Fees f;
  // The value of one lot. The ByMoney rates multiply it and the ByVolume rates are added as fixed
  // amounts: at price 3500 and multiplier 10 it is 35000, and a margin ratio of 0.1 with nothing
  // by volume gives 3500.
  const double notional = price * ins.VolumeMultiple;
  if (is_option(ins)) {
    f.premium_per_lot = notional;
    if (!buy) {
      if (const auto* c = rate_of(s.option_trade_costs, ins)) {
        // The seller's margin is the premium plus a fixed part, with a floor. At price 50 and
        // multiplier 10 the premium is 500; a fixed part of 2000 makes 2500, and a minimum of 3000
        // would lift that to 3000.
        f.margin_per_lot = std::max(notional + c->FixedMargin, c->MiniMargin);
        f.exch_margin_per_lot = std::max(notional + c->ExchFixedMargin, c->ExchMiniMargin);
      } else {
        // Without a cost record the seller still puts up the premium itself.
        f.margin_per_lot = f.exch_margin_per_lot = notional;
      }
    }
    if (const auto* c = rate_of(s.option_comm_rates, ins))
      f.commission_per_lot = notional * c->OpenRatioByMoney + c->OpenRatioByVolume;
    return f;
  }
  if (const auto* m = rate_of(s.margin_rates, ins)) {
    f.margin_per_lot = buy ? notional * m->LongMarginRatioByMoney + m->LongMarginRatioByVolume
                           : notional * m->ShortMarginRatioByMoney + m->ShortMarginRatioByVolume;
  }
  // The exchange's margin comes from the instrument's own ratios, not from the broker's rate
  // records, so it is set even when no broker rate was found.
  f.exch_margin_per_lot = notional * (buy ? ins.LongMarginRatio : ins.ShortMarginRatio);
  if (const auto* c = rate_of(s.commission_rates, ins))
    f.commission_per_lot = notional * c->OpenRatioByMoney + c->OpenRatioByVolume;
  return f;
}

// `today` speaks of the lot being closed, not of the order's offset flag. One fill that takes a
// lot of today and an older one therefore pays two different rates. A missing rate record means no
// commission.
double close_commission_per_lot(const State& s, const CThostFtdcInstrumentField& ins, double price,
                                bool today) {
  const double notional = price * ins.VolumeMultiple;
  if (is_option(ins)) {
    if (const auto* c = rate_of(s.option_comm_rates, ins))
      return today ? notional * c->CloseTodayRatioByMoney + c->CloseTodayRatioByVolume
                   : notional * c->CloseRatioByMoney + c->CloseRatioByVolume;
    return 0;
  }
  if (const auto* c = rate_of(s.commission_rates, ins))
    return today ? notional * c->CloseTodayRatioByMoney + c->CloseTodayRatioByVolume
                 : notional * c->CloseRatioByMoney + c->CloseRatioByVolume;
  return 0;
}

// Which open lots a close with this offset flag may take (SHFE and INE keep today's lots apart).
bool lot_matches_offset(const std::string& exchange, char offset, bool lot_today) {
  // Elsewhere the flag does not limit the choice, and a close takes the oldest lots whatever their
  // day.
  if (!shfe_like(exchange)) return true;
  if (offset == '3') return lot_today;
  // A plain close means earlier lots on these two exchanges. With three lots of today and two
  // older ones, '1' or '4' can take two and '3' can take three.
  if (offset == '1' || offset == '4') return !lot_today;
  return true;
}

// Oldest lot first: by open date, then by trade id read as a number (ids are padded with blanks).
bool older_lot(const CThostFtdcInvestorPositionDetailField& x,
               const CThostFtdcInvestorPositionDetailField& y) {
  // Dates are written as YYYYMMDD, so comparing the text compares the days. Ids that are not
  // numbers read as 0 and tie; the callers use stable_sort, which leaves such lots in stored
  // order.
  if (x.OpenDate != y.OpenDate) return x.OpenDate < y.OpenDate;
  return std::strtol(x.TradeID.c_str(), nullptr, 10) < std::strtol(y.TradeID.c_str(), nullptr, 10);
}

// The key under which the day's figures of a position are kept. fill() and fill_combo() write with
// it and refresh_books() reads, so they must agree on the codes: posi "2" for long and "3" for
// short, date "2" for earlier lots on SHFE and INE and "1" otherwise. A key that differs in one
// part loses the figures without an error.
std::string pos_key(const std::string& investor, const std::string& instrument,
                    const std::string& posi, const std::string& hedge, const std::string& date) {
  return investor + "|" + instrument + "|" + posi + "|" + hedge + "|" + date;
}

// A leg's record in a combination: `volume` lots of the leg's bound lot `d`, made on a fill of the
// combination or by a combine action.
CThostFtdcInvestorPositionCombineDetailField combine_leg(
    const State& s, const Investor& inv, const CThostFtdcInvestorPositionDetailField& d,
    const std::string& exchange, const std::string& com_trade_id, const std::string& hedge,
    int volume, const CThostFtdcCombLegField& leg, const std::string& comb_id) {
  // Margin and ExchMargin are left alone here: the callers put them on the dearer leg once both
  // legs are known.
  CThostFtdcInvestorPositionCombineDetailField r;
  r.TradingDay = s.trading_day;
  r.OpenDate = d.OpenDate;
  r.ExchangeID = exchange;
  r.SettlementID = 1;
  r.BrokerID = inv.broker_id;
  r.InvestorID = inv.user_id;
  // ComTradeID ties the two legs together, while TradeID and OpenDate lead back to the lot the leg
  // is bound to. Closing and splitting find the lot by that pair.
  r.ComTradeID = com_trade_id;
  r.TradeID = d.TradeID;
  r.HedgeFlag = hedge;
  r.Direction = d.Direction;
  r.TotalAmt = volume;
  r.MarginRateByMoney = d.MarginRateByMoney;
  r.MarginRateByVolume = d.MarginRateByVolume;
  r.LegID = leg.LegID;
  r.LegMultiple = leg.LegMultiple;
  r.InstrumentID = d.InstrumentID;
  r.CombInstrumentID = comb_id;
  return r;
}

}  // namespace

// Finds both legs and their instruments. On false `out` may be half filled and must not be used.
// The pointers lead into the state's own records and are valid while those lists do not change. If
// a leg is listed twice, the later record counts.
bool combo_of(const State& s, const std::string& id, Combo& out) {
  out = Combo{};
  for (const auto& l : s.comb_legs)
    if (l.CombInstrumentID == id && (l.LegID == 0 || l.LegID == 1)) out.legs[l.LegID] = &l;
  for (int k = 0; k < 2; ++k) {
    if (!out.legs[k]) return false;
    out.ins[k] = s.instrument(out.legs[k]->LegInstrumentID);
    if (!out.ins[k]) return false;
  }
  return true;
}

// Books a trade as a new lot of the current trading day. `margin` and `exch_margin` are for the
// whole volume, not per lot. The reference returned leads into position_details, so the next lot
// added may invalidate it.
const CThostFtdcInvestorPositionDetailField& Server::add_lot(
    const Investor& inv, const CThostFtdcInstrumentField& ins, const CThostFtdcTradeField& t,
    const char* type, double margin, double exch_margin, const std::string& comb_id) {
  CThostFtdcInvestorPositionDetailField d;
  d.BrokerID = inv.broker_id;
  d.InvestorID = inv.user_id;
  d.HedgeFlag = t.HedgeFlag;
  d.Direction = t.Direction;
  d.OpenDate = state_.trading_day;
  d.TradeID = t.TradeID;
  d.Volume = t.Volume;
  d.OpenPrice = t.Price;
  d.TradingDay = state_.trading_day;
  d.SettlementID = 1;
  d.TradeType = type;
  d.ExchangeID = ins.ExchangeID;
  d.Margin = margin;
  d.ExchMargin = exch_margin;
  if (!is_option(ins))
    if (const auto* m = rate_of(state_.margin_rates, ins)) {
      // Without a rate record both ratios keep their defaults; the margin itself was worked out by
      // the caller.
      bool buy = t.Direction == "0";
      d.MarginRateByMoney = buy ? m->LongMarginRatioByMoney : m->ShortMarginRatioByMoney;
      d.MarginRateByVolume = buy ? m->LongMarginRatioByVolume : m->ShortMarginRatioByVolume;
    }
  d.LastSettlementPrice = d.SettlementPrice = t.Price;
  // a fill's contracts enter the first-open-first-close count, the legs of a combination order's
  // fill too; only a combine's derived lots (made elsewhere) start without it
  d.TimeFirstVolume = t.Volume;
  d.InstrumentID = ins.InstrumentID;
  d.CombInstrumentID = comb_id;
  // If the index were first built after the push, it would already hold the new lot, and the
  // push_back below would enter it twice, doubling its margin in every sum.
  open_lots();  // index the earlier lots before this one is added
  state_.position_details.push_back(d);
  open_lots_.push_back(state_.position_details.size() - 1);
  return state_.position_details.back();
}

// Answers for working orders alone and gives -1 otherwise. fill() and fill_combo() use the result
// as an index, so they ask before report_fill() can take a completed order out of working_.
int Server::investor_of(size_t idx) const {
  for (const auto& w : working_)
    if (w.order == idx) return w.investor;
  return -1;
}

// VolumeTotal is what remains, not the order's size, so traded plus remaining stays equal to the
// original volume. An order for 5 that fills 2 has 2 traded, 3 left and status "1"; 3 more bring
// it to status "0". The volume must not exceed what is left.
void Server::advance(CThostFtdcOrderField& o, int volume) {
  o.VolumeTraded += volume;
  o.VolumeTotal -= volume;
  o.OrderStatus = o.VolumeTotal == 0 ? "0" : "1";
  o.StatusMsg = o.VolumeTotal == 0 ? "全部成交" : "部分成交";
  o.UpdateTime = now_hms();
}

// Makes the trade record and files it in the day's list. The caller gets a copy, which stays valid
// however the list grows.
CThostFtdcTradeField Server::make_trade(const CThostFtdcOrderField& o,
                                        const CThostFtdcInstrumentField& ins,
                                        const std::string& direction, double price, int volume,
                                        const char* type) {
  CThostFtdcTradeField t;
  t.BrokerID = o.BrokerID;
  t.InvestorID = o.InvestorID;
  t.OrderRef = o.OrderRef;
  t.UserID = o.UserID;
  t.ExchangeID = o.ExchangeID;
  t.TradeID = padded(next_trade_id_++);
  t.Direction = direction;
  t.OrderSysID = o.OrderSysID;
  t.ClientID = o.ClientID;
  t.TradingRole = "1";
  // The order's flags may hold one character per leg; the first one stands for the trade.
  t.OffsetFlag = o.CombOffsetFlag.substr(0, 1);
  t.HedgeFlag = o.CombHedgeFlag.substr(0, 1);
  t.Price = price;
  t.Volume = volume;
  // The date and time come from the wall clock, the trading day below from the scenario, so the
  // two dates can differ.
  t.TradeDate = today_ymd();
  t.TradeTime = now_hms();
  t.TradeType = type;
  t.PriceSource = "0";
  t.OrderLocalID = o.OrderLocalID;
  // Counted before the push, so the first trade of the list gets number 1.
  t.SequenceNo = int(state_.trades.size()) + 1;
  t.TradingDay = state_.trading_day;
  t.SettlementID = 1;
  t.BrokerOrderSeq = o.BrokerOrderSeq;
  t.TradeSource = "0";
  t.InvestUnitID = o.InvestUnitID;
  t.InstrumentID = ins.InstrumentID;
  t.ExchangeInstID = ins.ExchangeInstID;
  state_.trades.push_back(t);
  return t;
}

std::string Server::new_com_trade_id() {
  // Zero means not yet set up. With carried ids 7 and 12 the first new one is 13; with none
  // carried it is 1. Going below a carried id could tie new legs to an old combination, since legs
  // are matched by this id.
  if (next_com_trade_id_ == 0) {  // go on from the combinations carried from earlier days
    next_com_trade_id_ = 1;
    for (const auto& r : state_.combine_details)
      next_com_trade_id_ =
          std::max(next_com_trade_id_, int(std::strtol(r.ComTradeID.c_str(), nullptr, 10)) + 1);
  }
  return padded(next_com_trade_id_++);
}

// Called from the control side, so it takes the lock itself. The order methods in this file run
// with the lock already held, and a std::mutex cannot be taken twice by one thread. The switch
// works for one fill: report_fill() clears it.
void Server::trade_before_order() {
  std::lock_guard<std::mutex> g(mu_);
  fault_trade_first_ = true;
}

// Used up by the next private return, whichever investor it belongs to.
void Server::duplicate_next_return() {
  std::lock_guard<std::mutex> g(mu_);
  fault_duplicate_ = true;
}

// Used up by the next private return, which then waits for another one of the same investor.
void Server::hold_next_return() {
  std::lock_guard<std::mutex> g(mu_);
  fault_hold_ = true;
}

// Zero means off, as report_fill() tests for a nonzero reason. The switch stays set through
// complete fills until one leaves part of an order open.
void Server::drop_after_partial_fill(int reason) {
  std::lock_guard<std::mutex> g(mu_);
  fault_drop_reason_ = reason;
}

// Delivers an investor's return to each of his logged-in trading sessions and keeps it for replay.
// The session whose request caused it gets the frames in `own`, behind what is already written
// there; the others go through emit(). `placer` is null when a tick caused the fill.
void Server::private_return(int investor, Conn* placer, std::string& own, const std::string& once) {
  std::string frames = once;
  if (fault_duplicate_) {
    fault_duplicate_ = false;
    // The whole batch is repeated, so the order return and the trades of a fill are both sent
    // twice.
    frames += once;
  }
  // Logged once and before the hold is looked at, so a replay shows each return a single time and
  // in its true order, whatever the faults did to the delivery.
  flow_[investor].push_back(once);
  if (fault_hold_) {  // kept back and delivered after the investor's next return
    fault_hold_ = false;
    // `frames` is kept, not `once`: with both faults set, the two copies are held together.
    held_return_ = frames;
    held_investor_ = investor;
    return;
  }
  // The held return goes behind the newer one, so the client sees the two in reversed order.
  // Returns of other investors do not release it.
  if (!held_return_.empty() && held_investor_ == investor) {
    frames += held_return_;
    held_return_.clear();
  }
  for (auto& cp : conns_) {
    Conn& c = *cp;
    if (c.md || c.dead || c.closing || !c.logged_in || c.investor != investor) continue;
    if (&c == placer) {
      own += frames;
    } else {
      // emit() takes the string over, so each session needs a copy of its own.
      std::string copy = frames;
      emit(c, std::move(copy));
    }
  }
}

void Server::replay_private_flow(Conn& c, std::string& out) {
  if (c.private_resume != 0) return;  // only a restart asks for the day's returns again
  // The frames are sent again byte for byte in the order they were made, and the log keeps them
  // for the next session that asks.
  for (const auto& f : flow_[c.investor]) out += f;
}

// Checks an order, announces it, stores it and tries to match it. The checks run from instrument
// to fields, price, then funds or closable volume, and the first that fails decides the error. A
// refusal happens before anything is stored or numbered, so it leaves no order behind.
void Server::order_insert(Conn& c, const CThostFtdcInputOrderField& in, int32_t request_id,
                          std::string& out) {
  State& s = state_;
  Investor& inv = s.investors[size_t(c.investor)];
  auto refuse = [&](const CThostFtdcRspInfoField& why) {
    refuse_input(out, TD_OnRspOrderInsert, TD_OnErrRtnOrderInsert, request_id, why, in);
  };
  const CThostFtdcInstrumentField* ins = s.instrument(in.InstrumentID);
  if (!ins) return refuse(kNoInstrument);
  Combo combo;
  const bool is_combo = ins->ProductClass == "3";
  if (is_combo && !combo_of(s, in.InstrumentID, combo)) return refuse(kCombNotTaken);
  const bool buy = in.Direction == "0";
  const char offset = in.CombOffsetFlag.empty() ? '\0' : in.CombOffsetFlag[0];
  const bool market = in.OrderPriceType == "1";
  // Accepts buy or sell, price type "1" (market) or "2" (limit), a positive volume and the listed
  // offset flags. An empty offset became '\0' above and is refused here.
  if ((in.Direction != "0" && in.Direction != "1") || in.VolumeTotalOriginal <= 0 ||
      (!market && in.OrderPriceType != "2") ||
      std::string("01345").find(offset) == std::string::npos || offset == '\0')
    return refuse(kBadField);
  // Market and limit orders have volume ranges of their own, with both ends allowed.
  if (in.VolumeTotalOriginal > (market ? ins->MaxMarketOrderVolume : ins->MaxLimitOrderVolume) ||
      in.VolumeTotalOriginal < (market ? ins->MinMarketOrderVolume : ins->MinLimitOrderVolume))
    return refuse(kBadField);
  const CThostFtdcDepthMarketDataField* q = s.quote(in.InstrumentID);
  double ref_price = in.LimitPrice;
  if (!market) {
    // The price in ticks must be a whole number, give or take rounding. With a tick of 0.2, 3500.2
    // is 17501 ticks and passes, while 3500.3 is 17501.5 and is refused. An exact comparison would
    // turn away good prices, since 0.2 has no exact binary form.
    double ticks = in.LimitPrice / ins->PriceTick;
    // a spread's price may be zero or negative; an instrument's may not
    if ((!is_combo && !(in.LimitPrice > 0)) || std::fabs(ticks - std::round(ticks)) > 1e-6)
      return refuse(kBadTick);
    // A price at the limit is allowed; the small margin absorbs rounding. The check is skipped
    // when there is no quote or its limit is not a valid price.
    if (q && valid_price(q->UpperLimitPrice) && in.LimitPrice > q->UpperLimitPrice + 1e-9)
      return refuse(kOutOfLimits);
    if (q && valid_price(q->LowerLimitPrice) && in.LimitPrice < q->LowerLimitPrice - 1e-9)
      return refuse(kOutOfLimits);
  } else {
    // a market order is priced for the funds check at the limit it could reach
    ref_price = q ? (buy ? q->UpperLimitPrice : q->LowerLimitPrice) : 0;
    // Without a usable limit the last price serves, and failing that 0, which leaves just the
    // amounts charged by volume.
    if (!valid_price(ref_price)) ref_price = q && valid_price(q->LastPrice) ? q->LastPrice : 0;
  }
  const bool open = offset == '0';
  // Worked out at the order's own price. The same figures serve the funds check and, for an
  // opening order, the amount frozen while it works.
  Fees fe = fees(s, *ins, buy, ref_price);
  if (is_combo) {
    // a spread is margined once, on its dearer leg, and pays the commission of both legs
    fe = Fees{};
    // Legs with margins of 3500 and 3200 and commissions of 5 and 4 make 3500 and 9 for the
    // spread. The legs are priced at their last price, or at the previous settlement without one,
    // because the spread's own price says nothing of their size.
    for (int leg = 0; leg < 2; ++leg) {
      const auto* lq = s.quote(combo.ins[leg]->InstrumentID);
      double p = lq && valid_price(lq->LastPrice) ? lq->LastPrice : lq ? lq->PreSettlementPrice : 0;
      Fees lf = fees(s, *combo.ins[leg], combo.dir(leg, in.Direction) == "0", p);
      fe.margin_per_lot = std::max(fe.margin_per_lot, lf.margin_per_lot);
      fe.commission_per_lot += lf.commission_per_lot;
    }
  }
  if (is_combo && !open) {
    // closable: combinations held on the other side, less working closes of the same spread
    int closable = 0;
    // Buying closes combinations whose first leg was sold, and selling those whose first leg was
    // bought. Counting the first leg's records alone counts each combination once.
    const std::string held = buy ? "1" : "0";
    for (const auto& r : s.combine_details)
      if (r.InvestorID == inv.user_id && r.CombInstrumentID == in.InstrumentID && r.LegID == 0 &&
          r.Direction == held)
        closable += r.TotalAmt;
    // Volume still waiting in other closes is spoken for; without this, two orders could both
    // claim the same combinations.
    for (const auto& w : working_) {
      const auto& o = s.orders[w.order];
      if (w.investor == c.investor && o.InstrumentID == in.InstrumentID &&
          o.Direction == in.Direction && !o.CombOffsetFlag.empty() && o.CombOffsetFlag[0] != '0')
        closable -= o.VolumeTotal;
    }
    if (in.VolumeTotalOriginal > closable) return refuse(kOverClose);
  } else if (open) {
    // Available is a derived figure, so it is brought up to date first. That also takes in what
    // other working orders have frozen.
    refresh_account(c.investor);
    // An option buyer needs the premium as well. Two lots with a margin of 3500 and a commission
    // of 5 need 7010.
    double need = in.VolumeTotalOriginal *
                  (fe.margin_per_lot + fe.commission_per_lot + (buy ? fe.premium_per_lot : 0));
    if (need > inv.account.Available + 1e-6) return refuse(kNoFunds);
  } else {
    // closable volume: open lots on the other side that the offset may take, less working closes
    const char lot_dir = buy ? '1' : '0';
    int closable = 0;
    for (size_t lot : open_lots()) {
      // Lots of trade type "4" are bound in a combination and cannot be closed singly; they have
      // to be split first or closed as a spread.
      const auto& d = s.position_details[lot];
      if (d.InvestorID == inv.user_id && d.InstrumentID == in.InstrumentID &&
          !d.Direction.empty() && d.TradeType != "4" && d.Direction[0] == lot_dir &&
          d.HedgeFlag == (in.CombHedgeFlag.empty() ? "1" : in.CombHedgeFlag.substr(0, 1)) &&
          lot_matches_offset(ins->ExchangeID, offset, d.OpenDate == s.trading_day))
        closable += d.Volume;
    }
    for (const auto& w : working_) {
      const auto& o = s.orders[w.order];
      if (w.investor != c.investor || o.InstrumentID != in.InstrumentID ||
          o.Direction != in.Direction || o.CombOffsetFlag.empty() || o.CombOffsetFlag[0] == '0')
        continue;
      bool o_today = o.CombOffsetFlag[0] == '3';
      // On SHFE and INE a close of today's lots and one of earlier lots draw on different volume,
      // so just the working closes of the same sort are taken off. Elsewhere they share one pool:
      // 5 lots held and 2 in a working close leave 3.
      if (shfe_like(ins->ExchangeID) && (o_today != (offset == '3'))) continue;
      closable -= o.VolumeTotal;
    }
    if (in.VolumeTotalOriginal > closable) {
      // These two exchanges name the pool that was short; the others give the general error.
      if (shfe_like(ins->ExchangeID))
        return refuse(offset == '3' ? kOverCloseToday : kOverCloseYesterday);
      return refuse(kOverClose);
    }
  }

  CThostFtdcOrderField o;
  o.BrokerID = inv.broker_id;
  o.InvestorID = inv.user_id;
  o.UserID = in.UserID.empty() ? inv.user_id : in.UserID;
  // An order without a reference gets the next free number, so that it can still be found by
  // front, session and reference.
  o.OrderRef = in.OrderRef.empty() ? std::to_string(inv.max_order_ref + 1) : in.OrderRef;
  o.OrderPriceType = in.OrderPriceType;
  o.Direction = in.Direction;
  o.CombOffsetFlag = in.CombOffsetFlag;
  o.CombHedgeFlag = in.CombHedgeFlag.empty() ? "1" : in.CombHedgeFlag;
  o.LimitPrice = in.LimitPrice;
  o.VolumeTotalOriginal = in.VolumeTotalOriginal;
  o.TimeCondition = in.TimeCondition;
  o.GTDDate = in.GTDDate;
  o.VolumeCondition = in.VolumeCondition;
  o.MinVolume = in.MinVolume;
  o.ContingentCondition = in.ContingentCondition;
  o.StopPrice = in.StopPrice;
  o.ForceCloseReason = in.ForceCloseReason;
  o.IsAutoSuspend = in.IsAutoSuspend;
  o.BusinessUnit = in.BusinessUnit;
  o.RequestID = request_id;
  o.OrderLocalID = padded(next_local_id_++);
  o.ExchangeID = ins->ExchangeID;
  o.ClientID = inv.user_id;
  o.OrderSubmitStatus = "0";
  o.TradingDay = s.trading_day;
  o.SettlementID = 1;
  o.OrderSource = "0";
  // Status "a" and an empty OrderSysID mark an order the exchange has not confirmed yet.
  o.OrderStatus = "a";
  o.OrderType = "0";
  o.VolumeTotal = in.VolumeTotalOriginal;
  o.InsertDate = today_ymd();
  o.InsertTime = now_hms();
  o.FrontID = s.front_id;
  o.SessionID = c.session_id;
  o.StatusMsg = "报单已提交";
  o.BrokerOrderSeq = next_broker_seq_++;
  o.InvestUnitID = in.InvestUnitID;
  o.AccountID = inv.user_id;
  o.CurrencyID = "CNY";
  o.InstrumentID = in.InstrumentID;
  o.ExchangeInstID = ins->ExchangeInstID;
  o.OrderMemo = in.OrderMemo;
  o.SessionReqSeq = in.SessionReqSeq;
  {
    // A numeric reference raises the investor's highest one: with 7 so far, "12" makes the next
    // automatic reference 13. One that does not start with a number is kept as text and leaves the
    // count alone.
    int ref = 0;
    if (std::sscanf(o.OrderRef.c_str(), "%d", &ref) == 1 && ref > inv.max_order_ref)
      inv.max_order_ref = ref;
  }
  std::string frames;
  put_frame(frames, TD_OnRtnOrder, 0, true, nullptr,
            &o);  // received by the front, not yet at the exchange
  private_return(c.investor, &c, out, frames);
  // Set after the first return is encoded, so the client sees two stages: first no exchange id and
  // status "a", then the id with status "3".
  o.OrderSysID = padded(next_sysid_++);
  o.OrderSubmitStatus = "3";
  o.OrderStatus = "3";
  o.StatusMsg = "未成交";
  frames.clear();
  put_frame(frames, TD_OnRtnOrder, 0, true, nullptr, &o);
  // Stored before matching, which works on the stored record. From here on the index stands for
  // the order, because a later push may move the records.
  s.orders.push_back(o);
  size_t idx = s.orders.size() - 1;
  private_return(c.investor, &c, out, frames);

  // fill() finds the investor through this entry, so it has to exist before match_order() runs.
  // The amounts are per lot, and refresh_account() multiplies them by what remains, so the frozen
  // sum shrinks with each fill. A close freezes no money.
  working_.push_back({idx, c.investor,
                      open ? fe.margin_per_lot + (buy ? fe.premium_per_lot : 0) : 0,
                      open ? fe.commission_per_lot : 0});
  match_order(idx, &c, out);
}

// Matches a spread against the best level of its two legs. True means the order is finished,
// filled or cancelled; false means it stays working.
bool Server::match_combo(size_t idx, const Combo& combo, Conn* placer, std::string& own) {
  State& s = state_;
  CThostFtdcOrderField& o = s.orders[idx];
  const bool market = o.OrderPriceType == "1";
  // A market order cannot rest, so it is handled as immediate-or-cancel whatever its time
  // condition says.
  const bool ioc = market || o.TimeCondition == "1";
  const bool all_or_none = o.VolumeCondition == "3";
  // the spread trades at the first leg's price less the second's, from each leg's best opposite
  // level
  double* price[2] = {};
  int* vol[2] = {};
  for (int leg = 0; leg < 2; ++leg) {
    auto* q = s.quote(combo.ins[leg]->InstrumentID);
    // Leaves this leg's price null, and the test below then finds no trade.
    if (!q) break;
    bool leg_buy = combo.dir(leg, o.Direction) == "0";
    price[leg] = leg_buy ? &q->AskPrice1 : &q->BidPrice1;
    vol[leg] = leg_buy ? &q->AskVolume1 : &q->BidVolume1;
  }
  if (price[0] && price[1] && valid_price(*price[0]) && valid_price(*price[1]) && *vol[0] > 0 &&
      *vol[1] > 0) {
    // Buying the spread with the first leg offered at 3520 and the second bid at 3480 costs 40, so
    // a buy limit of 40 or more crosses.
    double spread = *price[0] - *price[1];
    bool crosses = market || (o.Direction == "0" ? spread <= o.LimitPrice + 1e-9
                                                 : spread >= o.LimitPrice - 1e-9);
    // Both legs trade the same volume, so the thinner one sets it: levels of 5 and 3 against an
    // order for 10 fill 3. An order that must fill whole takes nothing then.
    int v = std::min({*vol[0], *vol[1], o.VolumeTotal});
    if (crosses && !(all_or_none && v < o.VolumeTotal)) {
      *vol[0] -= v;
      *vol[1] -= v;
      fill_combo(idx, combo, *price[0], *price[1], v, placer, own);
    }
  }
  if (s.orders[idx].VolumeTotal == 0) return true;
  if (ioc) {
    finish_cancel(idx,
                  all_or_none && s.orders[idx].VolumeTraded == 0
                      ? "已撤单报单被拒绝:FOK未能全部成交"
                      : "已撤单",
                  placer, own);
    return true;
  }
  return false;
}

// Tries an order against the quote as it stands now. True means finished, by fills or by a cancel;
// false leaves it in working_ for a later tick. Spreads are passed on to match_combo().
bool Server::match_order(size_t idx, Conn* placer, std::string& own) {
  State& s = state_;
  CThostFtdcOrderField& o = s.orders[idx];
  {
    Combo combo;
    if (combo_of(s, o.InstrumentID, combo)) return match_combo(idx, combo, placer, own);
  }
  CThostFtdcDepthMarketDataField* q = s.quote(o.InstrumentID);
  const bool buy = o.Direction == "0";
  const bool market = o.OrderPriceType == "1";
  const bool ioc = market || o.TimeCondition == "1";
  const bool all_or_none = o.VolumeCondition == "3";
  // Stay null without a quote, and the loops below test `q` before they read them.
  double* prices[5] = {};
  int* volumes[5] = {};
  if (q) {
    double* ap[5] = {&q->AskPrice1, &q->AskPrice2, &q->AskPrice3, &q->AskPrice4, &q->AskPrice5};
    double* bp[5] = {&q->BidPrice1, &q->BidPrice2, &q->BidPrice3, &q->BidPrice4, &q->BidPrice5};
    int* av[5] = {&q->AskVolume1, &q->AskVolume2, &q->AskVolume3, &q->AskVolume4, &q->AskVolume5};
    int* bv[5] = {&q->BidVolume1, &q->BidVolume2, &q->BidVolume3, &q->BidVolume4, &q->BidVolume5};
    for (int l = 0; l < 5; ++l) {
      // A buyer takes the offers and a seller the bids, best level first.
      prices[l] = buy ? ap[l] : bp[l];
      volumes[l] = buy ? av[l] : bv[l];
    }
  }
  auto crosses = [&](double p) {
    return market || (buy ? p <= o.LimitPrice + 1e-9 : p >= o.LimitPrice - 1e-9);
  };
  // Volume within the limit is added up over the five levels before anything is touched. With 4 on
  // offer against an order for 6, the order is cancelled whole and no trade is made.
  if (q && all_or_none) {
    int avail = 0;
    for (int l = 0; l < 5; ++l)
      if (*volumes[l] > 0 && valid_price(*prices[l]) && crosses(*prices[l])) avail += *volumes[l];
    if (avail < o.VolumeTotal) {
      finish_cancel(idx, "已撤单报单被拒绝:FOK未能全部成交", placer, own);
      return true;
    }
  }
  // Walks the levels from the best and trades at the level's price, not at the order's limit. A
  // buy of 6 at limit 101 against 3 at 100 and 5 at 101 gives one trade of 3 at 100 and one of 3
  // at 101, leaving 2 on the second level. Each level is a trade with its own return.
  for (int l = 0; q && l < 5 && s.orders[idx].VolumeTotal > 0; ++l) {
    if (*volumes[l] <= 0 || !valid_price(*prices[l]) || !crosses(*prices[l])) continue;
    int v = std::min(*volumes[l], s.orders[idx].VolumeTotal);
    *volumes[l] -= v;  // the same book volume is not sold twice
    fill(idx, *prices[l], v, placer, own);
  }
  if (s.orders[idx].VolumeTotal == 0) return true;
  if (ioc) {
    finish_cancel(idx, "已撤单", placer, own);
    return true;
  }
  return false;
}

void Server::match_resting(const std::string& instrument) {
  // The orders are listed first because matching removes finished ones from working_, which would
  // upset a loop over it.
  std::vector<size_t> mine;
  for (const auto& w : working_) {
    const auto& id = state_.orders[w.order].InstrumentID;
    // a spread id holds its legs after the blank, joined by "&"
    auto legs = id.substr(id.rfind(' ') == std::string::npos ? 0 : id.rfind(' ') + 1);
    // The instrument may be the order's own, or the first or last leg of a spread. For m2601, the
    // id "SP m2509&m2601" is cut to "m2509&m2601" and matches by its ending. Including the "&"
    // keeps one id from matching the tail of a longer one.
    if (id == instrument || legs == instrument || legs.rfind(instrument + "&", 0) == 0 ||
        (legs.size() > instrument.size() && legs.compare(legs.size() - instrument.size() - 1,
                                                         std::string::npos, "&" + instrument) == 0))
      mine.push_back(w.order);
  }
  // With no placer the returns go out through emit(), so nothing is written here.
  std::string none;
  // working_ keeps the order of arrival, so earlier orders get the book's volume first, whatever
  // their price.
  for (size_t idx : mine) {
    // Just orders that are queued ("3") or partly filled ("1") can still trade.
    if (state_.orders[idx].OrderStatus != "3" && state_.orders[idx].OrderStatus != "1") continue;
    match_order(idx, nullptr, none);
  }
}

// Books one trade of a single instrument: the order's volumes, the trade record, the lots, the
// day's totals, then the returns. The order must still be in working_, and the volume must not
// exceed what it has left.
void Server::fill(size_t idx, double price, int volume, Conn* placer, std::string& own) {
  State& s = state_;
  CThostFtdcOrderField& o = s.orders[idx];
  const int investor = investor_of(idx);
  Investor& inv = s.investors[size_t(investor)];
  const CThostFtdcInstrumentField& ins = *s.instrument(o.InstrumentID);
  const bool buy = o.Direction == "0";
  const char offset = o.CombOffsetFlag[0];
  const std::string hedge = o.CombHedgeFlag.substr(0, 1);
  const double mult = ins.VolumeMultiple;
  advance(o, volume);
  CThostFtdcTradeField t = make_trade(o, ins, o.Direction, price, volume, "0");

  double commission = 0;
  if (offset == '0') {
    // Worked out anew at the trade's price; the amounts frozen at insert may rest on another
    // price.
    Fees fe = fees(s, ins, buy, price);
    commission = fe.commission_per_lot * volume;
    // Buying an option pays the premium and selling one receives it: 2 lots at 50 with multiplier
    // 10 move 1000 out of or into the cash.
    if (is_option(ins)) cash_in_[investor] += (buy ? -1 : 1) * fe.premium_per_lot * volume;
    add_lot(inv, ins, t, "0", fe.margin_per_lot * volume, fe.exch_margin_per_lot * volume, "");
    // A new lot belongs to today, hence date "1" on every exchange.
    auto& pd = pos_day_[pos_key(inv.user_id, o.InstrumentID, buy ? "2" : "3", hedge, "1")];
    pd.open_volume += volume;
    pd.open_amount += price * mult * volume;
    pd.commission += commission;
  } else {
    // close the oldest lots the offset may take
    const std::string lot_dir = buy ? "1" : "0";
    std::vector<size_t> lots;
    // The same choice of lots as the closable count in order_insert(): other side, same hedge
    // flag, not bound in a combination, and allowed by the offset.
    for (size_t k : open_lots()) {
      const auto& d = s.position_details[k];
      if (d.InvestorID == inv.user_id && d.InstrumentID == o.InstrumentID &&
          d.Direction == lot_dir && d.HedgeFlag == hedge && d.Volume > 0 && d.TradeType != "4" &&
          lot_matches_offset(ins.ExchangeID, offset, d.OpenDate == s.trading_day))
        lots.push_back(k);
    }
    std::stable_sort(lots.begin(), lots.end(), [&](size_t a, size_t b) {
      return older_lot(s.position_details[a], s.position_details[b]);
    });
    int left = volume;
    const double sign = lot_dir == "0" ? 1.0 : -1.0;  // a long lot gains when the price rises
    for (size_t k : lots) {
      if (left == 0) break;
      auto& d = s.position_details[k];
      int v = std::min(left, d.Volume);
      bool today = d.OpenDate == s.trading_day;
      // Profit up to the last settlement belongs to earlier days, so an older lot is measured from
      // that price and a lot of today from its opening price.
      double ref = today ? d.OpenPrice : d.LastSettlementPrice;
      // A long position of 2 lots opened earlier at 3400, last settled at 3450 and sold at 3500
      // with multiplier 10 gains 1000 by date and 2000 by trade.
      double by_date = (price - ref) * mult * v * sign;
      double by_trade = (price - d.OpenPrice) * mult * v * sign;
      // Must be taken before Volume changes. Closing 2 of 5 lots keeps three fifths of the margin.
      // Volume is above zero here, since empty lots were filtered out.
      double keep = double(d.Volume - v) / double(d.Volume);
      d.Margin *= keep;
      d.ExchMargin *= keep;
      d.Volume -= v;
      d.CloseVolume += v;
      d.CloseAmount += price * mult * v;
      d.CloseProfitByDate += by_date;
      d.CloseProfitByTrade += by_trade;
      if (is_option(ins)) {
        // An option's result lies in the premiums paid and received, so the close moves cash and
        // adds nothing to the close profit.
        cash_in_[investor] += (buy ? -1 : 1) * price * mult * v;
      } else {
        close_profit_[investor] += by_date;
      }
      double cc = close_commission_per_lot(s, ins, price, today) * v;
      commission += cc;
      // Written under the side of the lot, not of the order: buying back a short books on the
      // short position.
      auto& pd = pos_day_[pos_key(inv.user_id, o.InstrumentID, lot_dir == "0" ? "2" : "3", hedge,
                                  shfe_like(ins.ExchangeID) ? (today ? "1" : "2") : "1")];
      pd.close_volume += v;
      pd.close_amount += price * mult * v;
      pd.close_by_date += is_option(ins) ? 0 : by_date;
      pd.close_by_trade += is_option(ins) ? 0 : by_trade;
      pd.commission += cc;
      left -= v;
    }
    // The first-open-first-close count is kept apart from the lots, because the offset may have
    // spared an older lot that the count takes first.
    count_down(inv.user_id, o.InstrumentID, lot_dir, hedge, volume - left);
    // Done after the loops, since they run over or rely on the open lots as they were.
    prune_open_lots();
  }
  commission_[investor] += commission;

  report_fill(idx, investor, {&t}, placer, own);
}

// Takes the volume from TimeFirstVolume of the oldest lots, whichever lots were really closed. If
// a close-today takes 2 lots opened today while an older lot still has a count of 3, the older one
// goes down to 1 and today's stay.
void Server::count_down(const std::string& investor, const std::string& instrument,
                        const std::string& direction, const std::string& hedge, int volume) {
  std::vector<CThostFtdcInvestorPositionDetailField*> lots;
  // Goes through all the details and not just the open lots, since a lot with no volume left can
  // still have a count. The pointers hold because nothing is added to the list meanwhile.
  for (auto& d : state_.position_details)
    if (d.InvestorID == investor && d.InstrumentID == instrument && d.Direction == direction &&
        d.HedgeFlag == hedge && d.TimeFirstVolume > 0)
      lots.push_back(&d);
  std::stable_sort(lots.begin(), lots.end(), [](const auto* x, const auto* y) {
    return older_lot(*x, *y);
  });
  for (auto* d : lots) {
    if (volume <= 0) break;
    int v = std::min(volume, d->TimeFirstVolume);
    d->TimeFirstVolume -= v;
    volume -= v;
  }
}

// Sends the returns of one fill as a single batch, so they are held, doubled or replayed together.
// It also takes a completed order out of working_, after which investor_of() no longer finds it.
void Server::report_fill(size_t idx, int investor, std::vector<const CThostFtdcTradeField*> trades,
                         Conn* placer, std::string& own) {
  const CThostFtdcOrderField& o = state_.orders[idx];
  std::string frames;
  // Usually the order's new state comes first and its trades after; the fault turns this round for
  // one fill.
  if (!fault_trade_first_) put_frame(frames, TD_OnRtnOrder, 0, true, nullptr, &o);
  for (const auto* t : trades) put_frame(frames, TD_OnRtnTrade, 0, true, nullptr, t);
  if (fault_trade_first_) put_frame(frames, TD_OnRtnOrder, 0, true, nullptr, &o);
  fault_trade_first_ = false;
  if (o.VolumeTotal == 0)
    for (size_t k = 0; k < working_.size(); ++k)
      if (working_[k].order == idx) {
        working_.erase(working_.begin() + long(k));
        break;
      }
  private_return(investor, placer, own, frames);
  // A complete fill leaves the switch set for the next one, as the point is an order that goes on
  // filling unseen.
  if (fault_drop_reason_ && o.VolumeTotal > 0) {
    // the returns so far go out, then the goodbye: the rest of the order fills while the session is
    // away
    SimByeField bye{fault_drop_reason_};
    fault_drop_reason_ = 0;
    for (auto& cp : conns_) {
      Conn& c = *cp;
      if (c.md || c.dead || !c.logged_in || c.investor != investor) continue;
      std::string tail;
      if (&c == placer) {
        // Takes over what the caller's buffer holds, so the answer and the returns leave before
        // the goodbye and are not sent again.
        tail.swap(own);
      }
      put_frame(tail, ANY_SimBye, 0, true, nullptr, &bye);
      // Delayed frames are older than `tail` and have to go ahead of it. The goodbye is the last
      // thing in the buffer.
      for (auto& d : c.delayed) c.out += d.second;
      c.delayed.clear();
      c.out += tail;
      // With these two set, private_return() passes the session over. Later fills still reach
      // flow_, where a new session can ask for them.
      c.closing = true;
      c.logged_in = false;
      flush(c);
    }
    wake();
  }
}

// Books one fill of a spread: two trades, one on each leg, under a single order. Opening makes a
// bound lot and a combination record for each leg; closing takes volume out of both.
void Server::fill_combo(size_t idx, const Combo& combo, double p0, double p1, int volume,
                        Conn* placer, std::string& own) {
  State& s = state_;
  CThostFtdcOrderField& o = s.orders[idx];
  const int investor = investor_of(idx);
  Investor& inv = s.investors[size_t(investor)];
  const char offset = o.CombOffsetFlag[0];
  const std::string hedge = o.CombHedgeFlag.substr(0, 1);
  advance(o, volume);
  const double prices[2] = {p0, p1};
  // each leg trades as a combination leg ("4")
  CThostFtdcTradeField trades[2] = {
      make_trade(o, *combo.ins[0], combo.dir(0, o.Direction), p0, volume, "4"),
      make_trade(o, *combo.ins[1], combo.dir(1, o.Direction), p1, volume, "4")};
  double commission = 0;
  if (offset == '0') {
    // Kept per order, so the partial fills of one spread order share a ComTradeID.
    auto& com = combo_trade_id_[idx];
    if (com.empty()) {
      com = new_com_trade_id();
    }
    double margin[2] = {0, 0}, exch[2] = {0, 0};
    size_t recs[2] = {0, 0};
    for (int leg = 0; leg < 2; ++leg) {
      const auto& li = *combo.ins[leg];
      const auto& t = trades[leg];
      Fees fe = fees(s, li, t.Direction == "0", t.Price);
      margin[leg] = fe.margin_per_lot * volume;
      exch[leg] = fe.exch_margin_per_lot * volume;
      commission += fe.commission_per_lot * volume;
      const auto& d = add_lot(inv, li, t, "4", 0, 0, o.InstrumentID);  // margined on the leg record
      // Reads the lot at once, as the next add_lot() may move the records and leave `d` dangling.
      s.combine_details.push_back(combine_leg(s, inv, d, li.ExchangeID, com, hedge, volume,
                                              *combo.legs[leg], o.InstrumentID));
      // An index and not a pointer, because the second leg's push may move the first record.
      recs[leg] = s.combine_details.size() - 1;
      auto& pd = pos_day_[pos_key(inv.user_id, li.InstrumentID, t.Direction == "0" ? "2" : "3",
                                  hedge, "1")];
      pd.open_volume += volume;
      pd.open_amount += t.Price * li.VolumeMultiple * volume;
    }
    // With leg margins of 7000 and 6400, the first leg's record carries 7000 and the other none.
    // On a tie the first leg carries it.
    int dear = margin[0] >= margin[1] ? 0 : 1;
    s.combine_details[recs[dear]].Margin = margin[dear];
    s.combine_details[recs[dear]].ExchMargin = exch[dear];
  } else {
    // close whole combinations, oldest first: both legs of one ComTradeID at once
    const std::string held = o.Direction == "0" ? "1" : "0";
    // New combinations are added at the end, so stored order goes from old to new. The first leg's
    // record stands for the combination.
    std::vector<size_t> firsts;
    for (size_t k = 0; k < s.combine_details.size(); ++k) {
      const auto& r = s.combine_details[k];
      if (r.InvestorID == inv.user_id && r.CombInstrumentID == o.InstrumentID && r.LegID == 0 &&
          r.Direction == held && r.TotalAmt > 0)
        firsts.push_back(k);
    }
    int left = volume;
    for (size_t k0 : firsts) {
      if (left == 0) break;
      int v = std::min(left, s.combine_details[k0].TotalAmt);
      const std::string com = s.combine_details[k0].ComTradeID;
      for (int leg = 0; leg < 2; ++leg) {
        // this leg's record of the same combination
        for (auto& r : s.combine_details) {
          if (r.InvestorID != inv.user_id || r.ComTradeID != com ||
              r.CombInstrumentID != o.InstrumentID || r.LegID != leg || r.TotalAmt <= 0)
            continue;
          int take = std::min(v, r.TotalAmt);
          // The margin shrinks in proportion to the volume, so this has to be read before TotalAmt
          // changes. The leg without margin stays at zero.
          double share = double(take) / double(r.TotalAmt);
          r.Margin -= r.Margin * share;
          r.ExchMargin -= r.ExchMargin * share;
          r.TotalAmt -= take;
          const auto& li = *combo.ins[leg];
          const double price = prices[leg];
          for (size_t lot : open_lots()) {
            auto& d = s.position_details[lot];
            // The bound lot is found by trade id and open date; type "4" keeps out a single lot
            // left over from the same trade.
            if (d.InvestorID != inv.user_id || d.InstrumentID != li.InstrumentID ||
                d.TradeType != "4" || d.TradeID != r.TradeID || d.OpenDate != r.OpenDate ||
                d.Volume <= 0)
              continue;
            int dv = std::min(take, d.Volume);
            bool today = d.OpenDate == s.trading_day;
            double sign = d.Direction == "0" ? 1.0 : -1.0;
            double ref = today ? d.OpenPrice : d.LastSettlementPrice;
            double by_date = (price - ref) * li.VolumeMultiple * dv * sign;
            double by_trade = (price - d.OpenPrice) * li.VolumeMultiple * dv * sign;
            d.Volume -= dv;
            count_down(inv.user_id, li.InstrumentID, d.Direction, hedge, dv);
            d.CloseVolume += dv;
            d.CloseAmount += price * li.VolumeMultiple * dv;
            d.CloseProfitByDate += by_date;
            d.CloseProfitByTrade += by_trade;
            close_profit_[investor] += by_date;
            double cc = close_commission_per_lot(s, li, price, today) * dv;
            commission += cc;
            auto& pd = pos_day_[pos_key(inv.user_id, li.InstrumentID,
                                        d.Direction == "0" ? "2" : "3", hedge, "1")];
            pd.close_volume += dv;
            pd.close_amount += price * li.VolumeMultiple * dv;
            pd.close_by_date += by_date;
            pd.close_by_trade += by_trade;
            pd.commission += cc;
            break;
          }
          break;
        }
      }
      left -= v;
    }
    // Waits until the loops over open_lots() are done, as erasing inside them would break the
    // iteration.
    prune_open_lots();
  }
  commission_[investor] += commission;

  report_fill(idx, investor, {&trades[0], &trades[1]}, placer, own);
}

// Ends a working order with what it has traded so far. An order that is no longer working is left
// as it is and nothing is sent. Once out of working_, it freezes no more money or position, since
// the refreshes count working orders alone.
void Server::finish_cancel(size_t idx, const char* why, Conn* placer, std::string& own) {
  CThostFtdcOrderField& o = state_.orders[idx];
  int investor = -1;
  for (size_t k = 0; k < working_.size(); ++k)
    if (working_[k].order == idx) {
      investor = working_[k].investor;
      working_.erase(working_.begin() + long(k));
      break;
    }
  if (investor < 0) return;
  o.OrderStatus = "5";
  o.StatusMsg = why;
  o.CancelTime = now_hms();
  o.UpdateTime = o.CancelTime;
  std::string frames;
  put_frame(frames, TD_OnRtnOrder, 0, true, nullptr, &o);
  private_return(investor, placer, own, frames);
}

void Server::order_action(Conn& c, const CThostFtdcInputOrderActionField& in, int32_t request_id,
                          std::string& out) {
  State& s = state_;
  const Investor& inv = s.investors[size_t(c.investor)];
  // Unlike refuse_input(), the error return here carries a record of another type, the order
  // action, which is filled from the request.
  auto refuse = [&](const CThostFtdcRspInfoField& why) {
    put_frame(out, TD_OnRspOrderAction, request_id, true, &why, &in);
    CThostFtdcOrderActionField a;
    a.BrokerID = in.BrokerID;
    a.InvestorID = in.InvestorID;
    a.OrderActionRef = in.OrderActionRef;
    a.OrderRef = in.OrderRef;
    a.RequestID = request_id;
    a.FrontID = in.FrontID;
    a.SessionID = in.SessionID;
    a.ExchangeID = in.ExchangeID;
    a.OrderSysID = in.OrderSysID;
    a.ActionFlag = in.ActionFlag;
    a.ActionDate = today_ymd();
    a.ActionTime = now_hms();
    a.OrderActionStatus = "c";
    a.UserID = in.UserID;
    a.StatusMsg = why.ErrorMsg;
    a.InstrumentID = in.InstrumentID;
    a.OrderMemo = in.OrderMemo;
    put_frame(out, TD_OnErrRtnOrderAction, 0, true, &why, &a);
  };
  // The latest order that matches: looked for from the newest back, since a cancel mostly names
  // a recent order and the day's book can hold many thousands.
  long found = -1;
  // The test comes before the decrement, so the unsigned index reaches 0 and stops there; an empty
  // list is not entered.
  for (size_t k = s.orders.size(); k-- > 0;) {
    const auto& o = s.orders[k];
    if (o.InvestorID != inv.user_id) continue;
    // An exchange id decides when one is given, and must match with its padding. Otherwise front,
    // session and reference together name the order, because a reference alone may repeat between
    // sessions.
    bool by_sys = !in.OrderSysID.empty() && o.OrderSysID == in.OrderSysID &&
                  (in.ExchangeID.empty() || o.ExchangeID == in.ExchangeID);
    bool by_ref = in.OrderSysID.empty() && o.FrontID == in.FrontID && o.SessionID == in.SessionID &&
                  o.OrderRef == in.OrderRef;
    if (by_sys || by_ref) {
      found = long(k);
      break;
    }
  }
  if (found < 0) return refuse(kActionNotFound);
  bool working = false;
  // An order that was found but is not working is filled or cancelled, which gets another error
  // than one that was not found.
  for (const auto& w : working_) working = working || w.order == size_t(found);
  if (!working) return refuse(kActionFinished);
  // A granted cancel has no answer of its own; the client learns of it from the order return with
  // status "5".
  finish_cancel(size_t(found), "已撤单", &c, out);
}

// Acknowledges an option exercise. No lot, margin or cash changes and nothing is stored in the
// state; the return in flow_ is the only trace.
void Server::exec_order_insert(Conn& c, const CThostFtdcInputExecOrderField& in, int32_t request_id,
                               std::string& out) {
  State& s = state_;
  const CThostFtdcInstrumentField* ins = s.instrument(in.InstrumentID);
  if (!ins || !is_option(*ins) || in.Volume <= 0) {
    refuse_input(out, TD_OnRspExecOrderInsert, TD_OnErrRtnExecOrderInsert, request_id,
                 ins ? kBadField : kNoInstrument, in);
    return;
  }
  // accepted and left with the exchange; the exercise itself happens after the close of the day
  CThostFtdcExecOrderField e;
  e.BrokerID = in.BrokerID;
  e.InvestorID = in.InvestorID;
  e.ExecOrderRef = in.ExecOrderRef;
  e.UserID = in.UserID;
  e.Volume = in.Volume;
  e.RequestID = request_id;
  e.OffsetFlag = in.OffsetFlag;
  e.HedgeFlag = in.HedgeFlag;
  e.ActionType = in.ActionType;
  e.PosiDirection = in.PosiDirection;
  e.ReservePositionFlag = in.ReservePositionFlag;
  e.CloseFlag = in.CloseFlag;
  // The local number comes from the counter that orders and combine actions use too, while the
  // exchange's number has a counter of its own.
  e.ExecOrderLocalID = padded(next_local_id_++);
  e.ExchangeID = ins->ExchangeID;
  e.OrderSubmitStatus = "3";
  e.TradingDay = s.trading_day;
  e.SettlementID = 1;
  e.ExecOrderSysID = padded(next_exec_++);
  e.InsertDate = today_ymd();
  e.InsertTime = now_hms();
  e.ExecResult = "n";
  e.FrontID = s.front_id;
  e.SessionID = c.session_id;
  e.StatusMsg = "执行宣告已提交";
  e.InstrumentID = in.InstrumentID;
  e.ExchangeInstID = ins->ExchangeInstID;
  std::string frames;
  put_frame(frames, TD_OnRtnExecOrder, 0, true, nullptr, &e);
  private_return(c.investor, &c, out, frames);
}

// The index of lots that still hold volume, built on first use from the lots of the scenario. The
// reference is to the live list: adding a lot, a combine action or a prune changes it, so a loop
// over it must do none of these.
std::vector<size_t>& Server::open_lots() {
  if (!open_lots_ready_) {
    for (size_t k = 0; k < state_.position_details.size(); ++k)
      if (state_.position_details[k].Volume > 0) open_lots_.push_back(k);
    open_lots_ready_ = true;
  }
  return open_lots_;
}

// drops the lots a close or a combination has emptied
void Server::prune_open_lots() {
  // Removes index entries and leaves the records. Emptied lots are still needed for the day's
  // close figures, and erasing them would shift every index after them.
  const auto& details = state_.position_details;
  open_lots_.erase(std::remove_if(open_lots_.begin(), open_lots_.end(),
                                  [&](size_t k) { return details[k].Volume <= 0; }),
                   open_lots_.end());
}

// Derives the account from the open lots, the combinations, the working orders and the day's
// totals. A negative `only` means every investor. It can be run at any time and repeated without
// adding up twice, because the sums start from zero.
void Server::refresh_account(int only) {
  State& s = state_;
  for (size_t k = 0; k < s.investors.size(); ++k) {
    if (only >= 0 && int(k) != only) continue;
    Investor& inv = s.investors[k];
    // open lots marked to the market (mark_price); closed lots hold no margin
    double position_profit = 0, margin = 0, exch_margin = 0;
    for (size_t lot : open_lots()) {
      auto& d = s.position_details[lot];
      if (d.InvestorID != inv.user_id) continue;
      const auto* ins = s.instrument(d.InstrumentID);
      // A lot of an instrument the scenario does not list cannot be valued and is left out, margin
      // included.
      if (!ins) continue;
      margin += d.Margin;
      exch_margin += d.ExchMargin;
      const auto* q = s.quote(d.InstrumentID);
      const bool today = d.OpenDate == s.trading_day;
      double ref = today ? d.OpenPrice : d.LastSettlementPrice;
      double last = q ? mark_price(*q, ref) : ref;
      double sign = d.Direction == "0" ? 1.0 : -1.0;
      // Two long lots opened today at 3500 and marked at 3520 with multiplier 10 show 400. The
      // figures are stored in the lot, where refresh_books() picks them up.
      d.PositionProfitByDate = (last - ref) * ins->VolumeMultiple * d.Volume * sign;
      d.PositionProfitByTrade = (last - d.OpenPrice) * ins->VolumeMultiple * d.Volume * sign;
      if (!is_option(*ins)) position_profit += d.PositionProfitByDate;
    }
    // Lots bound by a fill or a combine carry no margin themselves; it sits on the combination's
    // dearer leg and is added here.
    for (const auto& leg : s.combine_details)
      if (leg.InvestorID == inv.user_id && leg.TotalAmt > 0) {
        margin += leg.Margin;
        exch_margin += leg.ExchMargin;
      }
    // working orders freeze funds
    double frozen_margin = 0, frozen_commission = 0;
    for (const auto& w : working_) {
      if (w.investor != int(k)) continue;
      int left = s.orders[w.order].VolumeTotal;
      frozen_margin += w.frozen_margin_per_lot * left;
      frozen_commission += w.frozen_commission_per_lot * left;
    }
    auto& a = inv.account;
    a.CurrMargin = margin;
    a.ExchangeMargin = exch_margin;
    a.FrozenMargin = frozen_margin;
    a.FrozenCommission = frozen_commission;
    a.PositionProfit = position_profit;
    // Before an investor's first booking the three figures stay as the scenario gave them; after
    // it the day's totals take their place.
    if (commission_.count(int(k)) || close_profit_.count(int(k)) || cash_in_.count(int(k))) {
      a.Commission = commission_[int(k)];
      a.CloseProfit = close_profit_[int(k)];
      a.CashIn = cash_in_[int(k)];
    }
    // A previous balance of 100000, a floating gain of 400 and a commission of 10 make a balance
    // of 100390. With a margin of 7000, and the gain held back, 92990 is available.
    a.Balance = a.PreBalance - a.PreCredit - a.PreMortgage + a.Mortgage - a.Withdraw + a.Deposit +
                a.CloseProfit + a.PositionProfit + a.CashIn - a.Commission;
    // A floating gain is not money to trade with until the position is closed; a floating loss
    // is already out of the balance.
    a.Available = a.Balance - std::max(0.0, a.PositionProfit) - a.CurrMargin - a.FrozenMargin -
                  a.FrozenCash - a.FrozenCommission - a.DeliveryMargin;
    a.WithdrawQuota = std::max(0.0, a.Available);
  }
}

// Rebuilds the position summaries from the lots. refresh_account() has to run first, as it leaves
// the floating profit in each lot.
void Server::refresh_books(int only) {
  State& s = state_;
  refresh_account(only);
  for (size_t k = 0; k < s.investors.size(); ++k) {
    if (only >= 0 && int(k) != only) continue;
    Investor& inv = s.investors[k];

    // position summaries rebuilt from the lots, with the day's figures kept per key
    std::vector<CThostFtdcInvestorPositionField> rebuilt;
    // Maps a key to its place in `rebuilt`; an index survives the growth of the vector where a
    // pointer would not.
    std::map<std::string, size_t> at;
    // Emptied lots are visited too, so a position closed today keeps its summary, with zero held
    // and the day's close figures.
    for (const auto& d : s.position_details) {
      if (d.InvestorID != inv.user_id) continue;
      const auto* ins = s.instrument(d.InstrumentID);
      if (!ins) continue;
      const bool split = shfe_like(ins->ExchangeID);
      const bool today = d.OpenDate == s.trading_day;
      std::string posi = d.Direction == "0" ? "2" : "3";
      std::string date = split ? (today ? "1" : "2") : "1";
      std::string key = pos_key(inv.user_id, d.InstrumentID, posi, d.HedgeFlag, date);
      auto it = at.find(key);
      if (it == at.end()) {
        CThostFtdcInvestorPositionField p;
        // keep what the scenario or an earlier rebuild said about the record
        for (const auto& old : s.positions)
          if (old.InvestorID == inv.user_id && old.InstrumentID == d.InstrumentID &&
              old.PosiDirection == posi && old.HedgeFlag == d.HedgeFlag && old.PositionDate == date)
            p = old;
        p.LongFrozen = p.ShortFrozen = 0;  // counted again below from the working orders
        p.BrokerID = inv.broker_id;
        p.InvestorID = inv.user_id;
        p.InstrumentID = d.InstrumentID;
        p.ExchangeID = ins->ExchangeID;
        p.PosiDirection = posi;
        p.HedgeFlag = d.HedgeFlag;
        p.PositionDate = date;
        p.TradingDay = s.trading_day;
        p.SettlementID = 1;
        // The record may be a copy of an earlier rebuild, so the figures summed below must start
        // from zero or they would grow with each refresh.
        p.Position = p.YdPosition = p.TodayPosition = 0;
        p.UseMargin = p.ExchangeMargin = p.PositionCost = p.OpenCost = p.PositionProfit = 0;
        p.MarginRateByMoney = d.MarginRateByMoney;
        p.MarginRateByVolume = d.MarginRateByVolume;
        const auto* q = s.quote(d.InstrumentID);
        p.PreSettlementPrice =
            q && valid_price(q->PreSettlementPrice) ? q->PreSettlementPrice : d.LastSettlementPrice;
        p.SettlementPrice = p.PreSettlementPrice;
        auto pd = pos_day_.find(key);
        // Without a booking today, the volumes, amounts and profits of the old record stay.
        if (pd != pos_day_.end()) {
          p.OpenVolume = pd->second.open_volume;
          p.CloseVolume = pd->second.close_volume;
          p.OpenAmount = pd->second.open_amount;
          p.CloseAmount = pd->second.close_amount;
          p.CloseProfitByDate = pd->second.close_by_date;
          p.CloseProfitByTrade = pd->second.close_by_trade;
          p.CloseProfit = pd->second.close_by_date;
          p.Commission = pd->second.commission;
        }
        at[key] = rebuilt.size();
        rebuilt.push_back(p);
        it = at.find(key);
      }
      auto& p = rebuilt[it->second];
      const double mult = ins->VolumeMultiple;
      p.Position += d.Volume;
      // An older lot of 5 that has closed 2 adds 3 to Position but 5 to YdPosition.
      if (today)
        p.TodayPosition += d.Volume;
      else
        p.YdPosition += d.Volume + d.CloseVolume;  // yesterday's position as it stood at the open
      p.UseMargin += d.Margin;
      p.ExchangeMargin += d.ExchMargin;
      p.PositionCost += (today ? d.OpenPrice : d.LastSettlementPrice) * mult * d.Volume;
      p.OpenCost += d.OpenPrice * mult * d.Volume;
      // An emptied lot is no longer marked and still holds its last floating profit, so it must
      // not be added.
      p.PositionProfit += d.Volume > 0 ? d.PositionProfitByDate : 0;
    }
    // frozen closes of working orders
    for (const auto& w : working_) {
      if (w.investor != int(k)) continue;
      const auto& o = s.orders[w.order];
      if (o.CombOffsetFlag.empty() || o.CombOffsetFlag[0] == '0') continue;
      const auto* ins = s.instrument(o.InstrumentID);
      std::string posi = o.Direction == "0" ? "3" : "2";  // buying closes a short
      std::string date =
          shfe_like(ins->ExchangeID) ? (o.CombOffsetFlag[0] == '3' ? "1" : "2") : "1";
      auto it =
          at.find(pos_key(inv.user_id, o.InstrumentID, posi, o.CombHedgeFlag.substr(0, 1), date));
      // A spread order's id names no single position, so it finds no key and freezes none here.
      if (it == at.end()) continue;
      auto& p = rebuilt[it->second];
      if (posi == "2")
        p.LongFrozen += o.VolumeTotal;
      else
        p.ShortFrozen += o.VolumeTotal;
    }
    std::vector<CThostFtdcInvestorPositionField> others;
    // Other investors' summaries are carried over as they are; this investor's are replaced as a
    // whole.
    for (auto& p : s.positions)
      if (p.InvestorID != inv.user_id) others.push_back(p);
    if (rebuilt.empty()) continue;  // no lots: keep the summaries as the scenario gave them
    for (auto& p : rebuilt) others.push_back(p);
    s.positions = std::move(others);
  }
}

namespace {
const CThostFtdcRspInfoField kCombBadField{15, "CTP:组合申请字段有误"};
const CThostFtdcRspInfoField kCombExchange{15, "CTP:该交易所不支持组合申请"};
}  // namespace

// Combines single lots into a spread, or splits one again, without trading. A malformed request is
// refused with an error. One that merely lacks volume is accepted, and its second return then says
// that it failed.
void Server::comb_action(Conn& c, const CThostFtdcInputCombActionField& in, int32_t request_id,
                         std::string& out) {
  State& s = state_;
  Investor& inv = s.investors[size_t(c.investor)];
  auto refuse = [&](const CThostFtdcRspInfoField& why) {
    refuse_input(out, TD_OnRspCombActionInsert, TD_OnErrRtnCombActionInsert, request_id, why, in);
  };
  const CThostFtdcInstrumentField* ins = s.instrument(in.InstrumentID);
  if (!ins) return refuse(kNoInstrument);
  const std::string& ex = ins->ExchangeID;
  if (ex != "DCE" && ex != "GFEX" && ex != "CZCE") return refuse(kCombExchange);
  std::vector<const CThostFtdcCombLegField*> legs(2, nullptr);
  for (const auto& l : s.comb_legs)
    if (l.CombInstrumentID == in.InstrumentID && (l.LegID == 0 || l.LegID == 1))
      legs[size_t(l.LegID)] = &l;
  if (ins->ProductClass != "3" || !legs[0] || !legs[1] || in.Volume <= 0 ||
      (in.Direction != "0" && in.Direction != "1") ||
      (in.CombDirection != "0" && in.CombDirection != "1"))
    return refuse(kCombBadField);
  const std::string hedge = in.HedgeFlag.empty() ? "1" : in.HedgeFlag;
  // each leg's direction in this combination: the first follows the action, the second as the legs
  // say
  std::string dirs[2];
  dirs[0] = in.Direction;
  // If the leg records have opposite directions, an action with direction "1" sells the first leg
  // and buys the second. With equal directions both legs follow the action.
  dirs[1] =
      legs[1]->Direction == legs[0]->Direction ? in.Direction : (in.Direction == "0" ? "1" : "0");

  CThostFtdcCombActionField a;
  a.BrokerID = inv.broker_id;
  a.InvestorID = inv.user_id;
  a.CombActionRef = in.CombActionRef;
  a.UserID = in.UserID.empty() ? inv.user_id : in.UserID;
  a.Direction = in.Direction;
  a.Volume = in.Volume;
  a.CombDirection = in.CombDirection;
  a.HedgeFlag = hedge;
  a.ActionLocalID = padded(next_local_id_++);
  a.ExchangeID = ex;
  a.ClientID = inv.user_id;
  a.ActionStatus = "a";
  a.TradingDay = s.trading_day;
  a.SettlementID = 1;
  a.FrontID = s.front_id;
  a.SessionID = c.session_id;
  a.StatusMsg = "组合申请已提交";
  a.InvestUnitID = in.InvestUnitID;
  a.InstrumentID = in.InstrumentID;
  a.ExchangeInstID = ins->ExchangeInstID;
  std::string frames;
  put_frame(frames, TD_OnRtnCombAction, 0, true, nullptr, &a);
  private_return(c.investor, &c, out, frames);

  // The investor's open lots of one leg, oldest first: type "0" for single lots, "4" for bound
  // ones. The result is a separate list, so the open lots may change while it is walked.
  auto lots_of = [&](int leg, const char* type) {
    std::vector<size_t> v;
    for (size_t k : open_lots()) {
      const auto& d = s.position_details[k];
      if (d.InvestorID == inv.user_id && d.InstrumentID == legs[size_t(leg)]->LegInstrumentID &&
          d.Direction == dirs[leg] && d.HedgeFlag == hedge && d.TradeType == type)
        v.push_back(k);
    }
    std::stable_sort(v.begin(), v.end(), [&](size_t x, size_t y) {
      return older_lot(s.position_details[x], s.position_details[y]);
    });
    return v;
  };
  // the lot of the other kind with the same instrument, day, direction and trade (made when
  // missing)
  auto twin = [&](size_t src, const char* type) -> size_t {
    // A copy, because the push below may move the records. For the same reason twin() returns an
    // index, and references to lots taken before a call must not be used after it.
    const auto d = s.position_details[src];
    for (size_t k = 0; k < s.position_details.size(); ++k) {
      const auto& t = s.position_details[k];
      if (t.InvestorID == d.InvestorID && t.InstrumentID == d.InstrumentID &&
          t.OpenDate == d.OpenDate && t.Direction == d.Direction && t.TradeID == d.TradeID &&
          t.TradeType == type)
        return k;
    }
    // Keeps the identity of the source lot, so that closes and splits find it, and clears its
    // amounts, so that nothing is counted twice. The first-open-first-close count stays with the
    // source.
    auto t = d;
    t.TradeType = type;
    t.Volume = 0;
    t.Margin = t.ExchMargin = 0;
    t.CloseVolume = 0;
    t.CloseAmount = 0;
    t.CloseProfitByDate = t.CloseProfitByTrade = t.PositionProfitByDate = t.PositionProfitByTrade =
        0;
    t.TimeFirstVolume = 0;
    t.CombInstrumentID = std::string(type) == "4" ? in.InstrumentID : "";
    s.position_details.push_back(t);
    return s.position_details.size() - 1;
  };
  auto move = [&](size_t from, size_t to, int v, double margin_to, double exch_to) {
    auto& f = s.position_details[from];
    // Read before the volume changes; the source must hold at least `v` lots. The margin given to
    // the target is passed in, since a bound lot gets none and a split lot is margined anew.
    double share = double(v) / double(f.Volume);
    f.Margin -= f.Margin * share;
    f.ExchMargin -= f.ExchMargin * share;
    f.Volume -= v;
    auto& t = s.position_details[to];
    t.Volume += v;
    t.Margin += margin_to;
    t.ExchMargin += exch_to;
    // A twin that is new, or was emptied and pruned earlier, is missing from the index. The search
    // keeps one that is already there from being entered twice.
    if (t.Volume > 0 && std::find(open_lots_.begin(), open_lots_.end(), to) == open_lots_.end())
      open_lots_.push_back(to);
  };

  int want = in.Volume;
  std::string why;
  if (in.CombDirection == "0") {
    std::vector<size_t> src[2] = {lots_of(0, "0"), lots_of(1, "0")};
    for (int leg = 0; leg < 2; ++leg) {
      int have = 0;
      // Both legs are counted before anything moves, so the action is done whole or not at all.
      for (size_t k : src[leg]) have += s.position_details[k].Volume;
      if (have < want) why = "组合失败:可组合持仓不足";
    }
    if (why.empty()) {
      const std::string com = new_com_trade_id();
      double margin[2] = {0, 0}, exch[2] = {0, 0};
      std::vector<size_t> made[2];
      for (int leg = 0; leg < 2; ++leg) {
        int left = want;
        for (size_t k : src[leg]) {
          if (left == 0) break;
          int v = std::min(left, s.position_details[k].Volume);
          // Margin per lot has to be read before move() lowers the source.
          const double per = s.position_details[k].Margin / s.position_details[k].Volume;
          const double eper = s.position_details[k].ExchMargin / s.position_details[k].Volume;
          margin[leg] += per * v;
          exch[leg] += eper * v;
          size_t to = twin(k, "4");
          move(k, to, v, 0, 0);
          s.combine_details.push_back(combine_leg(s, inv, s.position_details[to], ex, com, hedge, v,
                                                  *legs[size_t(leg)], in.InstrumentID));
          made[leg].push_back(s.combine_details.size() - 1);
          left -= v;
        }
      }
      // the combination is margined once, on its dearer leg
      int dear = margin[0] >= margin[1] ? 0 : 1;
      double total = margin[dear], etotal = exch[dear];
      // The leg may come from several lots and so have several records; the margin is spread over
      // them by volume. 7000 for 2 lots taken from two lots of 1 puts 3500 on each record.
      for (size_t k : made[dear]) {
        auto& r = s.combine_details[k];
        r.Margin = total * r.TotalAmt / want;
        r.ExchMargin = etotal * r.TotalAmt / want;
      }
      a.ComTradeID = com;
    }
  } else {
    // split the oldest combinations of this id first
    std::vector<size_t> recs[2];
    for (size_t k = 0; k < s.combine_details.size(); ++k) {
      const auto& r = s.combine_details[k];
      if (r.InvestorID == inv.user_id && r.CombInstrumentID == in.InstrumentID && r.TotalAmt > 0 &&
          r.HedgeFlag == hedge && r.Direction == dirs[size_t(r.LegID)] &&
          (r.LegID == 0 || r.LegID == 1))
        recs[size_t(r.LegID)].push_back(k);
    }
    for (int leg = 0; leg < 2; ++leg) {
      int have = 0;
      // As with combining, both legs must cover the volume before any record is touched.
      for (size_t k : recs[leg]) have += s.combine_details[k].TotalAmt;
      if (have < want) why = "拆分失败:组合持仓不足";
    }
    if (why.empty()) {
      for (int leg = 0; leg < 2; ++leg) {
        int left = want;
        for (size_t k : recs[leg]) {
          if (left == 0) break;
          auto& r = s.combine_details[k];
          int v = std::min(left, r.TotalAmt);
          double share = double(v) / double(r.TotalAmt);
          r.Margin -= r.Margin * share;
          r.ExchMargin -= r.ExchMargin * share;
          r.TotalAmt -= v;
          // When the split runs over several combinations, the return names the last one taken.
          a.ComTradeID = r.ComTradeID;
          // the leg's bound lot gives the volume back to its single lot, margined anew
          for (size_t lot : lots_of(leg, "4")) {
            const auto& d = s.position_details[lot];
            if (d.TradeID != r.TradeID || d.OpenDate != r.OpenDate || d.Volume <= 0) continue;
            const int dv = std::min(v, d.Volume);
            // The combination's margin gives no share for a single leg, so the freed volume is
            // margined afresh at its opening price.
            Fees fe = fees(s, *s.instrument(d.InstrumentID), d.Direction == "0", d.OpenPrice);
            size_t to = twin(lot, "0");  // may add a lot: d is not used past this point
            move(lot, to, dv, fe.margin_per_lot * dv, fe.exch_margin_per_lot * dv);
            break;
          }
          left -= v;
        }
      }
    }
  }
  // Waits for the end of the moves, which go by lists and indexes made earlier.
  prune_open_lots();
  // Status "b" reports success and "c" failure, with the reason in the message. After a failure
  // the lots and combinations are as they were.
  a.ActionStatus = why.empty() ? "b" : "c";
  a.StatusMsg = why.empty() ? (in.CombDirection == "0" ? "组合成功" : "拆分成功") : why;
  frames.clear();
  put_frame(frames, TD_OnRtnCombAction, 0, true, nullptr, &a);
  private_return(c.investor, &c, out, frames);
}

}  // namespace simfront
