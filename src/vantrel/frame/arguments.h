// Checks of a session constructor's arguments, made before anything is created: a wrong type or
// an unusable value would otherwise hang the session silently or end a worker much later, and a
// folder part with a separator would put the logs and flows outside their base folder.
#pragma once
#include <nanobind/nanobind.h>

namespace vantrel::frame {
namespace nb = nanobind;

struct SessionArguments {
  const char* cls;  // "TraderApi" or "MdApi", for the messages
  nb::handle BrokerID, UserID, Password, AppID, AuthCode;
  const char* front_name;  // "TradeFrontAddr" or "MdFrontAddr"
  nb::handle front, s, flowfile;
};

// Raises TypeError or ValueError naming the argument.
void check_session_arguments(const SessionArguments& a);

// The checks of `s` and `flowfile` alone, for the back-test sessions, which take no credentials
// or fronts but make the same folders.
void check_folder_arguments(const char* cls, nb::handle s, nb::handle flowfile);

}  // namespace vantrel::frame
