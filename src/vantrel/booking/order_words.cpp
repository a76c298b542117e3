/*
 * Judges one record of an order against another from their stamped fields alone, keeping no state.
 * order_word_age first rules out a different order, then compares traded lots, then states, and
 * the first rule that decides wins.
 */
#include "booking/order_words.h"

namespace vantrel::booking {

namespace {

// Both stamped, and differently.
bool differ(std::string_view a, std::string_view b) { return !a.empty() && !b.empty() && a != b; }
bool differ(const std::optional<long long>& a, const std::optional<long long>& b) {
  return a && b && *a != *b;
}

}  // namespace

bool order_finished(char status) {
  return status == '0' || status == '2' || status == '4' || status == '5';
}

bool another_order(const OrderWord& held, const OrderWord& word) {
  return differ(held.sys_id, word.sys_id) || differ(held.insert_date, word.insert_date) ||
         differ(held.insert_time, word.insert_time) || differ(held.front, word.front) ||
         differ(held.session, word.session);
}

WordAge order_word_age(const OrderWord& held, const OrderWord& word, bool held_by_session) {
  if (another_order(held, word)) return WordAge::kAnother;
  const bool counted = held.traded && word.traded;
  // Stands before the session test, so 2 traded against 3 held is old even when held_by_session is
  // set.
  if (counted && *word.traded < *held.traded) return WordAge::kOlder;
  if (held_by_session) return WordAge::kNewer;
  if (order_finished(held.status)) {
    // A count missing on either side passes as equal, leaving the status alone to decide.
    const bool same_lots = !counted || *word.traded == *held.traded;
    return word.status == held.status && same_lots ? WordAge::kNewer : WordAge::kOlder;
  }
  // "a" is the broker's word before the exchange's: after any state the exchange gave, it is old.
  if (word.status == 'a' && held.status != 'a' && held.status != 0) return WordAge::kOlder;
  return WordAge::kNewer;
}

}  // namespace vantrel::booking
