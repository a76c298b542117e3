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

// Puts `item` on the owner's channel. A ThreadChan with room takes it at once; any other channel
// is put on with a wait of at most the session's `_owner_put_timeout` seconds when its put takes a
// `timeout` (queue.Queue, ThreadChan, multiprocessing queues), and with a plain put(item)
// otherwise. No wait at all while the channel is losing pushes (since its last put that failed,
// until one goes in) or once the session stops. A push that does not go in (queue.Full, or
// whatever else the put raised) is lost: counted, and its channel's first loss is reported (daily
// log, stderr, `VTexception_queue`, and Notify["ans_queue"] before the first LoginReady).
// `log_key`: the Notify key on which a failed write of the daily log is reported. A
// KeyboardInterrupt or SystemExit from the put is raised again.
void owner_put(nb::handle session, const OwnerChannel& to, nb::handle item, const char* log_key);
// One try at owner_put without waiting for room, for a worker that goes on with other work while
// the channel is full and tries again: true when the push is done with (put, or lost and counted as
// owner_put loses it), false when the channel is full and the push may still wait. `waited`: the
// seconds the push has been tried for; once they reach `_owner_put_timeout`, while the channel is
// losing pushes, or once the session stops, a full channel loses it.
bool owner_try_put(nb::handle session, const OwnerChannel& to, nb::handle item, const char* log_key,
                   double waited);
// owner_put of both, in one step on a ThreadChan with room for both.
void owner_put_two(nb::handle session, const OwnerChannel& to, nb::handle first,
                   nb::handle second, const char* log_key);

// The session's first LoginReady is on its way: from now on a loss is no longer told on
// Notify["ans_queue"] (the owner has stopped waiting there for the login).
void owner_login_ready(nb::handle session);

// The session is stopping: from now on a put waits no more for room.
void owner_channels_stopping(nb::handle session);
// A worker holds `change` more pushes back to put later (fewer, when negative): the stop's last
// words wait for them to be put or lost (for at most `_owner_put_timeout` and a little more).
void owner_pushes_held(nb::handle session, long long change);
// The stop's last words: the daily log gets, for each channel that lost pushes, how many, and
// `exception_chan` (VTexception_queue; None: none) the same texts and then `word`, each with the
// usual wait for room. A loss after them is told in the daily log and on stderr only.
void owner_channels_stopped(nb::handle session, nb::handle exception_chan, nb::handle word,
                            const char* log_key);

}  // namespace vantrel::frame
