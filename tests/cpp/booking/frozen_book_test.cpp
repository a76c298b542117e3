// The kept working orders against hand-worked sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "booking/fees.h"
#include "booking/frozen_book.h"

namespace vantrel::booking {
namespace {

WorkingOrder make(const std::string& id, const std::string& exchange, const std::string& dir,
                  const std::string& offset, double volume, double price, bool alive = true) {
  WorkingOrder o;
  o.instrument = id;
  o.exchange = exchange;
  o.direction = dir;
  o.offset = offset;
  o.alive = alive;
  o.volume = volume;
  o.price = price;
  return o;
}

const MarginRatios kRatios{0.1, 0.2, 1.0, 2.0};

TEST(FrozenBook, MarginFollowsFillsAndCancels) {
  FrozenBook b;
  b.put("1", make("rb", "SHFE", "0", "0", 2, 3000));  // 2 × (30000 × 0.1 + 1)
  b.put("2", make("rb", "SHFE", "1", "0", 1, 3000));  // 1 × (30000 × 0.2 + 2)
  b.put("3", make("rb", "SHFE", "1", "1", 5, 3000));  // a close holds no margin
  EXPECT_EQ(b.margin("rb", 10, kRatios), 2 * 3001.0 + 6002.0);
  b.put("1", make("rb", "SHFE", "0", "0", 1, 3000));  // partly filled
  EXPECT_EQ(b.margin("rb", 10, kRatios), 3001.0 + 6002.0);
  b.put("2", make("rb", "SHFE", "1", "0", 1, 3000, false));  // cancelled
  EXPECT_EQ(b.margin("rb", 10, kRatios), 3001.0);
  // The same orders at other rates are summed again, not taken from the remembered sum.
  EXPECT_EQ(b.margin("rb", 10, MarginRatios{0.2, 0.2, 0, 0}), 6000.0);
  // A combination is margined at the price given for all its orders.
  double spread = 100;
  EXPECT_EQ(b.margin("rb", 10, kRatios, &spread), 1 * (1000 * 0.1 + 1));
  b.put("1", make("rb", "SHFE", "0", "0", 1, 3000, false));
  EXPECT_EQ(b.margin("rb", 10, kRatios), 0.0);
  EXPECT_EQ(b.instruments(false), (std::vector<std::string>{"rb"}));  // the close still works
  b.put("3", make("rb", "SHFE", "1", "1", 5, 3000, false));
  EXPECT_TRUE(b.instruments(false).empty());
  EXPECT_EQ(b.size(), 3u);
}

TEST(FrozenBook, CommissionPairsByExchange) {
  CommissionRates m{{0.0003, 0.5}, {0.0002, 1.0}, {0.0001, 3.0}};
  struct Row {
    const char* exchange;
    const char* offset;
    double want;
  } rows[] = {
      {"SHFE", "0", 2 * (35000 * 0.0003 + 0.5)}, {"SHFE", "3", 2 * (35000 * 0.0001 + 3.0)},
      {"SHFE", "1", 2 * (35000 * 0.0002 + 1.0)}, {"INE", "4", 2 * (35000 * 0.0002 + 1.0)},
      {"DCE", "1", 2 * (35000 * 0.0002 + 3.0)},  {"DCE", "3", 2 * (35000 * 0.0002 + 3.0)},
  };
  for (const Row& r : rows) {
    FrozenBook b;
    b.put("1", make("x", r.exchange, "0", r.offset, 2, 3500));
    b.put("2", make("x", r.exchange, "0", r.offset, 2, 3500, false));
    EXPECT_EQ(b.commission("x", 10, m), r.want) << r.exchange << " " << r.offset;
  }
}

TEST(FrozenBook, OptionPremiumAndSellerMargin) {
  FrozenBook b;
  b.put("1", make("m-C", "DCE", "0", "0", 2, 12.5));  // 2 × 125
  b.put("2", make("m-C", "DCE", "1", "0", 2, 80.0));  // 2 × (800 + 1000)
  b.put("3", make("m-C", "DCE", "1", "0", 1, 30.0));  // max(300 + 1000, 1500)
  EXPECT_EQ(b.option_margin("m-C", 10, 1000, 1500), 250.0 + 3600.0 + 1500.0);
}

TEST(FrozenBook, InstrumentsInTheOrderOfTheirFirstWorkingOrder) {
  FrozenBook b;
  b.put("1", make("b", "DCE", "0", "1", 1, 1));
  b.put("2", make("a", "DCE", "0", "0", 1, 1));
  b.put("3", make("b", "DCE", "0", "0", 1, 1));
  EXPECT_EQ(b.instruments(false), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(b.instruments(true), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(b.instruments(true, "b"), (std::vector<std::string>{"b"}));
  b.put("2", make("a", "DCE", "0", "0", 1, 1, false));
  b.put("2", make("a", "DCE", "0", "0", 1, 1));  // back to life: its place in the book again
  EXPECT_EQ(b.instruments(true), (std::vector<std::string>{"a", "b"}));
}

TEST(FrozenBook, AnOrderToldOfFinishedKeepsItsPlaceForWhenItComesBack) {
  FrozenBook b;
  b.put("1", make("b", "DCE", "0", "0", 1, 1, false));  // a login's answer: already finished
  b.put("2", make("a", "DCE", "0", "0", 1, 1));
  EXPECT_TRUE(b.knows("1"));
  EXPECT_EQ(b.size(), 2u);
  EXPECT_EQ(b.instruments(false), (std::vector<std::string>{"a"}));
  b.put("1", make("b", "DCE", "0", "0", 1, 1, false));  // told again: nothing changes
  EXPECT_EQ(b.size(), 2u);
  b.put("1", make("b", "DCE", "0", "0", 1, 1));  // back to life: before the order after it
  EXPECT_EQ(b.instruments(false), (std::vector<std::string>{"b", "a"}));
  b.put("2", make("a", "DCE", "0", "0", 1, 1, false));
  b.put("3", make("a", "DCE", "0", "0", 1, 1));
  b.put("2", make("a", "DCE", "0", "0", 2, 1));  // its own place again, before "3"
  EXPECT_EQ(b.working("a", false).front().volume, 2);
  EXPECT_EQ(b.size(), 3u);
  b.clear();
  EXPECT_FALSE(b.knows("1"));
  EXPECT_EQ(b.size(), 0u);
}

TEST(FrozenBook, InstrumentsOfABookOfOneInstrument) {
  FrozenBook b;
  b.put("1", make("rb", "SHFE", "1", "1", 2, 3000));  // a close alone
  EXPECT_TRUE(b.instruments(true).empty());
  EXPECT_EQ(b.instruments(false), (std::vector<std::string>{"rb"}));
  EXPECT_EQ(b.instruments(false, "rb"), (std::vector<std::string>{"rb"}));
  EXPECT_TRUE(b.instruments(false, "hc").empty());
  b.put("2", make("rb", "SHFE", "0", "0", 1, 3000));
  EXPECT_EQ(b.instruments(true), (std::vector<std::string>{"rb"}));
  EXPECT_TRUE(b.instruments(true, "hc").empty());
  b.put("2", make("rb", "SHFE", "0", "0", 1, 3000, false));
  EXPECT_TRUE(b.instruments(true).empty());
  b.put("1", make("rb", "SHFE", "1", "1", 2, 3000, false));
  EXPECT_TRUE(b.instruments(false).empty());
  b.put("3", make("hc", "SHFE", "0", "0", 1, 3000));  // another instrument, alone in the book
  EXPECT_EQ(b.instruments(true), (std::vector<std::string>{"hc"}));
  EXPECT_EQ(b.instruments(false, "hc"), (std::vector<std::string>{"hc"}));
}

TEST(FrozenBook, FrozenVolumesOfRelatedIds) {
  struct Row {
    const char* id;
    const char* order_id;
    long long FrozenVolumes::*slot;
  } rows[] = {
      {"a", "a", &FrozenVolumes::short_today},
      {"a", "SP a&b", &FrozenVolumes::short_today},
      {"b", "SP a&b", &FrozenVolumes::long_today},
      {"SP a&b", "a", &FrozenVolumes::short_today},
      {"SP a&b", "SP b&c", &FrozenVolumes::long_today},
      {"a", "c", nullptr},
  };
  for (const Row& r : rows) {
    FrozenBook b;
    b.put("1", make(r.order_id, "DCE", "0", "1", 3, 1));
    FrozenVolumes v = b.frozen_volumes(r.id), want;
    if (r.slot) want.*(r.slot) = 3;
    EXPECT_EQ(v.short_today, want.short_today) << r.id << " " << r.order_id;
    EXPECT_EQ(v.long_today, want.long_today) << r.id << " " << r.order_id;
    EXPECT_EQ(v.short_his + v.long_his, 0);
  }
}

TEST(FrozenBook, ShfeSplitAndTheFrameForm) {
  FrozenBook b;
  b.put("1", make("rb", "SHFE", "0", "3", 2, 1));
  b.put("2", make("rb", "SHFE", "1", "4", 5, 1));
  b.put("3", make("rb", "SHFE", "1", "1", 1, 1));
  b.put("4", make("rb", "SHFE", "0", "2", 4, 1));  // force close
  b.put("5", make("rb", "SHFE", "2", "1", 9, 1));  // no direction
  FrozenVolumes v = b.frozen_volumes("rb");
  EXPECT_EQ(v.short_today, 6);
  EXPECT_EQ(v.long_his, 6);
  EXPECT_EQ(v.long_today + v.short_his, 0);
  FrozenVolumes f = b.frame_volumes("rb");  // close-today only for "3"
  EXPECT_EQ(f.short_today, 2);
  EXPECT_EQ(f.long_his, 6);
  b.put("2", make("rb", "SHFE", "1", "4", 5, 1, false));  // cancelled
  EXPECT_EQ(b.frozen_volumes("rb").long_his, 1);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The sums a book keeps between reads equal, bit for bit, those of a book that folds every order
// afresh, through orders added, updated, filled in part, cancelled and brought back, at the end
// of the book and before it, read at changing rates and prices.
TEST(FrozenBook, KeptSumsEqualAFreshFoldAfterEveryChange) {
  std::mt19937 rng(20261214);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* offsets[] = {"0", "0", "0", "1", "3"};
  FrozenBook kept;
  std::vector<std::pair<std::string, WorkingOrder>> history;
  std::vector<std::string> ids;
  const MarginRatios ratios[] = {kRatios, MarginRatios{0.07, 0.08, 0, 0}};
  const CommissionRates rates[] = {{{0.0003, 0.5}, {0.0002, 1.0}, {0.0001, 3.0}},
                                   {{0.0001, 0}, {0.0001, 0}, {0.0002, 0}}};
  for (int step = 0; step < 400; ++step) {
    std::string id;
    WorkingOrder o;
    int what = ids.empty() ? 0 : pick(6);
    if (what <= 2) {  // a new order, last in the book
      id = std::to_string(step);
      ids.push_back(id);
      o = make("rb", pick(2) ? "SHFE" : "DCE", pick(2) ? "0" : "1", offsets[pick(5)],
               1 + pick(5), 3000 + pick(40) * 0.5, pick(8) != 0);  // some told of finished
    } else {  // an order already known: the last one mostly, else any
      id = pick(3) ? ids.back() : ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))];
      for (auto it = history.rbegin(); it != history.rend(); ++it)
        if (it->first == id) {
          o = it->second;
          break;
        }
      if (what == 3) o.volume = std::max(1.0, o.volume - 1);  // filled in part
      if (what == 4) o.alive = !o.alive;                       // cancelled, or back to life
      if (what == 5) o.price += 0.5;                           // its record written again
    }
    history.emplace_back(id, o);
    kept.put(id, o);
    FrozenBook fresh;
    for (const auto& [hid, ho] : history) fresh.put(hid, ho);
    const MarginRatios& r = ratios[pick(4) == 0];
    const CommissionRates& m = rates[pick(4) == 0];
    double spread = 100.5;
    const double* price = pick(8) == 0 ? &spread : nullptr;
    EXPECT_TRUE(same_bits(kept.margin("rb", 10, r, price), fresh.margin("rb", 10, r, price)))
        << "step " << step;
    EXPECT_TRUE(same_bits(kept.commission("rb", 10, m, price), fresh.commission("rb", 10, m, price)))
        << "step " << step;
    EXPECT_TRUE(same_bits(kept.option_margin("rb", 10, 1000, 1500),
                          fresh.option_margin("rb", 10, 1000, 1500)))
        << "step " << step;
  }
}

bool same_volumes(const FrozenVolumes& a, const FrozenVolumes& b) {
  return a.short_today == b.short_today && a.long_today == b.long_today &&
         a.short_his == b.short_his && a.long_his == b.long_his;
}

// Whenever the frozen volumes of an id differ from what they were at the last read, the count of
// close changes has moved since: a reader that keeps an answer while the count stands never
// keeps a stale one. Orders come, change, leave and come back, opens and closes, on related ids.
TEST(FrozenBook, CloseChangesMoveWheneverFrozenVolumesMay) {
  std::mt19937 rng(20261215);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* instruments[] = {"a", "b", "SP a&b"};
  const char* offsets[] = {"0", "0", "1", "3", "4"};
  const char* exchanges[] = {"SHFE", "DCE"};
  const std::string ids[] = {"a", "b", "SP a&b", "c"};
  FrozenBook b;
  std::vector<std::pair<std::string, WorkingOrder>> known;
  FrozenVolumes last[4];
  unsigned long long seen = b.close_changes();
  int moved = 0;
  for (int step = 0; step < 600; ++step) {
    if (pick(40) == 0) {
      b.clear();
      known.clear();
    } else if (known.empty() || pick(3) == 0) {
      WorkingOrder o = make(instruments[pick(3)], exchanges[pick(2)], pick(2) ? "0" : "1",
                            offsets[pick(5)], 1 + pick(4), 3000);
      known.emplace_back(std::to_string(step), o);
      b.put(known.back().first, o);
    } else {
      auto& [id, o] = known[static_cast<std::size_t>(pick(static_cast<int>(known.size())))];
      int what = pick(3);
      if (what == 0) o.alive = !o.alive;
      if (what == 1) o.volume = std::max(1.0, o.volume - 1);
      if (what == 2) o.price += 1;
      b.put(id, o);
    }
    for (int k = 0; k < 4; ++k) {
      FrozenVolumes now = b.frozen_volumes(ids[k]);
      if (b.close_changes() == seen) {
        EXPECT_TRUE(same_volumes(now, last[k])) << "step " << step << " id " << ids[k];
      }
      last[k] = now;
    }
    if (b.close_changes() != seen) ++moved;
    seen = b.close_changes();
  }
  EXPECT_GT(moved, 0);
}

}  // namespace
}  // namespace vantrel::booking
