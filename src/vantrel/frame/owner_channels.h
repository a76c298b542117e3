// Puts on the owner's channels (Notify's values, VTexception_queue, MarketDataqueue's items) for
// the live sessions. Such a channel is the owner's: it may be bounded and unread while the owner
// waits inside one of the session's calls, or its put may raise. Neither may hold a worker for
// good nor leave the owner without a word, so a push that cannot be put in time is dropped,
// counted and reported instead.
#pragma once
#include <nanobind/nanobind.h>

namespace weft {
struct ChanApi;
}

namespace vantrel::frame {
namespace nb = nanobind;

// The channel module's direct entry points (weftchannel/chan_api.h), looked up at the first use;
// null when it offers none. Needs the GIL.
const weft::ChanApi* chan_api();

// An owner's channel as the owner knows it: `group` alone ("VTexception_queue",
// "MarketDataqueue") or a Notify key (`group` "Notify", `key` "rtn_queue").
struct OwnerChannel {
  nb::handle chan;
  const char* group;
  nb::handle key = nb::handle();
};

// Puts `item` on the owner's channel, behind every push to that channel still on its way: the
// session's pushes to one channel go out in the order they were made, through one path, whatever
// thread makes them (a copy of a book never lands after a newer record of the same id). A
// ThreadChan with nothing on its way and room takes it at once. Otherwise the push joins the
// channel's line, and the line is put in order: a put that finds the channel full waits for room
// until the push has been on its way `_owner_put_timeout` seconds, when its put takes a `timeout`
// (queue.Queue, ThreadChan, multiprocessing queues), and any other channel gets a plain put(item).
// No wait at all while the channel is losing pushes (since its last put that failed, until one
// goes in) or once the session stops. A push that does not go in (queue.Full, or whatever else the
// put raised) is lost: counted, and its channel's first loss is reported (daily log, stderr,
// `VTexception_queue`, and Notify["ans_queue"] before the first LoginReady).
// `wait`: false for a thread that must not wait for the owner (the workers that book what the
// front sends: the books follow the front, never the owner's reader; the response worker may also
// hold data_lock): a ThreadChan with nothing on its way and room takes the push at once, else it
// joins the line and nothing is put now; owner_flush, which such a thread calls while anything is
// in line, puts it later. With `wait`, the call returns once its push has gone in or been lost:
// it puts its channel's line up to its push, or lets the thread already putting that line do so.
// `login_ready`: the push is a LoginReady: it goes out once every push made before it, to any of
// the session's channels, has gone in or been lost, so that a loss ahead of it is told on
// Notify["ans_queue"] before it (as is any loss, by whatever thread, while it waits in line).
// Once the first one has gone, a loss is no longer told there (the owner has stopped waiting
// there for the login).
// `log_key`: the Notify key on which a failed write of the daily log is reported. A
// KeyboardInterrupt or SystemExit from the put is raised again.
void owner_put(nb::handle session, const OwnerChannel& to, nb::handle item, const char* log_key,
               bool wait = true, bool login_ready = false);
// owner_put of both, in one step on a ThreadChan with nothing on its way and room for both.
void owner_put_two(nb::handle session, const OwnerChannel& to, nb::handle first,
                   nb::handle second, const char* log_key, bool wait = true);
// Puts the lines of every channel of the session without waiting for room: a push that finds its
// channel full stays in line, until it has been on its way `_owner_put_timeout` seconds (then it
// is lost). `last` (the caller stops): a push that finds its channel full is lost now. The seconds
// after which to try again, or a negative number when nothing is on its way.
double owner_flush(nb::handle session, bool last = false);

// Whether `r`, what a put on the owner's channel `to` returned, is an awaitable (the put of an
// asyncio.Queue wrapped in a plain method, which no look at the channel can tell beforehand): such
// a put has put nothing, and the session's threads cannot await it. An awaitable is closed here, so
// that Python does not warn later that it was never awaited.
bool closed_awaitable(nb::handle r);
// Raises TypeError naming `to` when `r` is such an awaitable (closed first): the push is lost as
// one whose put raised.
[[noreturn]] void raise_awaitable(const OwnerChannel& to, nb::handle r);
inline void refuse_awaitable(const OwnerChannel& to, nb::handle r) {
  if (!r.is_none() && closed_awaitable(r)) raise_awaitable(to, r);
}

// The stop's own word `word` to the worker reading `to`, one of the owner's channels the session
// reads (Reqqueue, Orderqueue, quote_queue). It goes by the put of the channel's kind (ThreadChan
// or queue.Queue, subclasses included), which no override of the owner's can refuse, waiting up to
// `wait` seconds for room; a channel of any other kind gets its own put. A put that fails (no room
// in time, or whatever it raised) is lost as a push is, counted and told, and the stop goes on;
// the worker reading such a channel of another kind is then left waiting in its get.
void stop_word(nb::handle session, const OwnerChannel& to, nb::handle word, double wait,
               const char* log_key);
// The session is stopping: from now on a put waits no more for room.
void owner_channels_stopping(nb::handle session);
// The stop's last words, once the pushes on their way are put or lost (for at most
// `_owner_put_timeout` and a little more): the daily log gets, for each channel that lost pushes,
// how many, and `exception_chan` (VTexception_queue; None: none) the same texts and then `word`,
// each with the usual wait for room. A loss after them is told in the daily log and on stderr only.
void owner_channels_stopped(nb::handle session, nb::handle exception_chan, nb::handle word,
                            const char* log_key);

}  // namespace vantrel::frame
