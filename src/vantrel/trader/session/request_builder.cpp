// sendreq: builds every CTP request of the trader session by name, numbers it, files its
// record in _ReqID and queues it for the query sender or the order sender.
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/member_writer.h"
#include "frame/defaults.h"
#include "py/gil.h"
#include "trader/session/session.h"

namespace vantrel::trader {

namespace {

// One step of a session counter. Waiting for the mutex releases the GIL, so a holder that
// needs the GIL is never blocked by a waiter.
class CounterStep {
 public:
  explicit CounterStep(std::mutex& counters) : lock_(counters, std::try_to_lock) {
    if (!lock_.owns_lock()) py::without_gil([this] { lock_.lock(); });
  }
  explicit CounterStep(nb::handle self) : CounterStep(native(self).counters) {}

 private:
  std::unique_lock<std::mutex> lock_;
};

// Raises the integer attribute `name` by one and returns the new value.
long long bump(nb::handle self, std::mutex& counters, nb::handle name) {
  CounterStep step(counters);
  long long v = nb::cast<long long>(nb::getattr(self, name)) + 1;
  nb::setattr(self, name, nb::int_(v));
  return v;
}

enum Kind {
  kAuthenticate,
  kUserLogin,
  kQrySettlementInfo,
  kSettlementInfoConfirm,
  kQryInstrument,
  kQryClassifiedInstrument,
  kQryTradingAccount,
  kQryInvestorPositionDetail,
  kQryInvestorPosition,
  kQryInvestorPositionCombineDetail,
  kQryDepthMarketData,
  kQryOrder,
  kQryTrade,
  kOrderInsert,
  kOrderAction,
  kQryInstrumentMarginRate,
  kQryInstrumentCommissionRate,
  kQryBrokerTradingParams,
  kQryOptionInstrTradeCost,
  kQryOptionInstrCommRate,
  kCombActionInsert,
  kQryCombLeg,
  kKinds
};

struct KindInfo {
  const char* name;
  const char* label;
  const char* field_class;
};

const KindInfo kInfo[kKinds] = {
    {"ReqAuthenticate", "请求身份认证", "CThostFtdcReqAuthenticateField"},
    {"ReqUserLogin", "请求账户登录", "CThostFtdcReqUserLoginField"},
    {"ReqQrySettlementInfo", "请求查询结算单", "CThostFtdcQrySettlementInfoField"},
    {"ReqSettlementInfoConfirm", "请求确认结算单", "CThostFtdcSettlementInfoConfirmField"},
    {"ReqQryInstrument", "查询合约属性", "CThostFtdcQryInstrumentField"},
    {"ReqQryClassifiedInstrument", "查询分类合约属性", "CThostFtdcQryClassifiedInstrumentField"},
    {"ReqQryTradingAccount", "查询账户资金", "CThostFtdcQryTradingAccountField"},
    {"ReqQryInvestorPositionDetail", "查询账户持仓明细",
     "CThostFtdcQryInvestorPositionDetailField"},
    {"ReqQryInvestorPosition", "查询账户持仓汇总", "CThostFtdcQryInvestorPositionField"},
    {"ReqQryInvestorPositionCombineDetail", "查询账户组合持仓明细",
     "CThostFtdcQryInvestorPositionCombineDetailField"},
    {"ReqQryDepthMarketData", "查询合约行情快照", "CThostFtdcQryDepthMarketDataField"},
    {"ReqQryOrder", "查询委托单", "CThostFtdcQryOrderField"},
    {"ReqQryTrade", "查询成交单", "CThostFtdcQryTradeField"},
    {"ReqOrderInsert", "报单", "CThostFtdcInputOrderField"},
    {"ReqOrderAction", "撤单", "CThostFtdcInputOrderActionField"},
    {"ReqQryInstrumentMarginRate", "查询合约保证金率", "CThostFtdcQryInstrumentMarginRateField"},
    {"ReqQryInstrumentCommissionRate", "查询合约手续费",
     "CThostFtdcQryInstrumentCommissionRateField"},
    {"ReqQryBrokerTradingParams", "查询经纪公司交易参数", "CThostFtdcQryBrokerTradingParamsField"},
    {"ReqQryOptionInstrTradeCost", "查询期权保证金", "CThostFtdcQryOptionInstrTradeCostField"},
    {"ReqQryOptionInstrCommRate", "查询期权手续费", "CThostFtdcQryOptionInstrCommRateField"},
    {"ReqCombActionInsert", "申请组合录入请求", "CThostFtdcInputCombActionField"},
    {"ReqQryCombLeg", "组合腿信息查询", "CThostFtdcQryCombLegField"},
};

// The interned texts of each kind: its name, label and field class.
struct KindNames {
  PyObject *name, *label, *field_class;
};

const KindNames* kind_names() {
  static KindNames names[kKinds] = {};
  static bool ready = false;
  if (!ready) {
    for (int i = 0; i < kKinds; ++i)
      names[i] = {py::named(kInfo[i].name).ptr(), py::named(kInfo[i].label).ptr(),
                  py::named(kInfo[i].field_class).ptr()};
    ready = true;
  }
  return names;
}

int find_kind(nb::handle name) {
  if (!PyUnicode_Check(name.ptr())) return -1;
  // Names come interned (literals, or the order operations' own): found by identity first.
  const KindNames* names = kind_names();
  for (int i = 0; i < kKinds; ++i)
    if (name.ptr() == names[i].name) return i;
  const char* s = PyUnicode_AsUTF8(name.ptr());
  if (!s) {
    PyErr_Clear();
    return -1;
  }
  for (int i = 0; i < kKinds; ++i)
    if (std::strcmp(s, kInfo[i].name) == 0) return i;
  return -1;
}

// Writes the members of a binding record. Each member is a property of the record class, and
// setattr reaches its setter through the attribute lookup and the property's own call, which
// together cost as much as the setter: the setter is called directly, the same call setattr makes,
// for as long as the class stays as it was when the setter was looked up (its version tag). A class
// that sets attributes its own way, or a member that is not a plain property, goes through setattr.
// A class of the project's binding also offers its direct member writer (common/member_writer.h),
// which writes a value of the member's plain kind without the setter's dispatch; any other value
// still goes to the setter, which converts or reports it as before.
class MemberWriter {
 public:
  explicit MemberWriter(nb::handle field) : field_(field) {}

