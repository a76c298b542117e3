// sendreq: builds every CTP request of the trader session by name, numbers it, files its
// record in _ReqID and queues it for the query sender or the order sender.
#include <charconv>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "common/member_writer.h"
#include "frame/defaults.h"
#include "py/gil.h"
#include "py/interp.h"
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
  long long v = nb::cast<long long>(attr_of(self, name)) + 1;
  set_attr_of(self, name, nb::int_(v));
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

// The class's binding writer, if it offers one.
const MemberWriterApi* writer_of(PyTypeObject* type) {
  PyObject* capsule = py::class_attr(type, VTK("_member_writer").ptr());  // borrowed
  if (!capsule || !PyCapsule_IsValid(capsule, kMemberWriterCapsule)) return nullptr;
  return static_cast<const MemberWriterApi*>(PyCapsule_GetPointer(capsule, kMemberWriterCapsule));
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
  struct Entry;

 public:
  // The members one call site writes, remembered for the class of the records it fills: the site
  // writes the same members in the same order on every call, so its next member is found by one
  // comparison instead of a look-up by class and name. Valid while the class keeps the version
  // tag the members were found under (the entries themselves are replaced only under a new tag).
  // Static at its site, used with the GIL held.
  struct Plan {
    static constexpr int kSize = 32;
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;
    int used = 0;
    PyObject* names[kSize] = {};       // owned
    const Entry* entries[kSize] = {};  // null: through setattr
  };

  explicit MemberWriter(nb::handle field, Plan* plan = nullptr) : field_(field), plan_(plan) {}

  void operator()(nb::handle name, nb::handle value) {
    PyTypeObject* type = Py_TYPE(field_.ptr());
    const Entry* e = plan_ ? planned(type, name.ptr()) : entry_of(type, name.ptr());
    if (!e) {
      nb::setattr(field_, name, value);
      return;
    }
    if (const MemberWriterApi* w = e->writer) {
      // The record is checked once, by the first member written through its writer.
      if (w != target_writer_) {
        target_writer_ = w;
        target_ = w->target(field_.ptr());
      }
      if (w->write_to(target_, e->slot, value.ptr())) return;
    }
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
    unsigned int tag;               // the class's version when looked up; 0: none, look again
    PyObject* setter;               // owned, or null: through setattr
    const MemberWriterApi* writer;  // the class's direct writer, or null
    int slot;                       // the member's slot for `writer`
  };

  // Needs the GIL. The entries keep their class, name and setter alive, so a key's addresses
  // always mean the same objects; never freed: the classes live as long as the process. Entries
  // stay where they are when the map grows; one is replaced only under a new version tag, never
  // while a writer is reading it (the GIL is held from the look-up to the setter's own hold).
  static const Entry* entry_of(PyTypeObject* type, PyObject* name) {
    if (!py::fast_paths() || type->tp_setattro != PyObject_GenericSetAttr) return nullptr;
    static auto* known = new std::unordered_map<Key, Entry, KeyHash>();
    auto it = known->find(Key{type, name});
    if (it != known->end() && it->second.tag != 0 && it->second.tag == py::class_version(type))
      return it->second.setter ? &it->second : nullptr;
    PyObject* member = py::class_attr(type, name);  // borrowed
    PyObject* setter = nullptr;
    if (member && Py_IS_TYPE(member, &PyProperty_Type)) {
      setter = PyObject_GetAttr(member, VTK("fset").ptr());
      if (!setter) throw nb::python_error();
      if (setter == Py_None) Py_CLEAR(setter);
    }
    const MemberWriterApi* writer = setter ? writer_of(type) : nullptr;
    int slot = writer ? writer->slot_of(type, name) : -1;
    if (slot < 0) writer = nullptr;
    Entry entry{py::class_version(type), setter, writer, slot};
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

  // entry_of through the site's plan: the member after the last one written, else any the plan
  // holds, else looked up and added.
  const Entry* planned(PyTypeObject* type, PyObject* name) {
    Plan& p = *plan_;
    const unsigned int tag = py::class_version(type);
    if (p.type != type || p.tag != tag || p.tag == 0) {
      const Entry* e = entry_of(type, name);  // may give the class its version tag
      for (int k = 0; k < p.used; ++k) Py_CLEAR(p.names[k]);
      p.type = type;
      p.tag = py::class_version(type);
      p.used = 0;
      next_ = 0;
      if (p.tag != 0) remember(name, e);
      return e;
    }
    if (next_ < p.used && p.names[next_] == name) return p.entries[next_++];
    for (int k = 0; k < p.used; ++k)
      if (p.names[k] == name) {
        next_ = k + 1;
        return p.entries[k];
      }
    const Entry* e = entry_of(type, name);
    if (p.tag == py::class_version(type)) remember(name, e);
    return e;
  }

  void remember(PyObject* name, const Entry* e) {
    Plan& p = *plan_;
    if (p.used == Plan::kSize) return;
    p.names[p.used] = Py_NewRef(name);
    p.entries[p.used] = e;
    next_ = ++p.used;
  }

  nb::handle field_;
  Plan* plan_;
  int next_ = 0;
  const MemberWriterApi* target_writer_ = nullptr;  // the writer target_ was asked of
  void* target_ = nullptr;                          // the record's storage, or null
};

// A new record of a request's field class `cls`, as cls() makes it: by the binding directly while
// the class is its own and unchanged (the call's dispatch costs more than the record), otherwise
// by the call. `known` remembers the class this request kind met last and its writer.
struct FieldClass {
  PyObject* cls = nullptr;  // owned
  const MemberWriterApi* api = nullptr;
};

nb::object new_record(nb::handle cls, FieldClass& known) {
  if (known.cls != cls.ptr()) {
    const MemberWriterApi* api =
        PyType_Check(cls.ptr()) ? writer_of(reinterpret_cast<PyTypeObject*>(cls.ptr())) : nullptr;
    Py_XSETREF(known.cls, Py_NewRef(cls.ptr()));
    known.api = api;
  }
  if (known.api) {
    if (PyObject* made = known.api->make(reinterpret_cast<PyTypeObject*>(cls.ptr())))
      return nb::steal(made);
    if (PyErr_Occurred()) throw nb::python_error();
  }
  return cls();
}

void put_key(nb::handle rec, nb::handle key, nb::handle value) {
  int r = py::exact_dict(rec) ? PyDict_SetItem(rec.ptr(), key.ptr(), value.ptr())
                              : PyObject_SetItem(rec.ptr(), key.ptr(), value.ptr());
  if (r < 0) throw nb::python_error();
}

nb::object rec_get(nb::handle rec, nb::handle key) { return item(rec, key); }
bool rec_has(nb::handle rec, nb::handle key) { return has_key(rec, key); }

// A code table: each word and the code it stands for, with their interned texts made on first use.
template <size_t N>
struct CodeTable {
  std::pair<const char*, const char*> pairs[N];
  PyObject* words[N] = {};
  PyObject* codes[N] = {};
};

// A word of a code table; a word outside the table is a missing key. Words mostly come interned
// (literals): found by identity first, by text otherwise.
template <size_t N>
nb::handle code_of(nb::handle word, CodeTable<N>& table) {
  if (!table.words[N - 1])
    for (size_t k = 0; k < N; ++k) {
      table.codes[k] = py::named(table.pairs[k].second).ptr();
      table.words[k] = py::named(table.pairs[k].first).ptr();
    }
  for (size_t k = 0; k < N; ++k)
    if (word.ptr() == table.words[k]) return table.codes[k];
  if (PyUnicode_Check(word.ptr())) {
    const char* w = PyUnicode_AsUTF8(word.ptr());
    if (!w) throw nb::python_error();
    for (size_t k = 0; k < N; ++k)
      if (std::strcmp(w, table.pairs[k].first) == 0) return table.codes[k];
  }
  PyErr_SetObject(PyExc_KeyError, word.ptr());
  throw nb::python_error();
}

CodeTable<2> kDirection = {{{"Buy", "0"}, {"Sell", "1"}}};
CodeTable<4> kOffset = {
    {{"Open", "0"}, {"Close", "1"}, {"CloseToday", "3"}, {"CloseYesterday", "4"}}};
CodeTable<2> kCombDirection = {{{"Comb", "0"}, {"UnComb", "1"}}};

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

// Appends the text str() gives of a session id: an int's digits without making a str first.
void append_id(std::string& out, nb::handle v) {
  if (py::exact_int(v)) {
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (!overflow && !(x == -1 && PyErr_Occurred())) {
      char digits[24];
      out.append(digits, std::to_chars(digits, digits + sizeof digits, x).ptr);
      return;
    }
    PyErr_Clear();
  }
  out += text_of(v);
}

// rec[key] when rec has the key, else an invalid object.
nb::object rec_find(nb::handle rec, nb::handle key) {
  if (py::exact_dict(rec)) {
    PyObject* v = PyDict_GetItemWithError(rec.ptr(), key.ptr());  // borrowed
    if (!v && PyErr_Occurred()) throw nb::python_error();
    return nb::borrow(v);
  }
  return rec_has(rec, key) ? rec_get(rec, key) : nb::object();
}

// The fields an order request is built from, read in one pass over a plain dict instead of a
// look-up each. A key written as a literal is the interned name itself, found by identity; a key
// not found so is looked up as usual when it is needed, unless every key of the dict is an
// interned str: an interned text is the only object of its text, so the dict then lacks it.
struct OrderFields {
  enum Field {
    kInstrumentID,
    kExchangeID,
    kDirection,
    kHedgeFlag,
    kOffset,
    kVolume,
    kMinVolume,
    kLimitPrice,
    kAdvanced,
    kOrderMemo,
    kSignalQuote,
    kCount
  };

  static const nb::handle* keys() {
    static const nb::handle names[kCount] = {
        VTK("InstrumentID"), VTK("ExchangeID"), VTK("Direction"),    VTK("HedgeFlag"),
        VTK("Offset"),       VTK("Volume"),     VTK("MinVolume"),    VTK("LimitPrice"),
        VTK("advanced"),     VTK("OrderMemo"),  VTK("_signal_quote")};
    return names;
  }
  static nb::handle key(int i) { return keys()[i]; }

  explicit OrderFields(nb::handle rec) : rec_(rec) {
    if (!py::exact_dict(rec)) return;  // every field then looked up as needed
    const nb::handle* names = keys();
    PyObject *k, *v;
    Py_ssize_t pos = 0;
    bool interned = true;
    while (PyDict_Next(rec.ptr(), &pos, &k, &v)) {
      int i = 0;
      while (i < kCount && k != names[i].ptr()) ++i;
      if (i < kCount)
        got_[i] = nb::borrow(v);
      else if (!PyUnicode_CheckExact(k) || !PyUnicode_CHECK_INTERNED(k))  // identity: a meaning
        interned = false;
    }
    complete_ = interned;
  }

  // rec[key], raising as item() does when it is missing.
  nb::object get(Field f) const { return got_[f].is_valid() ? got_[f] : rec_get(rec_, key(f)); }
  // rec[key] when present, else an invalid object.
  nb::object find(Field f) const {
    return got_[f].is_valid() || complete_ ? got_[f] : rec_find(rec_, key(f));
  }
  bool has(Field f) const { return got_[f].is_valid() || (!complete_ && rec_has(rec_, key(f))); }

 private:
  nb::handle rec_;
  nb::object got_[kCount];
  bool complete_ = false;
};

// The session's ids as the order's reference was numbered with them.
struct SessionIds {
  nb::object front, session;
};

void fill_order_insert(nb::handle self, std::mutex& counters, nb::handle rec,
                       const OrderFields& fields, nb::handle f, nb::handle td, SessionIds& ids) {
  static MemberWriter::Plan plan;
  MemberWriter sf(f, &plan);
  nb::object user = attr_of(self, VTK("_UserID"));
  sf(VTK("BrokerID"), attr_of(self, VTK("_BrokerID")));
  sf(VTK("InvestorID"), user);
  sf(VTK("UserID"), user);
  sf(VTK("ExchangeID"), fields.get(OrderFields::kExchangeID));
  sf(VTK("InstrumentID"), fields.get(OrderFields::kInstrumentID));
  sf(VTK("Direction"), code_of(fields.get(OrderFields::kDirection), kDirection));
  sf(VTK("CombHedgeFlag"), fields.get(OrderFields::kHedgeFlag));
  sf(VTK("CombOffsetFlag"), code_of(fields.get(OrderFields::kOffset), kOffset));
  sf(VTK("VolumeTotalOriginal"), fields.get(OrderFields::kVolume));
  if (nb::object mv = fields.find(OrderFields::kMinVolume); mv.is_valid()) {
    if (PyLong_Check(mv.ptr()) && nb::cast<long long>(mv) > 0)
      sf(VTK("MinVolume"), nb::int_(nb::cast<long long>(mv)));
  }
  nb::object price = fields.get(OrderFields::kLimitPrice);
  nb::object adv = fields.get(OrderFields::kAdvanced);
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

  // The new reference and everything made from it come from this one counter step. The order_id
  // is written in one piece, "<front>_<session>_<reference>", the reference's text its tail.
  std::string joined;
  joined.reserve(48);
  size_t ref_at = 0;
  {
    CounterStep step(counters);
    long long v = nb::cast<long long>(attr_of(self, VTK("_OrderRef"))) + 1;
    set_attr_of(self, VTK("_OrderRef"), nb::int_(v));
    ids.front = attr_of(self, VTK("_FrontID"));
    ids.session = attr_of(self, VTK("_SessionID"));
    append_id(joined, ids.front);
    joined += '_';
    append_id(joined, ids.session);
    joined += '_';
    ref_at = joined.size();
    char digits[24];
    joined.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
  }
  nb::str ref_text(joined.data() + ref_at, joined.size() - ref_at);
  sf(VTK("OrderRef"), ref_text);
  nb::str order_id(joined.data(), joined.size());
  nb::object memo = fields.get(OrderFields::kOrderMemo);
  sf(VTK("OrderMemo"), truthy(memo) ? memo : nb::borrow(VTK("vantrel")));
  put_key(rec, VTK("order_id"), order_id);
  put_key(rec, VTK("OrderRef"), ref_text);
}

void fill_order_action(nb::handle self, std::mutex& counters, nb::handle rec, nb::handle f,
                       nb::handle td) {
  static MemberWriter::Plan plan;
  MemberWriter sf(f, &plan);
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
  put_key(rec, VTK("reqfuncname"), name);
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
  std::optional<OrderFields> fields;
  if (kind == kOrderInsert) fields.emplace(rec);
  // The quote the strategy acted on travels no further than here.
  if (kind == kOrderInsert && fields->has(OrderFields::kSignalQuote) &&
      PyObject_DelItem(rec.ptr(), VTK("_signal_quote").ptr()) < 0)
    throw nb::python_error();
  nb::handle reqfunc = kind == kOrderInsert   ? VTK("OrderInsert")
                       : kind == kOrderAction ? VTK("OrderAction")
                                              : VTK("ReqQry");
  put_key(rec, VTK("reqfunc"), reqfunc);
  if (kind == kOrderInsert) {
    put_key(rec, VTK("product"), fields->get(OrderFields::kInstrumentID));
    put_key(rec, VTK("exchange"), fields->get(OrderFields::kExchangeID));
  } else if (kind == kOrderAction) {
    put_key(rec, VTK("product"), rec_get(rec, VTK("InstrumentID")));
    put_key(rec, VTK("exchange"), rec_get(rec, VTK("ExchangeID")));
  } else {
    put_key(rec, VTK("product"), VTK(""));
  }
  nb::handle label = info.label;
  nb::object method = nb::getattr(attr_of(self, VTK("CTradeApi")), info.name);
  nb::handle td = tdapi();
  static FieldClass field_classes[kKinds];
  nb::object f = new_record(td.attr(info.field_class), field_classes[kind]);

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
  SessionIds ids;  // read while the request was numbered, if it was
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
      fill_order_insert(self, counters, rec, *fields, f, td, ids);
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
  nb::object table = attr_of(self, VTK("_ReqID"));
  if (PyObject_SetItem(table.ptr(), id.ptr(), rec.ptr()) < 0) throw nb::python_error();
  put_key(rec, VTK("FrontID"),
          ids.front.is_valid() ? ids.front : nb::getattr(self, VTK("_FrontID")));
  put_key(rec, VTK("SessionID"),
          ids.session.is_valid() ? ids.session : nb::getattr(self, VTK("_SessionID")));
  // Noted before it is queued: its answer may come before sendreq returns.
  if (kind == kQryOrder || kind == kQryTrade)
    login_book_query_built(self, kind == kQryOrder ? LoginBook::kOrders : LoginBook::kTrades, f,
                           nb::cast<long long>(id));
  if (kind == kQryInvestorPositionDetail || kind == kQryInvestorPositionCombineDetail) {
    nb::object filter = nb::getattr(
        f, kind == kQryInvestorPositionDetail ? "InstrumentID" : "CombInstrumentID", nb::none());
    if (filter.is_none() || !truthy(filter))
      whole_query_built(native(self),
                        kind == kQryInvestorPositionDetail ? WordBook::kDetails
                                                           : WordBook::kCombDetails,
                        nb::cast<long long>(id));
  }
  nb::object rf = rec_get(rec, VTK("reqfunc"));
  // Mostly still the text written above, whose kind is known without comparing it.
  bool query = rf.is(reqfunc) ? reqfunc.is(VTK("ReqQry")) : is_text(rf, "ReqQry");
  nb::object chan;
  if (query) {
    chan = nb::getattr(self, VTK("_sendReqQryqueue"));
  } else if (rf.is(reqfunc) || is_text(rf, "OrderInsert") || is_text(rf, "OrderAction")) {
    note_order_request(self, get_or_none(rec, VTK("order_id")), nb::cast<long long>(id));
    nb::object queued = nb::make_tuple(method, f, label, rec);
    // An order request its operation sends itself never needs the channel.
    if (take_request(rec, queued)) return nb::none();
    attr_of(self, VTK("_sendReqQryqueue_order")).attr(VTK("put"))(queued);
    return nb::none();
  }
  if (!chan.is_valid()) return nb::none();
  nb::object queued = nb::make_tuple(method, f, label, rec);
  if (take_request(rec, queued)) return nb::none();
  chan.attr(VTK("put"))(queued);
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
