// _AccountData and _PositionData framed when read. Every order that settles brings an account and
// a position answer; a DataFrame built for each would cost the machine more than the order entry
// itself, while the owner reads the mirrors seldom. An answer keeps the copies of the records it
// would have framed, and the first read after it frames them: the frame reads the same, made
// later.
#include <memory>

#include "trader/responses/responses.h"

namespace vantrel::trader::responses {

namespace {

struct Frame {
  PyObject* rows = nullptr;  // the records the newest answer kept, not framed yet
  PyObject* df = nullptr;    // the frame as last framed or set
};

struct Mirrors {
  Frame frames[2];
  bool used = false;  // the session's class reads them through the properties
  ~Mirrors() {         // with the GIL: the session's capsule goes with it
    for (Frame& f : frames) {
      Py_XDECREF(f.rows);
      Py_XDECREF(f.df);
    }
  }
};

Mirrors& mirrors(nb::handle self) {
  std::shared_ptr<void>& held = native(self).lazy_mirrors;
  if (!held) held = std::make_shared<Mirrors>();
  return *static_cast<Mirrors*>(held.get());
}

nb::object mirror_property(Mirror which, const char* name, const char* doc) {
  const auto i = static_cast<size_t>(which);
  nb::object get = nb::cpp_function([i, name](nb::handle self) -> nb::object {
    Frame& f = mirrors(self).frames[i];
    if (!f.rows) {
      if (!f.df) throw nb::attribute_error(name);
      return nb::borrow(f.df);
    }
    nb::object rows = nb::borrow(f.rows);
    nb::object df = pl::frame(rows);
    // Framing can let other threads run: records an answer kept meanwhile wait for the next read.
    if (f.rows == rows.ptr()) {
      Py_CLEAR(f.rows);
      Py_XSETREF(f.df, Py_NewRef(df.ptr()));
    }
    return df;
  });
  nb::object set = nb::cpp_function([i](nb::handle self, nb::handle df) {
    Mirrors& m = mirrors(self);
    m.used = true;
    Py_CLEAR(m.frames[i].rows);
    Py_XSETREF(m.frames[i].df, Py_NewRef(df.ptr()));
  });
  return nb::module_::import_("builtins").attr("property")(get, set, nb::none(), doc);
}

}  // namespace

bool lazy_mirrors(nb::handle self) { return mirrors(self).used; }

bool keep_frame_rows(nb::handle self, FrameTurn& turn, unsigned long long mine, Mirror which,
                     nb::handle rows) {
  if (mine <= turn.set) return false;
  turn.set = mine;
  Frame& f = mirrors(self).frames[static_cast<size_t>(which)];
  Py_XSETREF(f.rows, Py_NewRef(rows.ptr()));
  return true;
}

void add_lazy_mirrors(nb::dict ns) {
  ns["_AccountData"] = mirror_property(Mirror::kAccount, "_AccountData",
                                       "The account book as a one-row DataFrame, as of the last "
                                       "account answer, framed when read.");
  ns["_PositionData"] = mirror_property(Mirror::kPositions, "_PositionData",
                                        "The position summaries as a DataFrame, as of the last "
                                        "position answer, framed when read.");
}

}  // namespace vantrel::trader::responses