  void operator()(nb::handle name, nb::handle value) const {
    const Entry* e = entry_of(Py_TYPE(field_.ptr()), name.ptr());
    if (!e) {
      nb::setattr(field_, name, value);
      return;
    }
    if (e->writer && e->writer->write(field_.ptr(), e->slot, value.ptr())) return;
    // Held for the call: a setter of Python code may let another thread replace the entry.
    nb::object held = nb::borrow(e->setter);
    PyObject* args[2] = {field_.ptr(), value.ptr()};
    PyObject* r = PyObject_Vectorcall(held.ptr(), args, 2, nullptr);
    if (!r) throw nb::python_error();
    Py_DECREF(r);
  }

 private:
  struct Key {
    PyTypeObject* type;
    PyObject* name;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      return std::hash<const void*>()(k.type) ^ (std::hash<const void*>()(k.name) << 1);
    }
  };
  struct Entry {
    unsigned int tag;                 // the class's version when looked up; 0: none, look again
    PyObject* setter;                 // owned, or null: through setattr
    const MemberWriterApi* writer;    // the class's direct writer, or null
    int slot;                         // the member's slot for `writer`
  };

  // The class's binding writer, if it offers one.
  static const MemberWriterApi* writer_of(PyTypeObject* type) {
    PyObject* capsule = _PyType_Lookup(type, VTK("_member_writer").ptr());  // borrowed
    if (!capsule || !PyCapsule_IsValid(capsule, kMemberWriterCapsule)) return nullptr;
    return static_cast<const MemberWriterApi*>(PyCapsule_GetPointer(capsule, kMemberWriterCapsule));
  }

