/*
 * Books closing fills on position lots and combination leg records, and breaks combined lots up
 * into single ones. order_lots and order_legs fix who is closed first; lot_pass then takes a
 * volume from plain lots, take_from_legs from leg records and the lots behind them. The latter
 * notes in met which combinations it touched, and that list drives break_up_other_legs or
 * break_up_partners, while rebalance works from combination ids; all three end in break_up.
 * Volumes still to be closed are passed in and the unfilled rest is returned. Each write to a lot
 * or record also sets its bit in changed.
 */
#include "booking/lots.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <tuple>

namespace vantrel::booking {

// Two integers stay an integer and anything else becomes a double, so whole volumes remain exact
// through sums and differences.
Num operator+(Num a, Num b) {
  if (a.is_int && b.is_int) return Num::I(a.i + b.i);
  return Num::F(a.d() + b.d());
}
Num operator-(Num a, Num b) {
  if (a.is_int && b.is_int) return Num::I(a.i - b.i);
  return Num::F(a.d() - b.d());
}
Num operator*(Num a, Num b) {
  if (a.is_int && b.is_int) return Num::I(a.i * b.i);
  return Num::F(a.d() * b.d());
}
// Gives a double even for two integers: 7 / 2 is 3.5, not 3. A zero divisor throws, so callers
// test a volume before they share a value out over it.
Num operator/(Num a, Num b) {
  if (b.zero()) throw std::domain_error("division by zero");
  if (a.is_int && b.is_int) return Num::F(static_cast<double>(a.i) / static_cast<double>(b.i));
  return Num::F(a.d() / b.d());
}
bool operator<(Num a, Num b) {
  if (a.is_int && b.is_int) return a.i < b.i;
  return a.d() < b.d();
}
bool operator<=(Num a, Num b) {
  if (a.is_int && b.is_int) return a.i <= b.i;
  return a.d() <= b.d();
}
bool operator==(Num a, Num b) {
  if (a.is_int && b.is_int) return a.i == b.i;
  return a.d() == b.d();
}

namespace {

const Num kZero = Num::I(0);

Num& counted(Lot& lot, bool time_first) { return time_first ? lot.TimeFirstVolume : lot.Volume; }

// A pro-rata value: value / divisor * amount, in that order.
Num pro_rata(Num value, Num divisor, Num amount) { return value / divisor * amount; }

}  // namespace

// ByDate measures from the day's base, ByTrade from the open price. A buy lot opened at 100 on an
// earlier day and last settled at 104, closed for 2 at 107 with multiple 10, books 2 * 3 * 10 = 60
// by date and 2 * 7 * 10 = 140 by trade. For a sell the differences are turned round.
void book_close_profit(Lot& lot, Num volume, Num price, const std::string& TradingDay) {
  Num base = lot.OpenDate == TradingDay ? lot.OpenPrice : lot.LastSettlementPrice;
  const Num vm = lot.VolumeMultiple;
  if (lot.Direction == "0") {
    lot.CloseProfitByDate = lot.CloseProfitByDate + volume * (price - base) * vm;
    lot.CloseProfitByTrade = lot.CloseProfitByTrade + volume * (price - lot.OpenPrice) * vm;
  } else if (lot.Direction == "1") {
    lot.CloseProfitByDate = lot.CloseProfitByDate + volume * (base - price) * vm;
    lot.CloseProfitByTrade = lot.CloseProfitByTrade + volume * (lot.OpenPrice - price) * vm;
  } else {
    // With an unknown direction nothing is booked, and no changed bit is set either.
    return;
  }
  lot.changed |= kCloseProfitByDate | kCloseProfitByTrade;
}

// Closes need against the lots in list order and returns what they could not cover. With lots of 3
// and 5 and a need of 4, the first goes to 0 and the second to 4; a margin of 500 on the second
// becomes 500 / 5 * 4 = 400.
Num lot_pass(const std::vector<Lot*>& lots, Num need, const LotRun& run, const CloseAt& at,
             const Policy& policy) {
  for (Lot* lot : lots) {
    // With divide_by_before the volume and the values shared out come from the copy in before,
    // where there is one, so what was already written to the lot does not enter the division.
    // Results still go to the lot itself.
    const Lot& from = policy.divide_by_before && lot->before ? *lot->before : *lot;
    Num r = run.count_time_first ? from.TimeFirstVolume : from.Volume;
    // An empty lot is skipped because r is the divisor below.
    if (r.zero()) continue;
    Num close = min_of(r, need);
    Num left = max_of(r - close, kZero);
    if (run.scale_margins) {
      lot->Margin = pro_rata(from.Margin, r, left);
      lot->ExchMargin = pro_rata(from.ExchMargin, r, left);
      lot->changed |= kMargin | kExchMargin;
    }
    if (policy.mark_settlement) {
      lot->SettlementPrice = at.price;
      lot->changed |= kSettlementPrice;
    }
    if (run.book_profits && !(policy.option_exempt && lot->is_option)) {
      lot->PositionProfitByDate = pro_rata(from.PositionProfitByDate, r, left);
      lot->PositionProfitByTrade = pro_rata(from.PositionProfitByTrade, r, left);
      lot->changed |= kPositionProfitByDate | kPositionProfitByTrade;
      book_close_profit(*lot, close, at.price, at.TradingDay);
    }
    // A run lowers one of the two counts and leaves the other as it was.
    counted(*lot, run.count_time_first) = left;
    lot->changed |= run.count_time_first ? kTimeFirstVolume : kVolume;
    need = need - close;
    if (need <= kZero) break;
  }
  return need;
}

// Works like lot_pass, but the amount open is the record's TotalAmt, and both the record and its
// "4" lot are reduced. A record whose lot is not found throws with the key as its message; records
// earlier in the list stay booked.
Num take_from_legs(const std::vector<LegRecord*>& records, Num need, const CloseAt& at,
                   bool zero_lot_margins, Books& books,
                   std::vector<std::pair<std::string, long long>>& met, const Policy& policy) {
  for (LegRecord* d : records) {
    if (d->TotalAmt.zero()) continue;
    Num close = min_of(d->TotalAmt, need);
    Num left = max_of(d->TotalAmt - close, kZero);
    Lot* lot = books.lot(d->lot_key("4"));
    if (!lot) throw std::out_of_range(d->lot_key("4"));
    bool seen = std::any_of(met.begin(), met.end(),
                            [&](const auto& m) { return m.first == d->ComTradeID; });
    // Each combination is noted once, with the number of the leg opposite to the record met first:
    // LegID 1 notes 0, any other notes 1.
    if (!seen) met.emplace_back(d->ComTradeID, d->LegID == 1 ? 0 : 1);
    if (zero_lot_margins) {
      // The lot's margin is replaced outright by the policy's value, while the record's own margin
      // is scaled to what is left further down.
      lot->Margin = policy.dropped_margin;
      lot->ExchMargin = policy.dropped_margin;
      lot->changed |= kMargin | kExchMargin;
    }
    if (policy.mark_settlement) {
      lot->SettlementPrice = at.price;
      lot->changed |= kSettlementPrice;
    }
    if (!(policy.option_exempt && d->is_option)) {
      // A lot that holds nothing (a newer answer closed it before this fill was booked) has no
      // profit left to share; its rows are still the fill's to close.
      if (!lot->Volume.zero()) {
        // Has to come before Volume is lowered, as the share is per lot held: a profit of 90 on 3
        // lots with 1 closed leaves 90 - 90 / 3 * 1 = 60.
        lot->PositionProfitByDate =
            lot->PositionProfitByDate - lot->PositionProfitByDate / lot->Volume * close;
        lot->PositionProfitByTrade =
            lot->PositionProfitByTrade - lot->PositionProfitByTrade / lot->Volume * close;
      }
      lot->changed |= kPositionProfitByDate | kPositionProfitByTrade;
      book_close_profit(*lot, close, at.price, at.TradingDay);
    }
    lot->Volume = lot->Volume - close;
    lot->changed |= kVolume;
    // Both margins divide by the old TotalAmt, so it may be replaced only after them. A margin of
    // 1000 on 10 with 6 left becomes 600.
    d->Margin = pro_rata(d->Margin, d->TotalAmt, left);
    d->ExchMargin = pro_rata(d->ExchMargin, d->TotalAmt, left);
    d->TotalAmt = left;
    d->changed |= kTotalAmt | kLegMargin | kLegExchMargin;
    need = need - close;
    if (need <= kZero) break;
  }
  return need;
}

Num take_own_then_other_legs(const std::vector<LegRecord*>& own,
                             const std::vector<LegRecord*>& other, Num need, const CloseAt& at,
                             Books& books, std::vector<std::pair<std::string, long long>>& met,
                             const Policy& policy) {
  // take_from_legs tests need only after it has worked a record, so a call with nothing to close
  // would still replace a lot's margins. That is why each call is guarded.
  if (kZero < need) need = take_from_legs(own, need, at, true, books, met, policy);
  if (kZero < need) need = take_from_legs(other, need, at, true, books, met, policy);
  return need;
}

// Moves up to budget from the combined "4" lots to "0" lots of the same leg, record by record, and
// returns the part of budget the records could not supply. The combined lot, the single lot and
// the record are all adjusted by the same take.
Num break_up(const std::vector<LegRecord*>& records, Num budget, bool czce, Books& books,
             const Policy& policy) {
  for (LegRecord* q : records) {
    books.touched(q->CombInstrumentID);
    books.touched(q->InstrumentID);
    Num take = min_of(q->TotalAmt, budget);
    Num left = max_of(q->TotalAmt - take, kZero);
    const std::string key4 = q->lot_key("4"), key0 = q->lot_key("0");
    Lot* lot4 = books.lot(key4);
    if (!lot4) throw std::out_of_range(key4);
    // An option takes its rates from the combined lot itself; books is asked only for the others.
    Ratios r = q->is_option ? Ratios{lot4->MarginRateByMoney, lot4->MarginRateByVolume,
                                     lot4->MarginRateByMoney}
                            : books.ratios(*q);
    // The broken-out lot is margined as a lot of its own instrument.
    const Num vm = lot4->VolumeMultiple;
    // Worked out afresh from the open price, not shared out of the old margin. Open price 3000,
    // multiple 10, 0.1 by money and 2 by volume give (3000 + 2) * 2 = 6004 for a take of 2. The
    // exchange margin has no by-volume part.
    Num margin = (lot4->OpenPrice * vm * r.by_money + r.by_volume) * take;
    Num exch = lot4->OpenPrice * vm * r.exchange * take;
    Num* fields4[4] = {&lot4->PositionProfitByDate, &lot4->PositionProfitByTrade,
                       &lot4->CloseProfitByDate, &lot4->CloseProfitByTrade};
    // A combined lot that holds nothing (a newer answer closed it before this fill was booked)
    // has no profit to share; its rows are still the fill's to break up.
    Num share[4] = {Num::F(0.0), Num::F(0.0), Num::F(0.0), Num::F(0.0)};
    // The shares are fixed here, before lot4 is lowered, because they divide by its full Volume
    // and are used again at the end.
    if (!lot4->Volume.zero())
      for (int i = 0; i < 4; ++i) share[i] = pro_rata(*fields4[i], lot4->Volume, take);
    const unsigned profits =
        kPositionProfitByDate | kPositionProfitByTrade | kCloseProfitByDate | kCloseProfitByTrade;
    Lot* lot0 = books.lot(key0);
    if (!lot0) {
      // The copy carries over the fields not set below, such as open price, date and direction, so
      // the new lot keeps the terms of the combined one.
      Lot copy = *lot4;
      copy.TimeFirstVolume = kZero;
      copy.Volume = take;
      copy.TradeType.assign(1, '0');  // assign(): GCC 12 warns falsely (-Wrestrict) on = "0" here
      copy.Margin = margin;
      copy.ExchMargin = exch;
      Num* fields0[4] = {&copy.PositionProfitByDate, &copy.PositionProfitByTrade,
                         &copy.CloseProfitByDate, &copy.CloseProfitByTrade};
      // On CZCE the profits move along with the volume; elsewhere the new lot starts from the
      // policy's reset value.
      for (int i = 0; i < 4; ++i) *fields0[i] = czce ? share[i] : policy.dce_profit_reset;
      copy.created = true;
      copy.copied_from = key4;
      // The inherited pointer describes the combined lot. Cleared, it makes lot_pass divide by the
      // new lot's own figures.
      copy.before = nullptr;
      copy.changed = kVolume | kTimeFirstVolume | kTradeType | kMargin | kExchMargin | profits;
      // lot4 and the pointers in fields4 are used again after this call, so add_lot must leave
      // existing lots where they are.
      books.add_lot(key0, copy);
    } else {
      lot0->Volume = lot0->Volume + take;
      lot0->Margin = lot0->Margin + margin;
      lot0->ExchMargin = lot0->ExchMargin + exch;
      lot0->changed |= kVolume | kMargin | kExchMargin;
      Num* fields0[4] = {&lot0->PositionProfitByDate, &lot0->PositionProfitByTrade,
                         &lot0->CloseProfitByDate, &lot0->CloseProfitByTrade};
      if (czce) {
        for (int i = 0; i < 4; ++i) *fields0[i] = *fields0[i] + share[i];
        lot0->changed |= profits;
      } else if (policy.dce_reset_existing_profit) {
        for (int i = 0; i < 4; ++i) *fields0[i] = policy.dce_profit_reset;
        lot0->changed |= profits;
      }
    }
    if (policy.break_up_drops_lot_margin) {
      lot4->Margin = policy.dropped_margin;
      lot4->ExchMargin = policy.dropped_margin;
      lot4->changed |= kMargin | kExchMargin;
    }
    // The combined lot gives up its shares in every case, also where the single lot was reset
    // instead of receiving them.
    for (int i = 0; i < 4; ++i) *fields4[i] = *fields4[i] - share[i];
    lot4->Volume = lot4->Volume - take;
    lot4->changed |= profits | kVolume;
    q->Margin = pro_rata(q->Margin, q->TotalAmt, left);
    q->ExchMargin = pro_rata(q->ExchMargin, q->TotalAmt, left);
    q->TotalAmt = left;
    q->changed |= kTotalAmt | kLegMargin | kLegExchMargin;
    budget = budget - take;
    if (budget <= kZero) break;
  }
  return budget;
}

namespace {

// Compared as numbers, since as text "10" would come before "9". Text that is not a whole number
// throws out of the sort.
auto break_up_key(const LegRecord& r) {
  return std::make_tuple(whole_number(r.OpenDate), whole_number(r.ComTradeID),
                         whole_number(r.TradeID));
}

// Records of one leg in break-up order: OpenDate, ComTradeID, TradeID as whole numbers; stable.
std::vector<LegRecord*> break_up_order(std::vector<LegRecord*> records) {
  std::stable_sort(records.begin(), records.end(), [](const LegRecord* a, const LegRecord* b) {
    return break_up_key(*a) < break_up_key(*b);
  });
  return records;
}

}  // namespace

// One budget serves all combinations in turn: with 5 to break up and 3 found in the first, 2 go on
// to the second. Once it is used up, the remaining entries are passed over.
void break_up_other_legs(const std::vector<std::pair<std::string, long long>>& met, Num budget,
                         bool czce, Books& books, const Policy& policy) {
  for (const auto& [cid, leg] : met) {
    if (!(kZero < budget)) continue;
    budget = break_up(break_up_order(books.legs_of(cid, leg)), budget, czce, books, policy);
  }
}

// Brings the two legs of each combination back to equal amounts. With 5 on leg 0 and 3 on leg 1, 2
// are broken out of leg 0. Equal legs leave the budget at zero and nothing is touched.
void rebalance(const std::vector<std::string>& ComTradeIDs, bool czce, Books& books,
               const Policy& policy) {
  for (const std::string& cid : ComTradeIDs) {
    Num sum0 = kZero, sum1 = kZero;
    for (LegRecord* r : books.legs_of(cid, 0)) sum0 = sum0 + r->TotalAmt;
    for (LegRecord* r : books.legs_of(cid, 1)) sum1 = sum1 + r->TotalAmt;
    Num budget = kZero;
    long long leg = 0;
    if (sum1 < sum0) {
      budget = sum0 - sum1;
      leg = 0;
    } else if (sum0 < sum1) {
      budget = sum1 - sum0;
      leg = 1;
    }
    if (!(kZero < budget)) continue;
    break_up(break_up_order(books.legs_of(cid, leg)), budget, czce, books, policy);
  }
}

void break_up_partners(const std::vector<std::pair<std::string, long long>>& met, bool czce,
                       Books& books, const Policy& policy) {
  // A combination trade can take from both legs of one combination, unevenly: whichever leg is
  // then the longer gives up its excess, not only the partner of the leg met first.
  for (const auto& [cid, other] : met) {
    // Both legs are summed before anything is broken up, so the excess is that of the finished
    // trade. Records go in the order books gives them, without the sort that rebalance applies.
    std::vector<LegRecord*> first = books.legs_of(cid, other), second =
                                                                   books.legs_of(cid, 1 - other);
    Num held_first = kZero, held_second = kZero;
    for (LegRecord* r : first) held_first = held_first + r->TotalAmt;
    for (LegRecord* r : second) held_second = held_second + r->TotalAmt;
    if (held_second < held_first)
      break_up(first, held_first - held_second, czce, books, policy);
    else if (held_first < held_second)
      break_up(second, held_second - held_first, czce, books, policy);
  }
}

// Says whether a lot opened on OpenDate may be closed under this flag. Outside shfe every lot may.
// Inside, "3" takes lots of the trading day, "1" and "4" take earlier ones, "5" and "6" take both,
// and any other flag takes none.
bool offset_admits(bool shfe, const std::string& OffsetFlag, const std::string& OpenDate,
                   const std::string& TradingDay) {
  if (!shfe) return true;
  if (OffsetFlag == "3") return OpenDate == TradingDay;
  if (OffsetFlag == "1" || OffsetFlag == "4") return OpenDate != TradingDay;
  return OffsetFlag == "5" || OffsetFlag == "6";
}

// Reads a signed decimal. Blanks are dropped wherever they stand, so "12 3" is 123; other white
// space is allowed only at the ends. Empty text or a lone sign throws.
__int128 whole_number(const std::string& text) {
  std::string s;
  for (char c : text)
    if (c != ' ') s.push_back(c);
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  bool neg = false;
  if (a < b && (s[a] == '+' || s[a] == '-')) neg = s[a++] == '-';
  if (a == b) throw std::invalid_argument("not a whole number: '" + text + "'");
  __int128 v = 0;
  bool digit_before = false;
  for (size_t i = a; i < b; ++i) {
    char c = s[i];
    // An underscore counts only between two digits: "1_000" is 1000, while "_1", "1_" and "1__0"
    // throw.
    if (c == '_' && digit_before && i + 1 < b && std::isdigit(static_cast<unsigned char>(s[i + 1])))
      continue;
    // The bound is tested before the next digit is added. A value of at most 2^120 times ten plus
    // nine still fits the signed 128-bit type, so the step below cannot overflow.
    if (!std::isdigit(static_cast<unsigned char>(c)) || v > (__int128(1) << 120))
      throw std::invalid_argument("not a whole number: '" + text + "'");
    v = v * 10 + (c - '0');
    digit_before = true;
  }
  return neg ? -v : v;
}

// Takes exactly one blank and one ampersand: "SP a2505&a2509" gives SP, a2505 and a2509. The parts
// themselves are not checked, so they can be empty.
void split_combination(const std::string& id, std::string& type, std::string& leg1,
                       std::string& leg2) {
  size_t blank = id.find(' ');
  if (blank == std::string::npos || id.find(' ', blank + 1) != std::string::npos)
    throw std::invalid_argument("not a combination id: '" + id + "'");
  // type is written before the legs are checked, so it may already have changed when the second
  // test throws.
  type = id.substr(0, blank);
  std::string legs = id.substr(blank + 1);
  size_t amp = legs.find('&');
  if (amp == std::string::npos || legs.find('&', amp + 1) != std::string::npos)
    throw std::invalid_argument("not a combination id: '" + id + "'");
  leg1 = legs.substr(0, amp);
  leg2 = legs.substr(amp + 1);
}

// In an ascending sort such as that of order_legs, lower numbers go first: BFO at -10 leads and SP
// at -2 is last of the listed types. Unlisted types and other exchanges share 100 and follow them
// all.
int combination_priority(const std::string& type, const std::string& exchange) {
  if (exchange != "DCE" && exchange != "GFEX") return 100;
  static const std::pair<const char*, int> kOrder[] = {{"SP", -2},  {"SPC", -3}, {"OPL", -4},
                                                       {"BLS", -5}, {"PRT", -6}, {"STD", -7},
                                                       {"STG", -8}, {"BES", -9}, {"BFO", -10}};
  for (const auto& [t, p] : kOrder)
    if (type == t) return p;
  return 100;
}

namespace {

// Stable sort by a key computed once per item.
template <class T, class KeyOf>
void sort_by_key(std::vector<T*>& items, KeyOf key_of) {
  using Key = decltype(key_of(*items.front()));
  if (items.size() < 2) {
    for (T* t : items) key_of(*t);  // a malformed id fails alike for one candidate
    return;
  }
  // All keys are made before items is written, so a key that throws leaves the list in its former
  // order.
  std::vector<std::pair<Key, T*>> keyed;
  keyed.reserve(items.size());
  for (T* t : items) keyed.emplace_back(key_of(*t), t);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < items.size(); ++i) items[i] = keyed[i].second;
}

}  // namespace

// Oldest open date first, then the lower trade number; lots equal in both keep their order.
void order_lots(std::vector<Lot*>& lots) {
  sort_by_key(lots, [](const Lot& l) {
    return std::make_tuple(whole_number(l.OpenDate), whole_number(l.TradeID));
  });
}

// Priority outranks age here, and TradeID comes before ComTradeID, the reverse of break_up_key.
// The two orders are therefore not interchangeable.
void order_legs(std::vector<LegRecord*>& legs) {
  sort_by_key(legs, [](const LegRecord& r) {
    return std::make_tuple(r.priority, whole_number(r.OpenDate), whole_number(r.TradeID),
                           whole_number(r.ComTradeID));
  });
}

}  // namespace vantrel::booking
