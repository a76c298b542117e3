// _AccountData and _PositionData framed when read. Every order that settles brings an account and
// a position answer; a DataFrame built for each would cost the machine more than the order entry
// itself, while the owner reads the mirrors seldom. An answer keeps the copies of the records it
// would have framed, and the first read after it frames them: the frame reads the same, made
// later.
//
// _TradeData, _PositionDetailData and _PositionCombineDetailData the same way: every fill changes
// their books, and a framing of the whole day's trades and details per fill cost more memory and
// time than the fill's booking. A fill marks them; the first read after it frames the book.
#include <memory>

#include "trader/responses/responses.h"

namespace vantrel::trader::responses {

namespace {

struct Frame {
  PyObject* rows = nullptr;  // the records the newest answer kept, not framed yet
  PyObject* df = nullptr;    // the frame as last framed or set
};

struct BookFrame {
  PyObject* df = nullptr;    // the frame as last framed or set
  bool stale = false;        // the book changed since
  bool every_trade = false;  // the trade book framed whole, as a login's trade answer frames it
};

constexpr size_t kBooks = 3;

struct Mirrors {
  Frame frames[2];
  BookFrame books[kBooks];
  bool used = false;  // the session's class reads them through the properties
  ~Mirrors() {         // with the GIL: the session's capsule goes with it
    for (Frame& f : frames) {
      Py_XDECREF(f.rows);
      Py_XDECREF(f.df);
    }
    for (BookFrame& b : books) Py_XDECREF(b.df);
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

const char* const kBookNames[kBooks] = {"_TradeDict", "_PositionDetailDict",
                                         "_PositionCombineDetailDict"};

// The frame of a book as the trade files hold it; not valid while the book is empty (the mirror
// then keeps what it holds, as a query answer or an earlier framing left it).
nb::object frame_book(nb::handle self, size_t which, bool every_trade) {
  nb::object book = nb::getattr(self, kBookNames[which]);
  if (nb::len(book) == 0) return nb::object();
  nb::object df = pl::frame_of_values_by_columns(book);
  switch (which) {
    case 0: {  // trades: one row per trade of a side, in the time order of the fills
      if (every_trade) {
        if (!pl::is_empty(df))
          df = nb::getattr(self, VTK("sort_by_datetime"))(df, "TradeDate", "TradeTime");
        return df;
      }
      nb::list subset;
      for (const char* c : {"InstrumentID", "Direction", "TradeID"}) subset.append(nb::str(c));
      df = df.attr(VTK("unique"))(nb::arg("subset") = subset, nb::arg("keep") = "last",
                                  nb::arg("maintain_order") = true);
      if (!pl::is_empty(df))
        df = nb::getattr(self, VTK("sort_by_datetime"))(df, "TradeDate", "TradeTime");
      return df;
    }
    case 1:
      return pl::sort_by_numbers(df, {{"OpenDate", false}, {"TradeID", true}, {"Direction", true}});
    default:
      if (pl::is_empty(df)) return df;
      return pl::sort_by_numbers(
          df, {{"OpenDate", false}, {"TradeID", true}, {"ComTradeID", true}, {"Direction", true}});
  }
}

nb::object book_property(size_t which, const char* name, const char* doc) {
  nb::object get = nb::cpp_function([which, name](nb::handle self) -> nb::object {
    BookFrame& b = mirrors(self).books[which];
    if (b.stale) {
      DataLock hold(self);
      if (b.stale) {
        nb::object df = frame_book(self, which, b.every_trade);
        if (df.is_valid()) Py_XSETREF(b.df, df.release().ptr());
        b.stale = false;
      }
    }
    if (!b.df) throw nb::attribute_error(name);
    return nb::borrow(b.df);
  });
  nb::object set = nb::cpp_function([which](nb::handle self, nb::handle df) {
    BookFrame& b = mirrors(self).books[which];
    Py_XSETREF(b.df, Py_NewRef(df.ptr()));
    b.stale = false;
  });
  return nb::module_::import_("builtins").attr("property")(get, set, nb::none(), doc);
}

}  // namespace

void mark_trade_mirrors(nb::handle self) {
  for (BookFrame& b : mirrors(self).books) {
    b.stale = true;
    b.every_trade = false;
  }
}

void mark_trade_mirror(nb::handle self, TradeBook which) {
  const bool answer = which == TradeBook::kTradeAnswer;
  BookFrame& b = mirrors(self).books[answer ? 0 : static_cast<size_t>(which)];
  b.stale = true;
  b.every_trade = answer;
}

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
  ns["_TradeData"] = book_property(0, "_TradeData",
                                   "The trade book as a DataFrame in the time order of the fills, "
                                   "framed from the book when read after it changed.");
  ns["_PositionDetailData"] =
      book_property(1, "_PositionDetailData",
                    "The position details as a DataFrame, framed from the book when read after "
                    "it changed.");
  ns["_PositionCombineDetailData"] =
      book_property(2, "_PositionCombineDetailData",
                    "The combination legs' details as a DataFrame, framed from the book when read "
                    "after it changed.");
}

}  // namespace vantrel::trader::responses