  // Needs the GIL. The entries keep their class, name and setter alive, so a key's addresses
  // always mean the same objects; never freed: the classes live as long as the process. Entries
  // stay where they are when the map grows; one is replaced only under a new version tag, never
  // while a writer is reading it (the GIL is held from the look-up to the setter's own hold).
  static const Entry* entry_of(PyTypeObject* type, PyObject* name) {
    if (type->tp_setattro != PyObject_GenericSetAttr) return nullptr;
    static auto* known = new std::unordered_map<Key, Entry, KeyHash>();
    auto it = known->find(Key{type, name});
    if (it != known->end() && it->second.tag != 0 && it->second.tag == type->tp_version_tag)
      return it->second.setter ? &it->second : nullptr;
    PyObject* member = _PyType_Lookup(type, name);  // borrowed
    PyObject* setter = nullptr;
    if (member && Py_IS_TYPE(member, &PyProperty_Type)) {
      setter = PyObject_GetAttr(member, VTK("fset").ptr());
      if (!setter) throw nb::python_error();
      if (setter == Py_None) Py_CLEAR(setter);
    }
    const MemberWriterApi* writer = setter ? writer_of(type) : nullptr;
    int slot = writer ? writer->slot_of(type, name) : -1;
    if (slot < 0) writer = nullptr;
    Entry entry{type->tp_version_tag, setter, writer, slot};
    if (it != known->end()) {
      Py_XDECREF(it->second.setter);
      it->second = entry;
    } else {
      Py_INCREF(type);
      Py_INCREF(name);
      it = known->emplace(Key{type, name}, entry).first;
    }
    return setter ? &it->second : nullptr;
  }

  nb::handle field_;
};

void put_key(nb::handle rec, nb::handle key, nb::handle value) {
  if (PyObject_SetItem(rec.ptr(), key.ptr(), value.ptr()) < 0) throw nb::python_error();
}

nb::object rec_get(nb::handle rec, nb::handle key) { return item(rec, key); }
bool rec_has(nb::handle rec, nb::handle key) { return has_key(rec, key); }

// A word of a code table; a word outside the table is a missing key.
nb::str code_of(nb::handle word, std::initializer_list<std::pair<const char*, const char*>> table) {
  if (PyUnicode_Check(word.ptr())) {
    const char* w = PyUnicode_AsUTF8(word.ptr());
    if (!w) throw nb::python_error();
    for (auto& [from, to] : table)
      if (std::strcmp(w, from) == 0) return nb::borrow<nb::str>(py::named(to));
  }
  PyErr_SetObject(PyExc_KeyError, word.ptr());
  throw nb::python_error();
}

const std::initializer_list<std::pair<const char*, const char*>> kDirection = {{"Buy", "0"},
                                                                               {"Sell", "1"}};
const std::initializer_list<std::pair<const char*, const char*>> kOffset = {
    {"Open", "0"}, {"Close", "1"}, {"CloseToday", "3"}, {"CloseYesterday", "4"}};
const std::initializer_list<std::pair<const char*, const char*>> kCombDirection = {{"Comb", "0"},
                                                                                   {"UnComb", "1"}};

// True when the instrument's record already holds the rate key, so the query is skipped.
bool rates_known(nb::handle self, nb::handle id, const char* rate_key) {
  nb::object book = nb::getattr(self, VTK("_ProductPropertyDict"));
  if (!has_key(book, id)) return false;
  return has_key(item(book, id), nb::str(rate_key));
}

// The binding's codes an order takes, read from its module once: each order would otherwise look
// five of them up by name.
struct OrderCodes {
  PyObject* module = nullptr;
  nb::object any_price, limit_price, ioc, gfd, cv, av, immediately, not_force_close;
};

const OrderCodes& order_codes(nb::handle td) {
  static OrderCodes* codes = new OrderCodes();  // never freed: the module lives as long
  if (codes->module != td.ptr()) {
    OrderCodes c;
    c.any_price = td.attr(VTK("THOST_FTDC_OPT_AnyPrice"));
    c.limit_price = td.attr(VTK("THOST_FTDC_OPT_LimitPrice"));
    c.ioc = td.attr(VTK("THOST_FTDC_TC_IOC"));
    c.gfd = td.attr(VTK("THOST_FTDC_TC_GFD"));
    c.cv = td.attr(VTK("THOST_FTDC_VC_CV"));
    c.av = td.attr(VTK("THOST_FTDC_VC_AV"));
    c.immediately = td.attr(VTK("THOST_FTDC_CC_Immediately"));
    c.not_force_close = td.attr(VTK("THOST_FTDC_FCC_NotForceClose"));
    c.module = td.ptr();
    *codes = std::move(c);
  }
  return *codes;
}

// The text str() gives of a session id: an int's digits without making a str first.
std::string id_text(nb::handle v) {
  if (PyLong_CheckExact(v.ptr())) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (!overflow && !(x == -1 && PyErr_Occurred())) return std::to_string(x);
    PyErr_Clear();
  }
  return text_of(v);
}

