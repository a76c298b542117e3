// The login chain (authentication, login, settlement confirmation, initial queries) and the
// day's instrument cache file.
#include <ctime>

#include "frame/frame.h"
#include "py/log.h"
#include "trader/responses/responses.h"

namespace vantrel::trader::responses {

namespace {

// Text columns of the cache file, whatever their fields hold.
const char* const kTextColumns[] = {
    "CombinationType",  "InstLifePhase",          "ProductClass", "OptionsType",
    "PosiDirection",    "PositionDate",           "CreateDate",   "OpenDate",
    "ExpireDate",       "StartDelivDate",         "EndDelivDate", "PositionType",
    "PositionDateType", "MaxMarginSideAlgorithm", "InstrumentID", "ExchangeInstID"};

// Rate keys: a record holding one counts as cached, so a null one must not enter a record.
const char* const kRateKeys[] = {"LongMarginRatioByMoney",
                                 "ShortMarginRatioByMoney",
                                 "LongMarginRatioByVolume",
                                 "ShortMarginRatioByVolume",
                                 "OpenRatioByMoney",
                                 "OpenRatioByVolume",
                                 "CloseRatioByMoney",
                                 "CloseRatioByVolume",
                                 "CloseTodayRatioByMoney",
                                 "CloseTodayRatioByVolume",
                                 "FixedMargin",
                                 "MiniMargin",
                                 "Royalty",
                                 "ExchFixedMargin",
                                 "ExchMiniMargin",
                                 "StrikeRatioByMoney",
                                 "StrikeRatioByVolume"};

// Columns the rest of the session reads from every instrument, and those that must be numbers.
const char* const kNeeded[] = {"InstrumentID", "ExchangeID",     "ProductID",
                               "ProductClass", "VolumeMultiple", "PriceTick"};
const char* const kNumeric[] = {"VolumeMultiple", "PriceTick"};

void queue_empty(nb::handle self, const char* name) {
  nb::getattr(self, VTK("sendreq"))(nb::str(name), nb::dict());
}

double local_time_today(int hour) {
  std::time_t t = log::now_seconds();
  std::tm lt{};
  localtime_r(&t, &lt);
  lt.tm_hour = hour;
  lt.tm_min = 0;
  lt.tm_sec = 0;
  lt.tm_isdst = -1;
  return static_cast<double>(std::mktime(&lt));
}

double now_seconds() { return nb::cast<double>(nb::module_::import_("time").attr(VTK("time"))()); }

// Stale: a day old, or written before a cut-over (06:00 and 18:00 today; 08:00 and 20:00 for the
// back-test) that has passed since.
bool stale(double mtime, bool backtest) {
  if (now_seconds() - mtime >= 86400.0) return true;
  double night = local_time_today(backtest ? 20 : 18);
  if (mtime < night && night < now_seconds()) return true;
  double day = local_time_today(backtest ? 8 : 6);
  if (mtime < day && day < now_seconds()) return true;
  return false;
}

[[noreturn]] void bad_file(const std::string& why) {
  PyErr_SetString(PyExc_ValueError, why.c_str());
  throw nb::python_error();
}

// Reads and checks the file; the table is taken only when the whole file is sound.
void load_cache(nb::handle self, const std::string& filename) {
  nb::handle pl = pl::polars();
  nb::dict overrides;
  for (const char* c : kTextColumns) overrides[c] = pl.attr(VTK("String"));
  nb::object df = pl.attr(VTK("read_csv"))(filename, nb::arg("null_values") = "null",
                                           nb::arg("infer_schema_length") = 100000,
                                           nb::arg("schema_overrides") = overrides);
  if (pl::is_empty(df)) {
    nb::setattr(self, VTK("_ProductPropertyData"), df);
    queue_empty(self, "ReqQryInstrument");
    return;
  }
  for (const char* c : kNeeded)
    if (!pl::has_column(df, c)) bad_file(std::string("缺少列 ") + c);
  nb::object schema = df.attr(VTK("schema"));
  for (const char* c : kNumeric) {
    if (!truthy(schema[nb::str(c)].attr(VTK("is_numeric"))()))
      bad_file(std::string("列 ") + c + " 不是数值");
  }
  // An empty text elsewhere (a product id, say) is a value the broker gave; only rows without an
  // id or without their numbers make the file unusable.
  for (const char* c : {"InstrumentID", "VolumeMultiple", "PriceTick"})
    if (nb::cast<long long>(df.attr(VTK("get_column"))(c).attr(VTK("null_count"))()) > 0)
      bad_file(std::string("列 ") + c + " 有空值");

  nb::dict table;
  for (nb::handle row : df.attr(VTK("to_dicts"))()) {
    for (const char* k : kRateKeys) {
      nb::object v = get_or_none(row, nb::str(k));
      if (v.is_none() && has(row, nb::str(k))) PyDict_DelItemString(row.ptr(), k);
    }
    put(table, key(row, VTK("InstrumentID")), row);
  }
  nb::setattr(self, VTK("_ProductPropertyData"), df);
  nb::getattr(self, VTK("_ProductPropertyDict")).attr(VTK("update"))(table);
  nb::dict push;
  push[VTK("instruments")] =
      nb::steal(PySet_New(nb::getattr(self, VTK("_ProductPropertyDict")).ptr()));
  push[VTK("return")] = true;
  req_back(self, push, Py_True);
}

// The instrument table from the day's cache file, or the instrument query.
void instrument_source(nb::handle self, const Paths& p, bool backtest) {
  nb::object ospath = nb::module_::import_("os").attr(VTK("path"));
  if (!truthy(ospath.attr(VTK("isfile"))(p.filename))) {
    queue_empty(self, "ReqQryInstrument");
    return;
  }
  if (stale(nb::cast<double>(ospath.attr(VTK("getmtime"))(p.filename)), backtest)) {
    queue_empty(self, "ReqQryInstrument");
    return;
  }
  try {
    load_cache(self, p.filename);
  } catch (nb::python_error& e) {
    std::string why = text(e.value());
    log_stamped(self, "本地读取合约属性失败,重新请求,错误原因:\n" + why + "\n", true);
    queue_empty(self, "ReqQryInstrument");
  }
}

// The request-rate limits of the front now connected, where the API tells them.
void adapt_rates(nb::handle self) {
  nb::object api = nb::getattr(self, VTK("CTradeApi"));
  if (!nb::hasattr(api, VTK("GetFrontInfo"))) return;
  nb::object info = tdapi().attr(VTK("CThostFtdcFrontInfoField"))();
  api.attr(VTK("GetFrontInfo"))(info);
  long long pkg = nb::cast<long long>(info.attr(VTK("FTDPkgFreq"))) - 1;
  long long qry = nb::cast<long long>(info.attr(VTK("QryFreq"))) - 1;
  nb::object table = nb::getattr(self, VTK("_FTDmaxsize"));
  put(table, VTK("Session"), nb::int_(pkg < 1 ? 1 : pkg));
  put(table, VTK("ReqQry"), nb::int_(qry < 1 ? 1 : qry));
}

}  // namespace

void on_authenticate(nb::handle self, const Message& m, const Paths&) {
  if (!m.last) return;
  log_stamped(self, "身份认证成功\n", true);
  queue_empty(self, "ReqUserLogin");
}

void on_user_login(nb::handle self, const Message& m, const Paths&) {
  if (!m.last || !m.record) return;
  log_stamped(self, "账户登录成功,等待初始化\n", true);
  nb::setattr(self, VTK("_FrontID"), key(m.rsp, VTK("FrontID")));
  nb::setattr(self, VTK("_SessionID"), key(m.rsp, VTK("SessionID")));
  nb::setattr(self, VTK("TradingDay"), key(m.rsp, VTK("TradingDay")));
  try {
    nb::object ref =
        nb::module_::import_("builtins").attr(VTK("int"))(key(m.rsp, VTK("MaxOrderRef")));
    raise_order_ref(self, nb::cast<long long>(ref));
  } catch (nb::python_error& e) {
    // A reference that is no number leaves the session's own counter as it is.
    if (!e.matches(PyExc_ValueError)) throw;
  }
  queue_empty(self, "ReqSettlementInfoConfirm");
}

void on_settlement_info(nb::handle self, const Message& m, const Paths&) {
  if (!m.last) return;
  log_stamped(self, "查询结算单成功\n", false);
  queue_empty(self, "ReqSettlementInfoConfirm");
}

void on_settlement_confirm(nb::handle self, const Message& m, const Paths& p) {
  if (!m.last) return;
  log_stamped(self, "确认结算单成功\n", false);
  if (pl::is_empty(nb::getattr(self, VTK("_ProductPropertyData"))))
    instrument_source(self, p, m.backtest);
  if (m.backtest) {
    // No API object to ask for rate limits, and books seeded at construction stay as they are.
    for (const char* q : {"ReqQryBrokerTradingParams", "ReqQryOrder", "ReqQryTrade",
                          "ReqQryInvestorPosition", "ReqQryInvestorPositionCombineDetail",
                          "ReqQryInvestorPositionDetail", "ReqQryTradingAccount"})
      queue_no_back(self, q);
    return;
  }
  adapt_rates(self);
  queue_no_back(self, "ReqQryBrokerTradingParams");
  // The login rebuilds these books from its answers, the broker's positions with the lots.
  for (const char* book : {"_PositionDetailDict", "_PositionCombineDetailDict", "_PositionDict"})
    nb::getattr(self, book).attr(VTK("clear"))();
  // The lot and position queries follow the order and trade answers (login_books.cpp).
  ask_login_books(self);
}

}  // namespace vantrel::trader::responses
