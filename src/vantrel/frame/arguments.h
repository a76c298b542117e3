// Checks of a session constructor's arguments, made before anything is created: a wrong type or
// an unusable value would otherwise hang the session silently or end a worker much later, and a
// folder part with a separator would put the logs and flows outside their base folder.
#pragma once
#include <nanobind/nanobind.h>

#include <initializer_list>

namespace vantrel::frame {
namespace nb = nanobind;

struct SessionArguments {
  const char* cls;  // "TraderApi" or "MdApi", for the messages
  nb::handle BrokerID, UserID, Password, AppID, AuthCode;
  const char* front_name;  // "TradeFrontAddr" or "MdFrontAddr"
  nb::handle front, s, flowfile;
};

// A dict, or any collections.abc.Mapping.
bool is_mapping(nb::handle o);

// Raises TypeError or ValueError naming the argument.
void check_session_arguments(const SessionArguments& a);

// A channel argument: None (no channel) or an object with the method the session calls on it
// ("get" for one it reads, "put" for one it writes). Raises TypeError naming the argument.
void check_channel(const char* cls, const char* name, nb::handle chan, const char* method);

// Notify: a mapping whose every value is a channel with put. MarketDataqueue: a list or tuple of
// such channels.
void check_notify(const char* cls, nb::handle notify);
void check_channel_list(const char* cls, const char* name, nb::handle chans);

// _FTDmaxsize: a mapping whose every limit is a number of requests per second above 0 (not a
// bool), holding a limit for each request class in `required`.
void check_rate_table(const char* cls, nb::handle table, std::initializer_list<const char*> required);

// The checks of `s` and `flowfile` alone, for the back-test sessions, which take no credentials
// or fronts but make the same folders.
void check_folder_arguments(const char* cls, nb::handle s, nb::handle flowfile);

// The keys of `Notify` some session reads (a dict may be shared by a trading and a market-data
// session, or by a live one and its back-test twin).
inline constexpr std::initializer_list<const char*> kNotifyKeys = {
    "ans_queue", "rtn_queue", "quote_queue", "ans_order_queue"};

// Names what the session is given and never reads, as a UserWarning each (accepted all the same):
// every keyword in `kwargs` (the ones the constructor has no parameter for) outside `parameters`
// (which may name a twin's parameters it ignores), with the nearest of them, and every key of `notify` outside kNotifyKeys, with the nearest of those. Given
// before the arguments are checked, so that a refusal that follows from a misspelt name (an empty
// front) comes after the name.
void warn_unread(const char* cls, nb::handle kwargs, std::initializer_list<const char*> parameters,
                 nb::handle notify);

// Marks the process as one that has run a session: its first os.fork from then on prints a
// warning that the child may hang (tarvesk._forkwarn). Called by every session constructor.
void note_session_run();

}  // namespace vantrel::frame