void fill_order_insert(nb::handle self, std::mutex& counters, nb::handle rec, nb::handle f,
                       nb::handle td) {
  MemberWriter sf(f);
  nb::object user = nb::getattr(self, VTK("_UserID"));
  sf(VTK("BrokerID"), nb::getattr(self, VTK("_BrokerID")));
  sf(VTK("InvestorID"), user);
  sf(VTK("UserID"), user);
  sf(VTK("ExchangeID"), rec_get(rec, VTK("ExchangeID")));
  sf(VTK("InstrumentID"), rec_get(rec, VTK("InstrumentID")));
  sf(VTK("Direction"), code_of(rec_get(rec, VTK("Direction")), kDirection));
  sf(VTK("CombHedgeFlag"), rec_get(rec, VTK("HedgeFlag")));
  sf(VTK("CombOffsetFlag"), code_of(rec_get(rec, VTK("Offset")), kOffset));
  sf(VTK("VolumeTotalOriginal"), rec_get(rec, VTK("Volume")));
  if (rec_has(rec, VTK("MinVolume"))) {
    nb::object mv = rec_get(rec, VTK("MinVolume"));
    if (PyLong_Check(mv.ptr()) && nb::cast<long long>(mv) > 0)
      sf(VTK("MinVolume"), nb::int_(nb::cast<long long>(mv)));
  }
  nb::object price = rec_get(rec, VTK("LimitPrice"));
  nb::object adv = rec_get(rec, VTK("advanced"));
  const OrderCodes& c = order_codes(td);
  const nb::object *opt = nullptr, *tc = nullptr, *vc = nullptr;
  nb::object limit;
  if (price.is_none() && adv.is_none()) {
    limit = nb::int_(0), opt = &c.any_price, tc = &c.ioc, vc = &c.cv;
  } else if (!price.is_none() && adv.is_none()) {
    limit = price, opt = &c.limit_price, tc = &c.gfd, vc = &c.av;
  } else if (!price.is_none() && is_text(adv, "FAK")) {
    limit = price, opt = &c.limit_price, tc = &c.ioc, vc = &c.av;
  } else if (!price.is_none() && is_text(adv, "FOK")) {
    limit = price, opt = &c.limit_price, tc = &c.ioc, vc = &c.cv;
  }
  if (!opt) {
    // Sent as it is, it would go with no price type and a price of 0 and be reported as sent.
    std::string a = nb::repr(adv).c_str();
    if (!adv.is_none() && !is_text(adv, "FAK") && !is_text(adv, "FOK"))
      throw nb::value_error(
          ("报单参数错误: advanced 只能是 None、'FAK' 或 'FOK',而不是 " + a).c_str());
    throw nb::value_error(("报单参数错误: advanced 为 " + a + " 时必须给出 LimitPrice").c_str());
  }
  sf(VTK("LimitPrice"), limit);
  sf(VTK("OrderPriceType"), *opt);
  sf(VTK("TimeCondition"), *tc);
  sf(VTK("VolumeCondition"), *vc);
  sf(VTK("ContingentCondition"), c.immediately);
  sf(VTK("ForceCloseReason"), c.not_force_close);

  // The new reference and everything made from it come from this one counter step.
  std::string ref, front, session;
  {
    CounterStep step(counters);
    long long v = nb::cast<long long>(nb::getattr(self, VTK("_OrderRef"))) + 1;
    nb::setattr(self, VTK("_OrderRef"), nb::int_(v));
    ref = std::to_string(v);
    front = id_text(nb::getattr(self, VTK("_FrontID")));
    session = id_text(nb::getattr(self, VTK("_SessionID")));
  }
  nb::str ref_text(ref.c_str(), ref.size());
  sf(VTK("OrderRef"), ref_text);
  std::string joined = front + "_" + session + "_" + ref;
  nb::str order_id(joined.c_str(), joined.size());
  nb::object memo = rec_get(rec, VTK("OrderMemo"));
  sf(VTK("OrderMemo"), truthy(memo) ? memo : nb::borrow(VTK("vantrel")));
  put_key(rec, VTK("order_id"), order_id);
  put_key(rec, VTK("OrderRef"), ref_text);
}

