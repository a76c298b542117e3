// The four session classes are made at import with type(name, (base,), ns), since a nanobind
// class cannot take the binding's Python callback class as a base. Each folder of the system puts
// its methods (nb::cpp_function with nb::is_method()) into the namespace of its class here.
// Helpers: def_method and def_placeholder in py/methods.h; the default argument objects made once
// at import (Notify, _FTDmaxsize, MarketDataqueue, kw, topic modes) in frame/defaults.h.
#pragma once
#include <nanobind/nanobind.h>

namespace vantrel {
namespace nb = nanobind;

void add_trader_methods(nb::dict ns);           // trader/ (one call per trader folder inside)
void add_md_methods(nb::dict ns);               // marketdata/
void add_trader_backtest_methods(nb::dict ns);  // backtest/
void add_md_backtest_methods(nb::dict ns);      // backtest/

}  // namespace vantrel
