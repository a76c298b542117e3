/*
 * Files each alive order under its instrument and turns the lists into frozen positions, margin
 * and commission. put is the way in: it takes old values out through leave and files new ones
 * through enter, which keep the sorted list, the counters and the close totals in step. margin,
 * option_margin and commission fold over the list, and resume lets them go on from the first
 * changed order. frozen_volumes and frame_volumes read the close totals instead of the orders. As
 * leave subtracts what enter added, an order's stored values must not change between the two.
 */
#include "booking/frozen_book.h"

#include <algorithm>
#include <cstring>

#include "booking/fees.h"

namespace vantrel::booking {

FrozenVolumes& FrozenVolumes::operator+=(const FrozenVolumes& o) {
  short_today += o.short_today;
  long_today += o.long_today;
  short_his += o.short_his;
  long_his += o.long_his;
  return *this;
}

namespace {

// Hands out a pointer so the caller can add in place; kNone gives null, which the caller has to
// test.
long long* slot_of(FrozenVolumes& v, FrozenSlot s) {
  switch (s) {
    case FrozenSlot::kShortToday: return &v.short_today;
    case FrozenSlot::kLongToday: return &v.long_today;
    case FrozenSlot::kShortHis: return &v.short_his;
    case FrozenSlot::kLongHis: return &v.long_his;
    case FrozenSlot::kNone: break;
  }
  return nullptr;
}

bool one_of(std::string_view code, std::initializer_list<std::string_view> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

void add_frozen_close(FrozenVolumes& v, std::string_view id, std::string_view order_id,
                      std::string_view exchange, std::string_view offset,
                      std::string_view direction, long long volume) {
  if (offset == "0" || !shares_leg(id, order_id)) return;
  if (long long* s = slot_of(v, frozen_slot(exchange, offset, direction, same_side(id, order_id))))
    *s += volume;
}

void add_frame_close(FrozenVolumes& v, bool shfe_rules, std::string_view exchange,
                     std::string_view offset, std::string_view direction, long long volume) {
  // A direction other than these two leaves both flags false, so the close adds to no figure.
  bool buy = direction == "0", sell = direction == "1";
  if (shfe_rules) {
    if (!tells_close_today(exchange)) return;
    if (offset == "3") {
      if (buy) v.short_today += volume;
      if (sell) v.long_today += volume;
    } else if (one_of(offset, {"1", "4"})) {
      if (buy) v.short_his += volume;
      if (sell) v.long_his += volume;
    }
    return;
  }
  if (tells_close_today(exchange) || !one_of(offset, {"1", "3", "4"})) return;
  if (buy) v.short_today += volume;
  if (sell) v.long_today += volume;
}

namespace {

// Settled once on entry, so commission compares no strings per order. Where the exchange tells
// close-today apart, "3" gives 2 and other closes give 1; elsewhere a close gives 3 whatever its
// offset.
unsigned char pair_of(const WorkingOrder& o) {
  if (o.opens()) return 0;
  if (tells_close_today(o.exchange)) return o.offset == "3" ? 2 : 1;
  return 3;
}

// The caller works out larger beforehand, because it depends on the rates alone and not on the
// order.
RatePair pick(const CommissionRates& m, unsigned char pair, const RatePair& larger) {
  switch (pair) {
    case 0: return m.open;
    case 1: return m.close;
    case 2: return m.close_today;
    default: return larger;
  }
}

}  // namespace

FrozenBook::Instrument* FrozenBook::find(const std::string& instrument) {
  auto it = instruments_.find(instrument);
  return it == instruments_.end() ? nullptr : &it->second;
}

void FrozenBook::enter(const Entry& e) {
  const WorkingOrder& o = e.order;
  if (!o.alive) return;
  Instrument& ins = instruments_[o.instrument];
  // New orders come last; a known order coming back to life goes to its own place.
  Compact c{e.seq, &e, o.volume, o.price, o.direction == "0", o.opens(), pair_of(o)};
  auto at = std::lower_bound(ins.working.begin(), ins.working.end(), e.seq,
                             [](const Compact& a, unsigned long long s) { return a.seq < s; });
  // An insert before the end shifts the later places, so sums kept from here on are void. An
  // append needs no touch: prefix ends at the old count and resume goes on from there.
  if (at != ins.working.end()) touch(ins, static_cast<std::size_t>(at - ins.working.begin()));
  ins.working.insert(at, c);
  // The count goes up for each open. The first open sets first_open whatever stale value it holds;
  // a later one replaces it only with a smaller seq, as when an early order comes back to life.
  if (o.opens() && (ins.opens++ == 0 || e.seq < ins.first_open)) ins.first_open = e.seq;
  if (tells_close_today(o.exchange)) ++ins.shfe_orders;
  if (!o.opens()) {
    ins.closes[{o.exchange, o.offset, o.direction}] += static_cast<long long>(o.volume);
    ++close_changes_;
  }
}

// Must run while the entry still holds the values enter saw: they find the instrument, the close
// key and the volume to take back.
void FrozenBook::leave(const Entry& e) {
  const WorkingOrder& o = e.order;
  if (!o.alive) return;
  Instrument* ins = find(o.instrument);
  if (!ins) return;
  auto at = std::lower_bound(ins->working.begin(), ins->working.end(), e.seq,
                             [](const Compact& a, unsigned long long s) { return a.seq < s; });
  if (at != ins->working.end() && at->seq == e.seq) {
    touch(*ins, static_cast<std::size_t>(at - ins->working.begin()));
    ins->working.erase(at);
  }
  if (tells_close_today(o.exchange)) --ins->shfe_orders;
  // Only the loss of the first open calls for a search, and the list is in seq order, so the next
  // open found is the new first. With no opens left first_open goes stale, which enter allows for.
  if (o.opens() && --ins->opens > 0 && e.seq == ins->first_open) {
    for (const Compact& c : ins->working)
      if (c.opens) {
        ins->first_open = c.seq;
        break;
      }
  }
  if (!o.opens()) {
    ++close_changes_;
    auto c = ins->closes.find({o.exchange, o.offset, o.direction});
    // Orders with equal keys share one total: closes of 3 and 2 make 5, and when the 3 leaves, 2
    // stays. The key goes at zero, so readers walk no empty totals.
    if (c != ins->closes.end() && (c->second -= static_cast<long long>(o.volume)) == 0)
      ins->closes.erase(c);
  }
  // An instrument without working orders is dropped together with its kept sums. instruments()
  // relies on this when it reads working.front().
  if (ins->working.empty()) {
    if (!ins->closes.empty()) ++close_changes_;
    instruments_.erase(o.instrument);
  }
}

// An id keeps the seq of its first sight for as long as the book stands. If A, B and C got 0, 1
// and 2 and B ends and revives, it takes 1 again and sorts between the others.
void FrozenBook::put(const std::string& order_id, const WorkingOrder& o) {
  auto it = orders_.find(order_id);
  if (it != orders_.end()) {
    leave(it->second);
    if (!o.alive) {
      ended_.try_emplace(order_id, it->second.seq);
      orders_.erase(it);
      return;
    }
    // Safe to overwrite only after leave. enter then files the order at its old seq, and sums are
    // folded again from its place even if the values are the same.
    it->second.order = o;
    enter(it->second);
    return;
  }
  unsigned long long seq;
  auto gone = ended_.find(order_id);
  if (gone != ended_.end()) {
    if (!o.alive) return;
    seq = gone->second;
    ended_.erase(gone);
  } else {
    // An id first seen when no longer alive still uses up a seq, so its place is held should it
    // revive.
    seq = next_seq_++;
    if (!o.alive) {
      ended_.try_emplace(order_id, seq);
      return;
    }
  }
  // Compact keeps a pointer to this entry; unordered_map does not move its elements on a rehash,
  // so the pointer holds until the entry is erased.
  Entry& e = orders_[order_id];
  e.seq = seq;
  e.order = o;
  enter(e);
}

void FrozenBook::clear() {
  // The counter moves on instead of restarting, so a reader holding an earlier count sees the
  // change.
  ++close_changes_;
  instruments_.clear();
  orders_.clear();
  ended_.clear();
  next_seq_ = 0;
}

std::vector<std::string> FrozenBook::instruments(bool opens_only, std::string_view only) const {
  if (instruments_.size() == 1) {  // the usual book: one instrument, nothing to put in order
    const auto& [id, ins] = *instruments_.begin();
    if ((!only.empty() && id != only) || (opens_only && ins.opens == 0)) return {};
    return {id};
  }
  std::vector<std::pair<unsigned long long, const std::string*>> first;
  for (const auto& [id, ins] : instruments_) {
    if (!only.empty() && id != only) continue;
    if (opens_only && ins.opens == 0) continue;
    first.emplace_back(opens_only ? ins.first_open : ins.working.front().seq, &id);
  }
  // Each order has its own seq and sits under one instrument, so the seqs differ and the pointers
  // never decide the order.
  std::sort(first.begin(), first.end());
  std::vector<std::string> out;
  out.reserve(first.size());
  for (const auto& f : first) out.push_back(*f.second);
  return out;
}

std::vector<WorkingOrder> FrozenBook::working(const std::string& instrument,
                                              bool opens_only) const {
  std::vector<WorkingOrder> out;
  auto it = instruments_.find(instrument);
  if (it == instruments_.end()) return out;
  out.reserve(it->second.working.size());
  for (const Compact& c : it->second.working) {
    if (!opens_only || c.opens) out.push_back(c.entry->order);
  }
  return out;
}

// Both memos are marked because margin and commission are read at different times, and each clears
// only its own mark.
void FrozenBook::touch(Instrument& ins, std::size_t place) {
  for (Memo* m : {&ins.margin, &ins.commission}) m->touched = std::min(m->touched, place);
}

// Cuts prefix to the part that still holds, then takes the new inputs and clears touched at once.
// The caller must therefore fold to the end of the list and push one value per order.
std::size_t FrozenBook::resume(Memo& m, const std::vector<Compact>& working, const double* in,
                               int n, double& sum) {
  // Compared bit for bit: a NaN input is the same as itself, -0.0 is not 0.0.
  std::size_t bytes = sizeof(double) * static_cast<std::size_t>(n);
  // valid is tested first: a fresh memo has an empty prefix, and prefix.size() - 1 below would
  // wrap around.
  bool same = m.valid && std::memcmp(m.inputs, in, bytes) == 0;
  // After three orders prefix holds four values. If the order at place 1 changed, from is 1 and
  // places 1 and 2 are folded again. If a fourth was appended instead, from is min(3, 4) = 3 and
  // one step is left.
  std::size_t from = same ? std::min({m.touched, m.prefix.size() - 1, working.size()}) : 0;
  m.prefix.resize(from + 1);
  if (!same) m.prefix[0] = 0.0;
  sum = m.prefix[from];
  m.valid = true;
  std::copy(in, in + n, m.inputs);
  m.touched = SIZE_MAX;
  return from;
}

double FrozenBook::margin(const std::string& instrument, double multiple, const MarginRatios& r,
                          const double* price) {
  Instrument* ins = find(instrument);
  if (!ins) return 0.0;
  // The flag before the price keeps "no price" apart from a price of 0.0. The memo is shared with
  // option_margin, so the leading value must differ between the two.
  double in[8] = {0.0, multiple, r.long_money, r.short_money, r.long_volume, r.short_volume,
                  price ? 1.0 : 0.0, price ? *price : 0.0};  // 0.0 first: a futures sum
  double sum;
  const std::vector<Compact>& w = ins->working;
  for (std::size_t k = resume(ins->margin, w, in, 8, sum); k < w.size(); ++k) {
    const Compact& c = w[k];
    if (c.opens) sum += c.volume * futures_margin(c.buy, price ? *price : c.price, multiple, r);
    // A close pushes the unchanged sum, since prefix has to stay in step with places in working,
    // not with the number of opens.
    ins->margin.prefix.push_back(sum);
  }
  return sum;
}

double FrozenBook::option_margin(const std::string& instrument, double multiple,
                                 double fixed_margin, double mini_margin) {
  Instrument* ins = find(instrument);
  if (!ins) return 0.0;
  double in[4] = {1.0, multiple, fixed_margin, mini_margin};  // 1.0 first: an option sum
  double sum;
  const std::vector<Compact>& w = ins->working;
  for (std::size_t k = resume(ins->margin, w, in, 4, sum); k < w.size(); ++k) {
    const Compact& c = w[k];
    if (c.opens) {
      // A buy of 3 at price 20 with multiple 10 has a premium of 200 per lot and adds 600.
      double premium = c.price * multiple;
      double per = c.buy ? premium : option_seller_margin(premium, fixed_margin, mini_margin);
      sum = sum + c.volume * per;
    }
    ins->margin.prefix.push_back(sum);
  }
  return sum;
}

double FrozenBook::commission(const std::string& instrument, double multiple,
                              const CommissionRates& m, const double* price) {
  Instrument* ins = find(instrument);
  if (!ins) return 0.0;
  double in[10] = {multiple,
                   m.open.by_money,
                   m.open.by_volume,
                   m.close.by_money,
                   m.close.by_volume,
                   m.close_today.by_money,
                   m.close_today.by_volume,
                   price ? 1.0 : 0.0,
                   price ? *price : 0.0,
                   0.0};
  double sum;
  const std::vector<Compact>& w = ins->working;
  std::size_t from = resume(ins->commission, w, in, 10, sum);
  if (from == w.size()) return sum;  // nothing to fold: the kept sum stands
  // Fetched once for the whole fold and used for the orders marked 3. Unlike margin, the loop
  // below counts closes as well as opens.
  RatePair larger = frozen_commission_pair(m, "1", "");
  for (std::size_t k = from; k < w.size(); ++k) {
    sum += fee(w[k].volume, price ? *price : w[k].price, multiple, pick(m, w[k].pair, larger));
    ins->commission.prefix.push_back(sum);
  }
  return sum;
}

FrozenVolumes FrozenBook::frozen_volumes(std::string_view id) const {
  FrozenVolumes v;
  // Any instrument may share a leg with id, so all are walked. Ten closes with equal exchange,
  // offset and direction cost one step, as they are already summed.
  for (const auto& [order_id, ins] : instruments_)
    for (const auto& [key, volume] : ins.closes)
      add_frozen_close(v, id, order_id, std::get<0>(key), std::get<1>(key), std::get<2>(key),
                       volume);
  return v;
}

FrozenVolumes FrozenBook::frame_volumes(const std::string& id) const {
  FrozenVolumes v;
  auto it = instruments_.find(id);
  if (it == instruments_.end()) return v;
  // Opens count here too: one working open on such an exchange switches the rules, and closes of
  // this id on other exchanges then add nothing.
  bool shfe = it->second.shfe_orders > 0;
  for (const auto& [key, volume] : it->second.closes)
    add_frame_close(v, shfe, std::get<0>(key), std::get<1>(key), std::get<2>(key), volume);
  return v;
}

}  // namespace vantrel::booking