void fill_order_action(nb::handle self, std::mutex& counters, nb::handle rec, nb::handle f,
                       nb::handle td) {
  MemberWriter sf(f);
  nb::object parts = rec_get(rec, VTK("order_id")).attr(VTK("split"))("_");
  if (nb::len(parts) != 3) {
    PyErr_Format(PyExc_ValueError, "order_id %R does not split into front, session and reference",
                 rec_get(rec, VTK("order_id")).ptr());
    throw nb::python_error();
  }
  nb::handle int_type = (PyObject*)&PyLong_Type;
  sf(VTK("BrokerID"), nb::getattr(self, VTK("_BrokerID")));
  sf(VTK("InvestorID"), nb::getattr(self, VTK("_UserID")));
  sf(VTK("UserID"), nb::getattr(self, VTK("_UserID")));
  sf(VTK("ExchangeID"), rec_get(rec, VTK("ExchangeID")));
  sf(VTK("InstrumentID"), rec_get(rec, VTK("InstrumentID")));
  sf(VTK("OrderRef"), nb::str(parts[2]));
  sf(VTK("FrontID"), int_type(parts[0]));
  sf(VTK("SessionID"), int_type(parts[1]));
  sf(VTK("OrderSysID"), rec_get(rec, VTK("OrderSysID")));
  sf(VTK("OrderActionRef"), nb::int_(bump(self, counters, VTK("_OrderActionRef"))));
  sf(VTK("ActionFlag"), td.attr(VTK("THOST_FTDC_AF_Delete")));
  nb::object memo = rec_get(rec, VTK("OrderMemo"));
  sf(VTK("OrderMemo"), truthy(memo) ? memo : nb::borrow(VTK("vantrel")));
}

}  // namespace

void raise_order_ref(nb::handle self, long long max_order_ref) {
  CounterStep step(self);
  long long cur = nb::cast<long long>(nb::getattr(self, VTK("_OrderRef")));
  if (max_order_ref > cur) nb::setattr(self, VTK("_OrderRef"), nb::int_(max_order_ref));
}

