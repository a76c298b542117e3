#include "trader/session_attrs.h"

#include "py/interp.h"

namespace vantrel::trader {

nb::object session_attr(nb::handle self, nb::handle name, AttrSite& site, nb::handle missing) {
  PyTypeObject* type = Py_TYPE(self.ptr());
  if (py::fast_paths() && type->tp_getattro == PyObject_GenericGetAttr) {
    unsigned int tag = py::class_version(type);
    if (site.type != type || site.tag == 0 || site.tag != tag) {
      PyObject* in_class = py::class_attr(type, name.ptr());  // borrowed
      // The version is read after the look-up, which gives the class one when it has none.
      site = {type, py::class_version(type), !(in_class && Py_TYPE(in_class)->tp_descr_set)};
    }
    if (site.plain) {
      if (PyObject* dict = py::instance_dict(self.ptr())) {
        PyObject* v = PyDict_GetItemWithError(dict, name.ptr());  // borrowed
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
      }
    }
  }
  return missing.is_valid() ? nb::getattr(self, name, missing) : nb::getattr(self, name);
}

}  // namespace vantrel::trader
