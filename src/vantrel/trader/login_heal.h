// A login book's heal: where the login chain's order and trade books stand between the connect
// and the answer that makes each whole again, and the one place that moves them. Plain C++ (no
// Python, no clock: callers pass the time).
//
// The rule. Only a whole answer settles a book: the answer to an order or trade query with no
// filter field set beyond the broker and investor ids, asked on this connection. Any such answer
// does, whoever asked (the chain's try, the heal's, the owner's). An answer to a query with a
// filter, or to one the session did not build, is an update like any other: it names no order
// missing and ends nothing. Each book goes through three phases:
//
//   settled  -- connect --> settled (nothing asked yet; the order book rebooks from here)
//   settled  -- the chain asks --> asking
//   asking   -- a failed answer to its latest try, with tries and time left --> asking (again)
//   asking   -- a failed answer, none left --> healing (the give-up, told; its end is owed)
//   healing  -- a failed answer to its latest ask --> healing (asked again after the pause)
//   any      -- a whole answer of this connection --> settled (each owed end is told, once)
//
// A connect leaves an owed end owed: the next whole answer, the next login's included, tells it.
// Each give-up promised the owner word of its end: a login that gives up again before the book is
// whole owes a second one.
// The order book's rebook (the records held before the connect, kept in place, and the ids named
// since) runs from the connect until a whole order answer ends it, or until the login completes
// while the order book is not healing; a kept order is one the rebook holds, nothing has named,
// while the order book heals. A kept order's cancel the front refused as filled or cancelled is
// noted with the front's text; it stands until the broker names the order (a return, or any
// answer), which is newer word: so once a whole answer settled an order, a later give-up reads it
// as that answer left it. A whole answer that does not name the order ends it too: the order
// leaves the book, and its refusal with it.
//
// Threads. Every method runs with the GIL held and calls no Python, so no two run at once and none
// is cut short: the GIL is the lock of this object. Five kinds of thread call it:
//   - the binding's network thread, at the connect (connect), under data_lock;
//   - the response worker: the chain's asks, the answers' ends, the error answers, the login's end,
//     the orders an answer names, the kept orders a trade answer fills, under data_lock;
//   - the query sender: the wait for an ask's answer (awaited), WITHOUT data_lock; a time-out
//     (failed, asked again), under data_lock;
//   - the order-return worker: the orders a return names, a refused cancel, under data_lock;
//   - order entry (the owner's thread, its order command worker or the order sender): the order it
//     files is named, under data_lock.
// And whichever thread builds an order or trade query (sendreq: the response worker, the command
// worker, the owner's own thread) notes it (built; asked or asked_later when it is the chain's or
// the heal's ask) as it builds it, before the query is queued, so that neither its answer nor the
// query sender's wait for it can come first. The chain's and the heal's asks hold data_lock then;
// the owner's queries need not.
// data_lock keeps a phase and the books it decides in step. The two calls made without it cannot
// break that: built adds the id of a query not yet queued, which nothing has read, and awaited
// reads the asks awaited, each of whose changes is one call.
#pragma once
#include <map>
#include <set>
#include <string>

namespace vantrel::trader {

// The login chain's order and trade books.
enum class LoginBook { kOrders = 0, kTrades = 1 };

class LoginHeal {
 public:
  enum class Phase { kSettled, kAsking, kHealing };
  // What a failed answer to one of the chain's or the heal's asks leads to.
  enum class Failure { kPassed, kAskAgain, kGiveUp, kAskLater };

  // A connect: every book waits for this chain's asks, the order book rebooks, and the queries
  // noted whole are forgotten (their answers are no longer this connection's).
  void connect() {
    for (Book& b : books_) {
      const int owed = b.owed;
      b = Book();
      b.owed = owed;
    }
    rebooking_ = true;
    refusals_named();
    named_.clear();
    lots_asked_ = false;
  }

  // A query of `which` was built as request `id`; `whole`: with no filter field set.
  void built(LoginBook which, long long id, bool whole) {
    if (whole) book(which).whole_ids.insert(id);
  }
  // The answer to request `id` has ended: whether it is a whole one (forgotten then).
  bool answered_whole(LoginBook which, long long id) {
    return book(which).whole_ids.erase(id) > 0;
  }

  // The chain asks (a try) as request `id`, at `now` seconds.
  void asked(LoginBook which, long long id, double now) {
    Book& b = book(which);
    if (b.first < 0) {
      b.first = id;
      b.first_asked = now;
    }
    b.asked = id;
    b.phase = Phase::kAsking;
  }
  // The heal asks again as request `id`.
  void asked_later(LoginBook which, long long id) {
    Book& b = book(which);
    if (b.first < 0) b.first = id;
    b.asked = id;
  }

