// The session's own attributes read in its instance dict, with the class's verdict on the name
// kept per reading site: while the class keeps its version tag (the interpreter gives a class a
// new one whenever it or a base changes), no data descriptor can have come to stand in front of
// the instance's value, so the class is not searched again on every read. The interpreter's own
// cache of class look-ups is shared by every thread and is often found emptied of these entries.
#pragma once
#include <nanobind/nanobind.h>

namespace vantrel::trader {
namespace nb = nanobind;

// One reading site's verdict on its attribute name: `plain` when the class `type`, at version
// `tag`, reads the name the ordinary way and holds no data descriptor of that name. Touched with
// the GIL held.
struct AttrSite {
  PyTypeObject* type = nullptr;
  unsigned int tag = 0;
  bool plain = false;
};

// getattr(self, name), or getattr(self, name, missing) when `missing` is given, with `name` an
// interned name and `site` the static verdict of the calling site.
nb::object session_attr(nb::handle self, nb::handle name, AttrSite& site,
                        nb::handle missing = nb::handle());

}  // namespace vantrel::trader

// session_attr(self, VTK(name)[, missing]) with a verdict of this reading site's own, as VTK keeps
// an interned name of its own.
#define SESSION_ATTR(self, name, ...)                                            \
  ([&]() -> ::nanobind::object {                                                 \
    static ::vantrel::trader::AttrSite site_;                                    \
    return ::vantrel::trader::session_attr((self), VTK(name), site_, ##__VA_ARGS__); \
  }())
