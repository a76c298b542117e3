// The kept working orders against hand-worked sums.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vantrel::booking
