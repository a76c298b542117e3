// The instrument table from instrument answers, and market-data snapshots of single instruments.
#include <chrono>
#include <cmath>
#include <ctime>

#include "frame/frame.h"
#include "py/log.h"
#include "trader/quotes/quotes.h"
#include "trader/responses/responses.h"

namespace vantrel::trader::responses {

namespace {

// Days since 1970-01-01 of a civil date.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civil_from_days(long long z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

long long today_days() {
  std::time_t t = log::now_seconds();
  std::tm lt{};
  localtime_r(&t, &lt);
  return days_from_civil(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
}

}  // namespace

bool read_expire_date(nb::handle expire, int& y, unsigned& mo, unsigned& d) {
  std::string s = text(expire);
  return s.size() == 8 && std::sscanf(s.c_str(), "%4d%2u%2u", &y, &mo, &d) == 3 && mo >= 1 &&
         mo <= 12 && d >= 1 && d <= 31;
}

namespace {

// The day that expiry counts start from. The back-test counts whole days from this very moment,
// rounded down: past 00:00, a day still to begin counts one less, as if counted from tomorrow.
long long count_base(bool backtest) {
  if (!backtest) return today_days();
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm lt{};
  localtime_r(&t, &lt);
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
            1000000;
  long long today = days_from_civil(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
  return (lt.tm_hour || lt.tm_min || lt.tm_sec || us) ? today + 1 : today;
}

// The expiry keys of an instrument record.
void expiry_keys(nb::handle rec, bool backtest) {
  nb::object expire = key(rec, VTK("ExpireDate"));
  if (!truthy(expire)) {
    put(rec, VTK("expire_rest_days"), nb::int_(0));
    put(rec, VTK("pre_expire_days"), nb::int_(0));
    if (!backtest) put(rec, VTK("last_day_pre_expire_month"), nb::str(""));
    return;
  }
  int y = 0;
  unsigned mo = 0, d = 0;
  if (!read_expire_date(expire, y, mo, d)) {
    PyErr_Format(PyExc_ValueError, "ExpireDate %R is no %%Y%%m%%d date", expire.ptr());
    throw nb::python_error();
  }
  long long today = count_base(backtest);
  long long e = days_from_civil(y, mo, d);
  long long last_prev = days_from_civil(y, mo, 1) - 1;
  int ly;
  unsigned lm, ld;
  civil_from_days(last_prev, ly, lm, ld);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02u%02u", ly, lm, ld);
  put(rec, VTK("expire_rest_days"), nb::int_(e - today));
  put(rec, VTK("pre_expire_days"), nb::int_(last_prev - today));
  if (!backtest) put(rec, VTK("last_day_pre_expire_month"), nb::str(buf));
}

const char* table_class(nb::handle rec) {
  nb::object ot = get_or_none(rec, VTK("OptionsType"));
  nb::object pc = get_or_none(rec, VTK("ProductClass"));
  if (is_text(ot, "1")) return "CALL";
  if (is_text(ot, "2")) return "PUT";
  static const std::pair<const char*, const char*> kByProduct[] = {
      {"3", "COMB"}, {"1", "FUTURE"}, {"4", "SPOT"}, {"5", "EFP"}, {"7", "TAS"}, {"I", "MI"}};
  for (auto& [code, cls] : kByProduct)
    if (is_text(pc, code)) return cls;
  return nullptr;
}

void instrument_answer(nb::handle self, const Message& m, const Paths& p, bool derive) {
  nb::object df, copied;
  {
    DataLock hold(self);
    nb::object book = nb::getattr(self, VTK("_ProductPropertyDict"));
    if (m.record) {
      if (derive) {
        expiry_keys(m.rsp, m.backtest);
        if (const char* cls = m.backtest ? nullptr : table_class(m.rsp))
          put(m.rsp, VTK("ins_class"), nb::str(cls));
      }
      upsert(book, key(m.rsp, VTK("InstrumentID")), m.rsp);
    }
    if (!m.last) return;
    df = pl::frame_of_values(book);
    nb::setattr(self, VTK("_ProductPropertyData"), df);
    nb::dict push;
    push[VTK("instruments")] = nb::steal(PySet_New(book.ptr()));
    push[VTK("return")] = true;
    copied = push_copy_of(push);
  }
  // The frame and the push's copy are the answer's own: the disk and the owner's channel are
  // waited for with data_lock free.
  write_book_file(self, df, p.filename);
  push_copied(self, copied);
}

// Digits after the point in the shortest text of the tick: 0.2 -> 1, 1.0 -> 1, 5 -> 0, 1e-05 -> 0.
long long price_decs(nb::handle tick) {
  std::string s = text(tick);
  auto dot = s.find('.');
  return dot == std::string::npos ? 0 : static_cast<long long>(s.size() - dot - 1);
}

const char* snapshot_class(nb::handle ins, bool backtest) {
  nb::object ot = get_or_none(ins, VTK("OptionsType"));
  auto is_num = [&](long want) {
    if (!PyLong_Check(ot.ptr()) || PyBool_Check(ot.ptr())) return false;
    long v = PyLong_AsLong(ot.ptr());
    if (v == -1 && PyErr_Occurred()) PyErr_Clear();
    return v == want;
  };
  if (is_text(ot, "1") || is_num(1)) return "CALL";
  if (is_text(ot, "2") || is_num(2)) return "PUT";
  if (!backtest && is_text(get_or_none(ins, VTK("ProductClass")), "3")) return "COMB";
  return "FUTURE";
}

}  // namespace

void on_instrument(nb::handle self, const Message& m, const Paths& p) {
  instrument_answer(self, m, p, true);
}

void on_classified_instrument(nb::handle self, const Message& m, const Paths& p) {
  instrument_answer(self, m, p, false);
}

namespace {

// A snapshot answers the session's own latest request for this very instrument.
bool own_snapshot(nb::handle self, nb::handle id, nb::handle iid, bool backtest) {
  nb::object req;
  if (backtest) {
    if (!id.equal(nb::getattr(self, VTK("_nRequestID")))) return false;
    req = get_or_none(nb::getattr(self, VTK("_ReqID")), id);
    if (req.is_none()) return false;
  } else {
    if (!truthy(nb::getattr(self, VTK("_local_req"))(id, "req"))) return false;
    req = item(nb::getattr(self, VTK("_ReqID")), id);
  }
  return get_or_none(req, VTK("InstrumentID")).equal(iid);
}

// The snapshot as its caller and the books take it: the broker's record with what the instrument
// table and the session's day add to it.
nb::object snapshot_record(nb::handle self, nb::handle rsp, nb::handle iid, bool backtest) {
  nb::object q = backtest ? nb::borrow(rsp) : nb::getattr(self, VTK("_volume_zero"))(rsp);
  nb::object ins = item(nb::getattr(self, VTK("_ProductPropertyDict")), iid);
  double volume = num(key(q, VTK("Volume"))), turnover = num(key(q, VTK("Turnover")));
  double avg = std::nan("");
  if (volume != 0 && turnover != 0) {
    avg = turnover / volume;
    if (backtest || !is_text(key(q, VTK("ExchangeID")), "CZCE"))
      avg /= num(key(ins, VTK("VolumeMultiple")));
  }
  put(q, VTK("AveragePrice"), nb::float_(avg));
  // Before the first replayed quote the back-test has no trading day of its own yet.
  put(q, VTK("TradingDay"), nb::getattr(self, VTK("TradingDay"), get_or_none(q, VTK("TradingDay"))));
  put(q, VTK("ActionDay"), nb::str(today_ymd().c_str()));
  put(q, VTK("price_decs"), nb::int_(price_decs(key(ins, VTK("PriceTick")))));
  put(q, VTK("ins_class"), nb::str(snapshot_class(ins, backtest)));
  if (!truthy(get_or_none(q, VTK("UpdateTime")))) {
    put(q, VTK("UpdateTime"), nb::str(log::now_format("%H:%M:%S").c_str()));
  }
  return q;
}

}  // namespace

void hand_over_snapshot(nb::handle self, nb::handle msg) {
  nb::object rsp = key(msg, VTK("rsp")), id = key(msg, VTK("nRequestID"));
  if (rsp.is_none() || !truthy(rsp)) return;
  nb::object iid = key(rsp, VTK("InstrumentID"));
  if (!own_snapshot(self, id, iid, false)) return;
  nb::object q = snapshot_record(self, rsp, iid, false);
  // Written as received: the caller finds its snapshot in the book once answered, and the book
  // keeps the order the snapshots came in (only the session's own are written, all here).
  {
    DataLock hold(self);
    upsert(nb::getattr(self, VTK("_DepthMarketData")), iid, q);
  }
  put(msg, VTK("rsp"), q);
  note_received_as(msg, Receipt::kHanded);
  answer_request(self, id, copy_dict(q));
}

void on_depth_market_data(nb::handle self, const Message& m, const Paths&) {
  if (!m.record) return;
  nb::object iid = key(m.rsp, VTK("InstrumentID"));
  // The binding's thread made the record of the session's own snapshot, wrote it into the book and
  // answered its caller: the quote is pushed in its turn.
  const bool handed = received_as(m.msg, Receipt::kHanded);
  bool own = handed || own_snapshot(self, m.id, iid, m.backtest);
  // The back-test pushes and answers every last snapshot, its own completed, others as received.
  if (!own && !m.backtest) return;
  nb::object q = nb::borrow(m.rsp);
  if (own) {
    if (!handed) {
      q = snapshot_record(self, m.rsp, iid, m.backtest);
      DataLock hold(self);
      upsert(nb::getattr(self, VTK("_DepthMarketData")), iid, q);
      if (m.backtest) upsert(nb::getattr(self, VTK("_Quote")), iid, q);
    }
    // Each holder gets a record of its own: the quote worker adds keys to what it keeps. Live, the
    // tick worker is told it is a snapshot: it never goes over a newer tick of the instrument.
    nb::object copied = copy_dict(q);
    if (!m.backtest) quotes::mark_snapshot(copied);
    push_to(self, VTK("_quote_queue"), "quote_queue", copied, !m.backtest);
    if (!m.backtest) {
      if (!handed) answer_request(self, m.id, copy_dict(q));
      return;
    }
  }
  if (!m.last) return;
  nb::dict push;
  push[VTK("quote")] = q;
  push[VTK("return")] = true;
  req_back(self, push, Py_True);
  answer_request(self, m.id, copy_dict(q));
}

}  // namespace vantrel::trader::responses
