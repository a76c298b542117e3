// The age of a word of an order: whether a return's or a query answer's record of an order is
// newer than the record the book holds under the same order_id, older, or a word of another order.
//
// Returns and answers travel on separate workers, and a return may wait out a reconnect: either
// may be booked after a newer one, so the book goes by what the front stamped on the order, never
// by when the word was booked. An order only moves forward: its traded lots never go back; "a"
// (known to the broker, not yet to the exchange) comes before every state the exchange gives; a
// finish ("0" all traded, "2" part traded and out of the queue, "4" out of the queue with nothing
// traded, "5" cancelled) is final, and only the same finish with the same lots is taken again. A
// finish the session decided itself (an order it found lost, a kept order it read cancelled from a
// refused cancel) is no word of the front's, and the front's word overrides it.
//
// An order_id (front, session, order reference) names one order only as long as the front keeps
// handing out new session ids: a front restarted the same day may hand out the ones it gave
// before. A word that names another order than the one the book holds (another exchange number
// where both have one, another insert date or time, another front or session in the record) is
// not judged against it: it replaces the record.
#pragma once
#include <optional>
#include <string_view>

namespace vantrel::booking {

// What a record says of the order it is a word of. Empty texts and absent numbers are not stamped
// yet (the session's own record of an order just sent has no exchange number nor insert time).
struct OrderWord {
  std::string_view sys_id;       // OrderSysID
  std::string_view insert_date;  // InsertDate
  std::string_view insert_time;  // InsertTime
  std::optional<long long> front, session;  // FrontID, SessionID
  std::optional<long long> traded;          // VolumeTraded
  char status = 0;                          // OrderStatus; 0 when it is not one character
};

enum class WordAge {
  kNewer,    // taken into the record
  kOlder,    // stamped before what the record holds: left out
  kAnother,  // a word of another order under the same order_id: it replaces the record
};

// "0", "2", "4", "5": the order works no more.
bool order_finished(char status);

// Whether `word` and `held` are words of two different orders.
bool another_order(const OrderWord& held, const OrderWord& word);

// The age of `word` against `held`, the record the book holds under the same order_id.
// `held_by_session`: the held state is the session's own finding, not the front's word.
WordAge order_word_age(const OrderWord& held, const OrderWord& word, bool held_by_session);

}  // namespace vantrel::booking
