// The age of an order's words, in one table: the record the book holds, the word arriving, and
// what the book does with it.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

#include "booking/order_words.h"

namespace vantrel::booking {
namespace {

// A record of order 1_7_12 as the front stamps it; the fields a row leaves alone stay so.
struct Stamp {
  char status;
  long long traded;
  std::string sys_id = "      151";
  std::string insert_time = "09:31:05";
  std::string insert_date = "20250303";
  long long session = 7;

  OrderWord word() const {
    OrderWord w;
    w.sys_id = sys_id;
    w.insert_date = insert_date;
    w.insert_time = insert_time;
    w.front = 1;
    w.session = session;
    w.traded = traded;
    w.status = status;
    return w;
  }
};

Stamp local_record() { return Stamp{'a', 0, "", "", ""}; }
Stamp sys(Stamp s, std::string id) { return s.sys_id = std::move(id), s; }
Stamp at(Stamp s, std::string time) { return s.insert_time = std::move(time), s; }
Stamp on(Stamp s, std::string date) { return s.insert_date = std::move(date), s; }
Stamp session(Stamp s, long long id) { return s.session = id, s; }

struct Row {
  const char* name;
  Stamp held, word;
  bool by_session;  // the held state is the session's own finding
  WordAge expected;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class OrderWordAge : public ::testing::TestWithParam<Row> {};

TEST_P(OrderWordAge, DecidesAsTheOrdersOwnProgression) {
  const Row& r = GetParam();
  EXPECT_EQ(order_word_age(r.held.word(), r.word.word(), r.by_session), r.expected) << r.name;
}

constexpr auto kNewer = WordAge::kNewer;
constexpr auto kOlder = WordAge::kOlder;
constexpr auto kAnother = WordAge::kAnother;

INSTANTIATE_TEST_SUITE_P(
    Table, OrderWordAge,
    ::testing::Values(
        // an order moving forward
        Row{"front_a_after_the_local_record", local_record(), {'a', 0, ""}, false, kNewer},
        Row{"queued_after_a", {'a', 0, ""}, {'3', 0}, false, kNewer},
        Row{"part_traded_after_queued", {'3', 0}, {'1', 1}, false, kNewer},
        Row{"filled_after_part_traded", {'1', 1}, {'0', 2}, false, kNewer},
        Row{"cancelled_after_queued", {'3', 0}, {'5', 0}, false, kNewer},
        Row{"the_same_finish_again", {'5', 1}, {'5', 1}, false, kNewer},
        // words stamped before what the book holds
        Row{"fewer_lots_traded", {'1', 2}, {'1', 1}, false, kOlder},
        Row{"a_after_queued", {'3', 0}, {'a', 0, ""}, false, kOlder},
        Row{"a_after_part_traded", {'1', 1}, {'a', 0, ""}, false, kOlder},
        Row{"queued_after_cancelled", {'5', 0}, {'3', 0}, false, kOlder},
        Row{"part_traded_after_cancelled", {'5', 0}, {'1', 1}, false, kOlder},
        Row{"a_after_filled", {'0', 2}, {'a', 2, ""}, false, kOlder},
        Row{"queued_after_out_of_the_queue", {'4', 0}, {'3', 0}, false, kOlder},
        Row{"part_traded_after_part_traded_out_of_the_queue", {'2', 1}, {'1', 1}, false, kOlder},
        // a finish is final, more lots or not
        Row{"filled_after_cancelled", {'5', 1}, {'0', 2}, false, kOlder},
        Row{"part_traded_out_of_the_queue_after_cancelled", {'5', 1}, {'2', 2}, false, kOlder},
        Row{"out_of_the_queue_after_cancelled", {'5', 0}, {'4', 0}, false, kOlder},
        Row{"more_lots_under_the_same_finish", {'5', 1}, {'5', 2}, false, kOlder},
        // a finish the session decided itself gives way to the front's word, lots never go back
        Row{"front_a_after_a_lost_order", {'5', 0, "", "", ""}, {'a', 0, ""}, true, kNewer},
        Row{"cancelled_after_a_refused_cancel_s_reading", {'2', 1}, {'5', 1}, true, kNewer},
        Row{"filled_after_a_refused_cancel_s_reading", {'5', 0}, {'0', 2}, true, kNewer},
        Row{"fewer_lots_after_the_session_s_reading", {'0', 2}, {'5', 1}, true, kOlder},
        // another order under the same id: replaces the record, whatever it holds
        Row{"another_exchange_number", {'0', 1}, sys({'3', 0}, "      152"), false, kAnother},
        Row{"another_insert_time_before_its_number", {'0', 1}, at({'a', 0, ""}, "10:02:41"), false,
            kAnother},
        Row{"another_insert_date", {'5', 0}, on({'3', 0}, "20250304"), false, kAnother},
        Row{"another_session", {'0', 1}, session({'3', 0}, 8), false, kAnother},
        Row{"another_order_over_a_lost_one", sys({'5', 0}, ""), at({'3', 0}, "10:02:41"), true,
            kAnother},
        // not stamped yet is no other order
        Row{"numbered_after_the_local_record", local_record(), {'3', 0}, false, kNewer},
        Row{"a_without_its_number_after_queued", {'3', 0}, sys({'a', 0}, ""), false, kOlder}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vantrel::booking