  // A whole answer of this connection settled the book: the give-ups whose end is owed, to be
  // told now, and then no longer owed.
  int settled(LoginBook which) {
    Book& b = book(which);
    b.phase = Phase::kSettled;
    const int owed = b.owed;
    b.owed = 0;
    return owed;
  }

  // Request `id` of this connection failed (`now` seconds). The chain tries `tries` times within
  // `bound` seconds of its first try, then gives up; a heal asks again.
  Failure failed(LoginBook which, long long id, double now, int tries, double bound) {
    Book& b = book(which);
    // Not an ask of this chain's, or an earlier one's late failure: the latest is on its way.
    if (b.phase == Phase::kSettled || b.first < 0 || id != b.asked) return Failure::kPassed;
    if (b.phase == Phase::kHealing) return Failure::kAskLater;
    ++b.failures;
    if (b.failures < tries && now - b.first_asked < bound) return Failure::kAskAgain;
    b.phase = Phase::kHealing;
    ++b.owed;
    return Failure::kGiveUp;
  }

  int failures(LoginBook which) const { return book(which).failures; }
  bool healing(LoginBook which) const { return book(which).phase == Phase::kHealing; }
  // Request `id` is one of the chain's or the heal's asks still awaited.
  bool awaited(LoginBook which, long long id) const {
    const Book& b = book(which);
    return b.phase != Phase::kSettled && b.first >= 0 && id >= b.first && id <= b.asked;
  }
  // The lots may be asked for (true once a connection): both books have been asked for and
  // neither is waiting for the chain's tries.
  bool lots_turn() {
    if (lots_asked_) return false;
    for (const Book& b : books_)
      if (b.first < 0 || b.phase == Phase::kAsking) return false;
    lots_asked_ = true;
    return true;
  }

  // The order book's rebook.
  bool rebooking() const { return rebooking_; }
  void name_order(const std::string& id) {
    if (rebooking_) named_.insert(id);
  }
  // Whether order `id` was named since the connect (while the rebook runs).
  bool named(const std::string& id) const { return named_.count(id) > 0; }
  // A change of the session's own to a kept order leaves it kept: it is no word of the broker's.
  void still_kept(const std::string& id) { named_.erase(id); }
  bool kept(const std::string& id) const {
    return healing(LoginBook::kOrders) && rebooking_ && !named_.count(id);
  }
  // The rebook ends: the ids named since the connect. `answered`: by a whole answer, which names
  // every order the front holds; the orders it did not name leave the book, and their refusals
  // with them (an order filed later under such an id is another order).
  std::set<std::string> end_rebook(bool answered = false) {
    rebooking_ = false;
    if (answered)
      refused_.clear();
    else
      refusals_named();
    std::set<std::string> named;
    named.swap(named_);
    return named;
  }
  // The front refused the cancel of kept order `id` as filled or cancelled, saying `why`.
  void cancel_refused(const std::string& id, std::string why) {
    if (kept(id)) refused_[id] = std::move(why);
  }
  // What the front said refusing the cancel of order `id`, while nothing has named it since;
  // nullptr when it did not.
  const std::string* refusal(const std::string& id) const {
    auto it = refused_.find(id);
    return it == refused_.end() ? nullptr : &it->second;
  }
  // A refused cancel is held of order `id` and nothing has named the order since: the state its
  // record reads is the session's finding, not the front's word.
  bool any_refused() const { return !refused_.empty(); }
  bool refused_unnamed(const std::string& id) const {
    return refused_.count(id) > 0 && !named_.count(id);
  }
  // A word of another order replaced the record under `id`: the old order's refusal is not its.
  void forget_order(const std::string& id) { refused_.erase(id); }
  // The login completes: a rebook is left to a whole answer only while the order book heals.
  bool rebook_outlives_login() const { return healing(LoginBook::kOrders); }

 private:
  struct Book {
    Phase phase = Phase::kSettled;
    long long first = -1, asked = -1;  // this chain's first ask and the latest
    int failures = 0;
    double first_asked = 0;
    int owed = 0;                    // give-ups told whose end is not yet
    std::set<long long> whole_ids;   // unfiltered queries of this connection, until answered
  };
  Book& book(LoginBook which) { return books_[static_cast<int>(which)]; }
  const Book& book(LoginBook which) const { return books_[static_cast<int>(which)]; }

  // The ids named since the connect are about to leave the rebook: a refusal of theirs is older
  // than that word, and goes.
  void refusals_named() {
    if (refused_.empty()) return;
    for (const std::string& id : named_) refused_.erase(id);
  }

  Book books_[2];
  bool rebooking_ = false;
  std::set<std::string> named_;
  // Refused cancels of kept orders, by order id, with the front's text (one entry per such
  // refusal, until the order is named).
  std::map<std::string, std::string> refused_;
  bool lots_asked_ = false;
};

}  // namespace vantrel::trader