nb::object sendreq(nb::handle self, nb::handle name, nb::handle rec) {
  if (PyObject_SetItem(rec.ptr(), VTK("reqfuncname").ptr(), name.ptr()) < 0)
    throw nb::python_error();
  int kind = find_kind(name);
  if (kind < 0) return nb::none();

  // Rates already in the instrument book are not asked for again.
  switch (kind) {
    case kQryInstrumentMarginRate:
    case kQryInstrumentCommissionRate:
    case kQryOptionInstrCommRate: {
      const char* rate = kind == kQryInstrumentMarginRate       ? "LongMarginRatioByMoney"
                         : kind == kQryInstrumentCommissionRate ? "OpenRatioByMoney"
                                                                : "StrikeRatioByVolume";
      if (rec_has(rec, VTK("InstrumentID")) &&
          rates_known(self, rec_get(rec, VTK("InstrumentID")), rate))
        return nb::none();
      break;
    }
    case kQryOptionInstrTradeCost:
      if (rates_known(self, rec_get(rec, VTK("InstrumentID")), "FixedMargin")) return nb::none();
      break;
    default:
      break;
  }

  const KindNames& info = kind_names()[kind];
  // The quote the strategy acted on travels no further than here.
  if (kind == kOrderInsert && rec_has(rec, VTK("_signal_quote")) &&
      PyObject_DelItem(rec.ptr(), VTK("_signal_quote").ptr()) < 0)
    throw nb::python_error();
  const char* reqfunc = kind == kOrderInsert   ? "OrderInsert"
                        : kind == kOrderAction ? "OrderAction"
                                               : "ReqQry";
  put_key(rec, VTK("reqfunc"), py::named(reqfunc));
  if (kind == kOrderInsert || kind == kOrderAction) {
    put_key(rec, VTK("product"), rec_get(rec, VTK("InstrumentID")));
    put_key(rec, VTK("exchange"), rec_get(rec, VTK("ExchangeID")));
  } else {
    put_key(rec, VTK("product"), VTK(""));
  }
  nb::handle label = info.label;
  nb::object method = nb::getattr(nb::getattr(self, VTK("CTradeApi")), info.name);
  nb::handle td = tdapi();
  nb::object f = td.attr(info.field_class)();

  MemberWriter sf(f);
  auto broker_investor = [&] {
    sf(VTK("BrokerID"), nb::getattr(self, VTK("_BrokerID")));
    sf(VTK("InvestorID"), nb::getattr(self, VTK("_UserID")));
  };
  auto if_present = [&](nb::handle key) {
    if (rec_has(rec, key)) sf(key, rec_get(rec, key));
  };
  auto if_present_nonempty = [&](nb::handle key) {
    if (rec_has(rec, key)) {
      nb::object v = rec_get(rec, key);
      if (truthy(v)) sf(key, v);
    }
  };
  auto present_or = [&](nb::handle key, const char* otherwise) {
    sf(key, rec_has(rec, key) ? rec_get(rec, key) : nb::object(nb::str(otherwise)));
  };

  std::mutex& counters = native(self).counters;
  switch (kind) {
    case kAuthenticate:
      sf(VTK("BrokerID"), nb::getattr(self, VTK("_BrokerID")));
      sf(VTK("UserID"), nb::getattr(self, VTK("_UserID")));
      sf(VTK("AppID"), nb::getattr(self, VTK("_AppID")));
      sf(VTK("AuthCode"), nb::getattr(self, VTK("_AuthCode")));
      break;
    case kUserLogin:
      sf(VTK("BrokerID"), nb::getattr(self, VTK("_BrokerID")));
      sf(VTK("UserID"), nb::getattr(self, VTK("_UserID")));
      sf(VTK("Password"), nb::getattr(self, VTK("_Password")));
      sf(VTK("UserProductInfo"), nb::str(""));
      break;
    case kQrySettlementInfo:
    case kSettlementInfoConfirm:
    case kQryTradingAccount:
      broker_investor();
      break;
    case kQryInstrument:
      break;
    case kQryClassifiedInstrument:
      if_present(VTK("ExchangeID"));
      present_or(VTK("TradingType"), "0");
      present_or(VTK("ClassType"), "0");
      break;
    case kQryInvestorPositionDetail:
    case kQryInvestorPosition:
      broker_investor();
      if_present_nonempty(VTK("InstrumentID"));
      break;
    case kQryInvestorPositionCombineDetail:
      broker_investor();
      present_or(VTK("CombInstrumentID"), "");
      break;
    case kQryDepthMarketData: {
      nb::object id = rec_get(rec, VTK("InstrumentID"));
      nb::object entry = item(nb::getattr(self, VTK("_ProductPropertyDict")), id);
      sf(VTK("ProductClass"), item(entry, VTK("ProductClass")));
      sf(VTK("InstrumentID"), id);
      break;
    }
    case kQryOrder:
      broker_investor();
      if_present(VTK("ExchangeID"));
      if_present(VTK("OrderSysID"));
      break;
    case kQryTrade:
      broker_investor();
      if_present(VTK("InstrumentID"));
      if_present(VTK("ExchangeID"));
      if_present(VTK("TradeID"));
      break;
    case kOrderInsert:
      fill_order_insert(self, counters, rec, f, td);
      break;
    case kOrderAction:
      fill_order_action(self, counters, rec, f, td);
      break;
    case kQryInstrumentMarginRate:
      broker_investor();
      sf(VTK("HedgeFlag"), nb::str("1"));
      if_present(VTK("InstrumentID"));
      break;
    case kQryInstrumentCommissionRate:
    case kQryOptionInstrCommRate:
      broker_investor();
      if_present(VTK("InstrumentID"));
      break;
    case kQryBrokerTradingParams:
      broker_investor();
      sf(VTK("CurrencyID"), nb::str("CNY"));
      break;
    case kQryOptionInstrTradeCost:
      broker_investor();
      sf(VTK("InstrumentID"), rec_get(rec, VTK("InstrumentID")));
      sf(VTK("HedgeFlag"), rec_get(rec, VTK("HedgeFlag")));
      sf(VTK("InputPrice"), rec_get(rec, VTK("InputPrice")));
      sf(VTK("UnderlyingPrice"), rec_get(rec, VTK("UnderlyingPrice")));
      break;
    case kCombActionInsert:
      broker_investor();
      sf(VTK("InstrumentID"), rec_get(rec, VTK("InstrumentID")));
      sf(VTK("ExchangeID"), rec_get(rec, VTK("ExchangeID")));
      sf(VTK("Volume"), rec_get(rec, VTK("Volume")));
      sf(VTK("Direction"), code_of(rec_get(rec, VTK("Direction")), kDirection));
      sf(VTK("CombDirection"), code_of(rec_get(rec, VTK("CombDirection")), kCombDirection));
      sf(VTK("HedgeFlag"), rec_get(rec, VTK("HedgeFlag")));
      break;
    case kQryCombLeg:
      sf(VTK("LegInstrumentID"), rec_get(rec, VTK("LegInstrumentID")));
      break;
  }

  // Common tail.
  nb::int_ id(bump(self, counters, VTK("_nRequestID")));
  put_key(rec, VTK("nRequestID"), id);
  nb::object table = nb::getattr(self, VTK("_ReqID"));
  if (PyObject_SetItem(table.ptr(), id.ptr(), rec.ptr()) < 0) throw nb::python_error();
  put_key(rec, VTK("FrontID"), nb::getattr(self, VTK("_FrontID")));
  put_key(rec, VTK("SessionID"), nb::getattr(self, VTK("_SessionID")));
  nb::object rf = rec_get(rec, VTK("reqfunc"));
  nb::object chan;
  bool order = false;
  if (is_text(rf, "ReqQry")) {
    chan = nb::getattr(self, VTK("_sendReqQryqueue"));
  } else if (is_text(rf, "OrderInsert") || is_text(rf, "OrderAction")) {
    chan = nb::getattr(self, VTK("_sendReqQryqueue_order"));
    order = true;
  }
  if (!chan.is_valid()) return nb::none();
  nb::object queued = nb::make_tuple(method, f, label, rec);
  if (!order || !take_request(rec, queued)) chan.attr(VTK("put"))(queued);
  return nb::none();
}

namespace session {

void add_requests(nb::dict ns) {
  // A call that omits kw works on a fresh dict of its own, never on the shared default.
  def_method(
      ns, "sendreq",
      [](nb::handle self, nb::object reqfuncname, nb::object kw) {
        nb::handle shared = defaults::trader().sendreq_kw;
        return sendreq(self, reqfuncname, kw.is(shared) ? nb::object(nb::dict()) : kw);
      },
      nb::arg("reqfuncname"), nb::arg("kw") = defaults::trader().sendreq_kw);
}

}  // namespace session
}  // namespace vantrel::trader
