// A login book's heal: its transitions, each from a few steps a session takes, in tables.
#include "trader/login_heal.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vantrel::trader {
namespace {

using Phase = LoginHeal::Phase;
using Failure = LoginHeal::Failure;
constexpr LoginBook kOrders = LoginBook::kOrders;
constexpr LoginBook kTrades = LoginBook::kTrades;
constexpr int kTries = 5;
constexpr double kBound = 10.0;

Phase phase_of(const LoginHeal& h, LoginBook which) {
  if (h.healing(which)) return Phase::kHealing;
  // Asking and settled differ in whether the latest ask is awaited; request 1 is every table's
  // first ask.
  return h.awaited(which, 1) ? Phase::kAsking : Phase::kSettled;
}

// The chain's tries of the order book, requests 1..n at seconds 0..n-1, each failing.
void failing_tries(LoginHeal& h, int n, std::vector<Failure>* outcomes = nullptr) {
  for (int i = 1; i <= n; ++i) {
    h.asked(kOrders, i, i - 1);
    Failure f = h.failed(kOrders, i, i - 1, kTries, kBound);
    if (outcomes) outcomes->push_back(f);
  }
}

// The order book given up on: five failed tries, the heal's ask as request 10.
void given_up(LoginHeal& h) {
  h.connect();
  failing_tries(h, kTries);
  h.asked_later(kOrders, 10);
}

struct Transition {
  const char* name;
  std::function<void(LoginHeal&)> before;
  std::function<Failure(LoginHeal&)> event;  // a failed answer's outcome, else nullopt below
  std::optional<Failure> outcome;
  Phase after;
};

Failure fails(LoginHeal& h, long long id, double now) {
  return h.failed(kOrders, id, now, kTries, kBound);
}

const std::vector<Transition>& transitions() {
  static const std::vector<Transition> table = {
      {"a connect leaves the book settled with nothing asked", [](LoginHeal&) {},
       [](LoginHeal& h) {
         h.connect();
         return Failure::kPassed;
       },
       std::nullopt, Phase::kSettled},
      {"the chain asks", [](LoginHeal& h) { h.connect(); },
       [](LoginHeal& h) {
         h.asked(kOrders, 1, 0);
         return Failure::kPassed;
       },
       std::nullopt, Phase::kAsking},
      {"a failed try with tries and time left is asked again",
       [](LoginHeal& h) {
         h.connect();
         h.asked(kOrders, 1, 0);
       },
       [](LoginHeal& h) { return fails(h, 1, 1); }, Failure::kAskAgain, Phase::kAsking},
      {"the fifth failed try gives up",
       [](LoginHeal& h) {
         h.connect();
         failing_tries(h, kTries - 1);
         h.asked(kOrders, kTries, 4);
       },
       [](LoginHeal& h) { return fails(h, kTries, 4); }, Failure::kGiveUp, Phase::kHealing},
      {"a failed try past the time bound gives up",
       [](LoginHeal& h) {
         h.connect();
         h.asked(kOrders, 1, 0);
       },
       [](LoginHeal& h) { return fails(h, 1, kBound); }, Failure::kGiveUp, Phase::kHealing},
      {"an earlier try's late failure passes",
       [](LoginHeal& h) {
         h.connect();
         h.asked(kOrders, 1, 0);
         fails(h, 1, 1);
         h.asked(kOrders, 2, 1);
       },
       [](LoginHeal& h) { return fails(h, 1, 2); }, Failure::kPassed, Phase::kAsking},
      {"a failure of a query the chain did not ask passes", [](LoginHeal& h) { h.connect(); },
       [](LoginHeal& h) { return fails(h, 7, 0); }, Failure::kPassed, Phase::kSettled},
      {"a failed heal's ask is asked later", given_up,
       [](LoginHeal& h) { return fails(h, 10, 30); }, Failure::kAskLater, Phase::kHealing},
      {"a whole answer settles an asking book",
       [](LoginHeal& h) {
         h.connect();
         h.asked(kOrders, 1, 0);
       },
       [](LoginHeal& h) {
         h.settled(kOrders);
         return Failure::kPassed;
       },
       std::nullopt, Phase::kSettled},
      {"a whole answer settles a healing book", given_up,
       [](LoginHeal& h) {
         h.settled(kOrders);
         return Failure::kPassed;
       },
       std::nullopt, Phase::kSettled},
      {"a connect settles a healing book until the chain asks", given_up,
       [](LoginHeal& h) {
         h.connect();
         return Failure::kPassed;
       },
       std::nullopt, Phase::kSettled},
  };
  return table;
}

class Transitions : public ::testing::TestWithParam<Transition> {};

TEST_P(Transitions, LeadWhereTheRuleSays) {
  const Transition& t = GetParam();
  LoginHeal h;
  t.before(h);
  const Failure f = t.event(h);
  if (t.outcome) {
    EXPECT_EQ(f, *t.outcome);
  }
  EXPECT_EQ(phase_of(h, kOrders), t.after);
  // The trade book was never asked: nothing moves it.
  EXPECT_EQ(phase_of(h, kTrades), Phase::kSettled);
}

std::string name_of(const ::testing::TestParamInfo<Transition>& info) {
  std::string n;
  for (const char* c = info.param.name; *c; ++c)
    n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(LoginHeal, Transitions, ::testing::ValuesIn(transitions()), name_of);

// Each give-up owes the owner one word of its end, told at the whole answer that ends it, a later
// login's included: the settling returns how many are owed, and then none.
struct Owed {
  const char* name;
  int give_ups;     // logins in a row that gave up
  int told_at_end;  // what the whole answer tells
};

class OwedEnds : public ::testing::TestWithParam<Owed> {};

TEST_P(OwedEnds, AreToldOnceEach) {
  const Owed& o = GetParam();
  LoginHeal h;
  for (int n = 0; n < o.give_ups; ++n) given_up(h);  // each a login of its own
  EXPECT_EQ(h.settled(kOrders), o.told_at_end);
  EXPECT_EQ(h.settled(kOrders), 0);
}

INSTANTIATE_TEST_SUITE_P(LoginHeal, OwedEnds,
                         ::testing::Values(Owed{"none", 0, 0}, Owed{"one", 1, 1},
                                           Owed{"two_logins", 2, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoginHeal, WholeIdsAreForgottenAtTheirAnswerAndAtTheConnect) {
  LoginHeal h;
  h.built(kOrders, 1, true);
  h.built(kOrders, 2, false);
  h.built(kOrders, 3, true);
  h.built(kTrades, 4, true);
  EXPECT_TRUE(h.answered_whole(kOrders, 1));
  EXPECT_FALSE(h.answered_whole(kOrders, 1));  // forgotten at its end
  EXPECT_FALSE(h.answered_whole(kOrders, 2));  // filtered
  EXPECT_FALSE(h.answered_whole(kOrders, 4));  // the other book's
  h.connect();
  EXPECT_FALSE(h.answered_whole(kOrders, 3));  // an earlier connection's
  EXPECT_FALSE(h.answered_whole(kTrades, 4));
}

TEST(LoginHeal, TheLotsWaitForBothBooksAndAreAskedOnce) {
  LoginHeal h;
  h.connect();
  EXPECT_FALSE(h.lots_turn());  // neither asked
  h.asked(kOrders, 1, 0);
  h.asked(kTrades, 2, 0);
  h.settled(kTrades);
  EXPECT_FALSE(h.lots_turn());  // the order book is still asking
  failing_tries(h, kTries);     // re-asks 1..5 and gives up
  EXPECT_TRUE(h.lots_turn());
  EXPECT_FALSE(h.lots_turn());
  h.connect();
  h.asked(kOrders, 6, 0);
  h.asked(kTrades, 7, 0);
  h.settled(kOrders);
  h.settled(kTrades);
  EXPECT_TRUE(h.lots_turn());  // once a connection
}

TEST(LoginHeal, AnAskIsAwaitedFromTheChainsFirstToItsLatest) {
  LoginHeal h;
  h.connect();
  EXPECT_FALSE(h.awaited(kOrders, 1));
  h.asked(kOrders, 3, 0);
  h.asked(kOrders, 5, 1);
  EXPECT_FALSE(h.awaited(kOrders, 2));
  EXPECT_TRUE(h.awaited(kOrders, 3));
  EXPECT_TRUE(h.awaited(kOrders, 5));
  EXPECT_FALSE(h.awaited(kOrders, 6));
  h.settled(kOrders);
  EXPECT_FALSE(h.awaited(kOrders, 5));
}

// The rebook and its kept orders: which ids are kept, and what the rebook's end returns.
struct Rebook {
  const char* name;
  bool heals;                            // the order book was given up on
  std::vector<std::string> named;        // named by the broker since the connect
  std::vector<std::string> own_changes;  // stored by the session itself (named, then still kept)
  std::set<std::string> kept;            // of "a", "b", "c"
  bool outlives_login;
};

class Rebooks : public ::testing::TestWithParam<Rebook> {};

TEST_P(Rebooks, KeepWhatNothingNamedWhileTheOrderBookHeals) {
  const Rebook& r = GetParam();
  LoginHeal h;
  h.connect();
  if (r.heals) failing_tries(h, kTries);
  for (const std::string& id : r.named) h.name_order(id);
  for (const std::string& id : r.own_changes) {
    h.name_order(id);
    h.still_kept(id);
  }
  std::set<std::string> kept;
  for (const char* id : {"a", "b", "c"})
    if (h.kept(id)) kept.insert(id);
  EXPECT_EQ(kept, r.kept);
  EXPECT_EQ(h.rebook_outlives_login(), r.outlives_login);
  EXPECT_TRUE(h.rebooking());
  EXPECT_EQ(h.end_rebook(), std::set<std::string>(r.named.begin(), r.named.end()));
  EXPECT_FALSE(h.rebooking());
  EXPECT_FALSE(h.kept("c"));  // nothing is kept once the rebook ended
  h.name_order("c");          // nor named
  EXPECT_EQ(h.end_rebook(), std::set<std::string>());
}

INSTANTIATE_TEST_SUITE_P(
    LoginHeal, Rebooks,
    ::testing::Values(Rebook{"settled", false, {"a"}, {}, {}, false},
                      Rebook{"healing", true, {"a"}, {}, {"b", "c"}, true},
                      Rebook{"healing_own_change", true, {"a"}, {"b"}, {"b", "c"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused cancel of a kept order stands until the broker names the order; then a later give-up
// reads the order as that word left it.
struct Refusal {
  const char* name;
  std::function<void(LoginHeal&)> then;
  bool stands;
};

class Refusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refusals, StandUntilTheBrokerNamesTheOrder) {
  const Refusal& r = GetParam();
  LoginHeal h;
  given_up(h);
  h.cancel_refused("a", "finished");
  ASSERT_NE(h.refusal("a"), nullptr);
  EXPECT_EQ(*h.refusal("a"), "finished");
  r.then(h);
  EXPECT_EQ(h.refusal("a") != nullptr, r.stands);
}

INSTANTIATE_TEST_SUITE_P(LoginHeal, Refusals,
                         ::testing::Values(Refusal{"the_session_s_own_change",
                                                   [](LoginHeal& h) {
                                                     h.name_order("a");
                                                     h.still_kept("a");
                                                     h.connect();
                                                   },
                                                   true},
                                           Refusal{"a_re_login_that_gives_up_again", given_up,
                                                   true},
                                           Refusal{"another_order_named",
                                                   [](LoginHeal& h) {
                                                     h.name_order("b");
                                                     h.end_rebook();
                                                   },
                                                   true},
                                           Refusal{"left_out_of_a_whole_answer",
                                                   [](LoginHeal& h) {
                                                     h.name_order("b");
                                                     h.end_rebook(true);
                                                   },
                                                   false},
                                           Refusal{"named_then_a_whole_answer",
                                                   [](LoginHeal& h) {
                                                     h.name_order("a");
                                                     h.end_rebook();
                                                   },
                                                   false},
                                           Refusal{"named_then_a_re_login",
                                                   [](LoginHeal& h) {
                                                     h.name_order("a");
                                                     given_up(h);
                                                   },
                                                   false},
                                           Refusal{"another_order_under_its_id",
                                                   [](LoginHeal& h) { h.forget_order("a"); },
                                                   false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The state a refusal leaves is the session's own finding until the front names the order.
TEST(LoginHeal, ARefusalIsTheSessionsFindingUntilTheOrderIsNamed) {
  LoginHeal h;
  given_up(h);
  h.cancel_refused("a", "finished");
  EXPECT_TRUE(h.any_refused());
  EXPECT_TRUE(h.refused_unnamed("a"));
  EXPECT_FALSE(h.refused_unnamed("b"));
  h.name_order("a");
  EXPECT_FALSE(h.refused_unnamed("a"));
}

TEST(LoginHeal, OnlyAKeptOrdersCancelRefusalIsNoted) {
  LoginHeal h;
  h.connect();
  h.cancel_refused("a", "finished");  // the order book is not healing: the refusal says nothing
  EXPECT_EQ(h.refusal("a"), nullptr);
  failing_tries(h, kTries);
  h.name_order("a");
  h.cancel_refused("a", "finished");  // named since the connect: its own word came
  EXPECT_EQ(h.refusal("a"), nullptr);
}

}  // namespace
}  // namespace vantrel::trader
