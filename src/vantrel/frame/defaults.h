// Default argument objects of the session methods. Each is made once at import and handed to
// every call that omits the argument, so two sessions built without `Notify` share one dict.
//
// An operation that changes a container argument (sendreq adds its keys to `kw`, the login chain
// updates `_FTDmaxsize`) works on a fresh copy when it got the shared default: use
// own_if_default().
#pragma once
#include <nanobind/nanobind.h>

namespace vantrel::defaults {
namespace nb = nanobind;

struct TraderDefaults {      // TraderApi and TraderBackTestApi (each class has its own objects)
  nb::object PrivateTopic;   // tdapi.THOST_TERT_QUICK of the chosen binding
  nb::object PublicTopic;    // tdapi.THOST_TERT_QUICK of the chosen binding
  nb::dict _FTDmaxsize;      // Session 6, ReqQry 1, OrderInsert 6, OrderAction 6, order_exe 10,
                             // ex_order_exe 10
  nb::dict Notify;           // {}
  nb::list MarketDataqueue;  // []
  nb::dict sendreq_kw;       // {}  (kw of sendreq)
  nb::dict to_dict_kw;       // {"reqfunc": ""}  (kw of to_dict)
};

struct MdDefaults {      // MdApi and MdBackTestApi (each class has its own objects)
  nb::dict Notify;       // {}
  nb::dict _FTDmaxsize;  // Session 6, ReqQry 1, OrderInsert 6, OrderAction 6
  nb::dict sendreq_kw;   // {}  (MdApi's sendreq)
  nb::dict to_dict_kw;   // {"reqfunc": ""}  (MdApi's to_dict)
};

const TraderDefaults& trader();
const TraderDefaults& trader_backtest();
const MdDefaults& md();
const MdDefaults& md_backtest();

// Made by the import steps once the binding is chosen, before the session classes are defined.
void make_all(nb::handle tdapi);

// `given` itself, or a fresh shallow copy of it when it is the shared default object `shared`.
nb::object own_if_default(nb::handle given, nb::handle shared);

}  // namespace vantrel::defaults
