// A module whose import defines one method name twice, as two folders of the system might: the
// import must fail.
#include <nanobind/nanobind.h>

#include "py/methods.h"

namespace nb = nanobind;

NB_MODULE(methods_twice, m) {
  nb::dict ns;
  vantrel::def_method(ns, "ReqBack", [](nb::handle) { return 1; });
  vantrel::def_method(ns, "ReqBack", [](nb::handle) { return 2; });
  m.attr("Session") =
      nb::handle(reinterpret_cast<PyObject*>(&PyType_Type))("Session", nb::make_tuple(), ns);
}
