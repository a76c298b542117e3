#include "trader/session_attrs.h"

namespace vantrel::trader {

nb::object session_attr(nb::handle self, nb::handle name, AttrSite& site, nb::handle missing) {
#ifndef Py_GIL_DISABLED
  PyTypeObject* type = Py_TYPE(self.ptr());
  if (type->tp_getattro == PyObject_GenericGetAttr) {
    if (site.type != type || site.tag == 0 || site.tag != type->tp_version_tag) {
      PyObject* in_class = _PyType_Lookup(type, name.ptr());  // borrowed
      // The tag is read after the look-up, which gives the class one when it has none.
      site = {type, type->tp_version_tag, !(in_class && Py_TYPE(in_class)->tp_descr_set)};
    }
    if (site.plain) {
      PyObject** dict = _PyObject_GetDictPtr(self.ptr());
      if (dict && *dict) {
        PyObject* v = PyDict_GetItemWithError(*dict, name.ptr());  // borrowed
        if (v) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
      }
    }
  }
#endif
  return missing.is_valid() ? nb::getattr(self, name, missing) : nb::getattr(self, name);
}

}  // namespace vantrel::trader
