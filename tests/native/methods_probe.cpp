// Registers methods into a class namespace in the order a test gives, so the tests can see which
// definition a name ends up with.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>

#include "py/methods.h"

namespace nb = nanobind;

NB_MODULE(methods_probe, m) {
  // steps: (kind, name, answer) with kind "method" or "placeholder"; the method answers `answer`.
  m.def("namespace_of", [](nb::list steps) {
    nb::dict ns;
    for (nb::handle step : steps) {
      auto kind = nb::cast<std::string>(step[0]);
      auto name = nb::cast<std::string>(step[1]);
      auto answer = nb::cast<std::string>(step[2]);
      auto f = [answer](nb::handle) { return answer; };
      if (kind == "placeholder")
        vantrel::def_placeholder(ns, name.c_str(), f);
      else
        vantrel::def_method(ns, name.c_str(), f);
    }
    return ns;
  });
}
