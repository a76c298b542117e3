// Python side of the binding modules, shared by thosttraderapi and thostmduserapi. Each module
// compiles it for its own API (TD or MD) in its own nanobind domain, so both modules have their own
// field classes, like the two libraries of the platform.
#pragma once
#include <cstring>
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <climits>
#include <array>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "common/interp.h"
#include "common/member_writer.h"
#include "core/client.h"
#include "core/wire.h"

#if PY_VERSION_HEX < 0x030D0000
#define Py_IsFinalizing _Py_IsFinalizing
#endif

namespace ctp::py {

namespace nb = nanobind;
namespace interp = tarvesk::interp;

inline const char* kApiVersion = "v6.7.2_tarvesk_sim";

// ---- field classes ----

template <class T>
struct FieldType {
  static inline PyTypeObject* type = nullptr;
  static inline std::vector<PyObject*> names;  // interned member names, sorted
  static inline std::vector<const MemberDef<T>*> sorted;
  static inline std::vector<PyObject*> properties;  // each member's own property, by sorted index
  // Every member name mapped to the value of `shape_rec`: copying it gives a dict already sized
  // and hashed, so a record's dict is filled without a resize or a new key slot, and a member
  // equal to the one in `shape_rec` (trading day, zeros, anything the stream holds steady) needs
  // no new value at all. Until the first copy the values are None and `shape_rec` is unset.
  static inline PyObject* shape = nullptr;
  static inline T shape_rec{};
  static inline bool shape_set = false;
  static inline unsigned copies = 0;  // the shape takes the values of every kShapeRefresh-th copy
  // Text objects made for each member (by sorted index), a few per member chosen by the text:
  // the same text in a later record (instruments of an interleaved stream) reuses its object.
  static inline std::vector<std::array<PyObject*, 8>> texts;
  // The class's version tag once it was made: while the class still has it, nothing on it (its
  // construction included) was replaced, and make_member_record may make records directly.
  static inline unsigned int made_tag = 0;
};

constexpr unsigned kShapeRefresh = 1024;

template <class T>
PyObject* member_value(const T& rec, const MemberDef<T>& m) {
  switch (m.kind) {
    case Kind::Str:
    case Kind::Chr: {
      const std::string& s = rec.*(m.s);
      PyObject* o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "replace");
      return o;
    }
    case Kind::Int:
      return PyLong_FromLong(rec.*(m.i));
    case Kind::Dbl:
      return PyFloat_FromDouble(rec.*(m.d));
  }
  return nullptr;
}

// Equality of two short texts without a library call: record texts are a few bytes long.
inline bool same_text(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Which of a member's text slots a text goes to: its length and up to 16 of its bytes, mixed.
inline size_t text_slot(const std::string& s) {
  uint64_t a = 0, b = 0;
  size_t n = s.size(), m = n > 8 ? std::min<size_t>(8, n - 8) : 0;
  std::memcpy(&a, s.data(), n < 8 ? n : 8);
  if (m) std::memcpy(&b, s.data() + n - m, m);
  return size_t(((a ^ (b * 31) ^ n) * 0x9E3779B97F4A7C15ull) >> 61);
}

// A text member as a Python str, reusing the object made for the same member before when the
// text is the same.
template <class T>
PyObject* text_value(const std::string& s, size_t k) {
  PyObject*& last = FieldType<T>::texts[k][text_slot(s)];
  if (last && PyUnicode_IS_COMPACT_ASCII(last) && size_t(PyUnicode_GET_LENGTH(last)) == s.size() &&
      same_text(static_cast<const char*>(PyUnicode_DATA(last)), s.data(), s.size()))
    return Py_NewRef(last);
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "replace");
  if (o) Py_XSETREF(last, Py_NewRef(o));
  return o;
}

// Float objects made for record members, found again by their bit pattern: the prices of a
// steady stream repeat (limits, settlement, levels a tick apart), and handing out the same
// object spares an allocation now and a deallocation when the dict goes. Direct-mapped, so a
// look-up is one hash and one compare; a slot holds its float until another value replaces it.
// Used under the GIL only.
struct FloatCache {
  static constexpr int kBits = 10;
  struct Slot {  // bits and object side by side: one cache line per look-up
    uint64_t bits = 0;
    PyObject* obj = nullptr;
  };
  Slot slots[1 << kBits];

  PyObject* get(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    Slot& s = slots[size_t((b * 0x9E3779B97F4A7C15ull) >> (64 - kBits))];
    if (s.obj && s.bits == b) return Py_NewRef(s.obj);
    PyObject* f = PyFloat_FromDouble(v);
    if (!f) return nullptr;
    Py_XSETREF(s.obj, Py_NewRef(f));
    s.bits = b;
    return f;
  }
  static FloatCache& get_cache() {
    static FloatCache* c = new FloatCache();  // never destroyed: the floats live with the process
    return *c;
  }
};

template <class T>
bool same_member(const T& a, const T& b, const MemberDef<T>& m) {
  switch (m.kind) {
    case Kind::Str:
    case Kind::Chr: {
      const std::string &x = a.*(m.s), &y = b.*(m.s);
      return x.size() == y.size() && same_text(x.data(), y.data(), x.size());
    }
    case Kind::Int:
      return a.*(m.i) == b.*(m.i);
    case Kind::Dbl: {  // by bit pattern, so NaN and -0.0 count as what they are
      uint64_t x, y;
      std::memcpy(&x, &(a.*(m.d)), sizeof x);
      std::memcpy(&y, &(b.*(m.d)), sizeof y);
      return x == y;
    }
  }
  return false;
}

// Sets every member of `d` from `rec`, skipping those equal to `base` when `base` is given.
template <class T>
void fill_dict(PyObject* d, const T& rec, const T* base) {
  auto& names = FieldType<T>::names;
  auto& sorted = FieldType<T>::sorted;
  FloatCache& floats = FloatCache::get_cache();
  for (size_t k = 0; k < sorted.size(); ++k) {
    const MemberDef<T>& m = *sorted[k];
    if (base && same_member(rec, *base, m)) continue;
    PyObject* v = (m.kind == Kind::Str || m.kind == Kind::Chr) ? text_value<T>(rec.*(m.s), k)
                  : m.kind == Kind::Dbl                        ? floats.get(rec.*(m.d))
                                                               : member_value(rec, m);
    if (!v) throw nb::python_error();
    int rc = PyDict_SetItem(d, names[k], v);
    Py_DECREF(v);
    if (rc < 0) throw nb::python_error();
  }
}

template <class T>
nb::dict as_dict(const T& rec) {
  using FT = FieldType<T>;
  if (!FT::shape_set || ++FT::copies % kShapeRefresh == 0) {
    FT::shape_set = false;  // stays unset if the refresh fails half-way
    fill_dict<T>(FT::shape, rec, nullptr);
    FT::shape_rec = rec;
    FT::shape_set = true;
  }
  PyObject* d = PyDict_Copy(FT::shape);
  if (!d) throw nb::python_error();
  nb::dict out = nb::steal<nb::dict>(d);
  fill_dict<T>(d, rec, &FT::shape_rec);
  return out;
}

template <class T>
PyObject* asdict_method(PyObject* self, PyObject*) {
  if (!nb::inst_ready(self)) {
    PyErr_SetString(PyExc_TypeError, "_asdict() of a record that was never initialised");
    return nullptr;
  }
  try {
    return as_dict(*nb::inst_ptr<T>(self)).release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// The direct member writer of T's class (common/member_writer.h).
template <class T>
int member_slot(PyTypeObject* type, PyObject* name) {
  using FT = FieldType<T>;
  if (type != FT::type || !PyUnicode_Check(name)) return -1;
  for (size_t k = 0; k < FT::names.size(); ++k) {
    int same = FT::names[k] == name ? 1 : PyUnicode_Compare(FT::names[k], name) == 0;
    if (!same) continue;
    // a property replaced on the class is written through the replacement; with the fast paths
    // off every member is written through its property
    if (!interp::fast_paths()) return -1;
    return interp::class_attr(type, FT::names[k]) == FT::properties[k] ? int(k) : -1;
  }
  PyErr_Clear();
  return -1;
}

// The record's own storage for write_member_to, or null: not a ready record of T's class.
template <class T>
void* member_target(PyObject* rec) {
  if (Py_TYPE(rec) != FieldType<T>::type || !nb::inst_ready(rec)) return nullptr;
  return nb::inst_ptr<T>(rec);
}

template <class T>
int write_member_to(void* target, int slot, PyObject* value) {
  using FT = FieldType<T>;
  if (!target || slot < 0 || size_t(slot) >= FT::sorted.size()) return 0;
  T& o = *static_cast<T*>(target);
  const MemberDef<T>& m = *FT::sorted[size_t(slot)];
  // Only with the fast paths on: member_slot gives no slot with them off. Exact types only, as a
  // validation: anything else is left to the property, which converts it or reports it.
  switch (m.kind) {
    case Kind::Str:
    case Kind::Chr: {
      if (!PyUnicode_CheckExact(value)) return 0;
      Py_ssize_t n = 0;
      const char* s = nullptr;
      // A compact ASCII text's UTF-8 is read in place (inline: this module is built for size and
      // would call the accessors).
      if (!(s = interp::ascii_text(value, &n)) && !(s = PyUnicode_AsUTF8AndSize(value, &n))) {
        PyErr_Clear();
        return 0;
      }
      if (m.kind == Kind::Chr && n > 1) return 0;  // the property's own check reports it
      (o.*(m.s)).assign(s, size_t(n));
      return 1;
    }
    case Kind::Int: {
      if (!PyLong_CheckExact(value)) return 0;
      if (Py_ssize_t v; interp::small_int(value, &v)) {
        if (v < INT_MIN || v > INT_MAX) return 0;
        o.*(m.i) = int(v);
        return 1;
      }
      int overflow = 0;
      long v = PyLong_AsLongAndOverflow(value, &overflow);
      if (overflow || v < INT_MIN || v > INT_MAX) return 0;
      o.*(m.i) = int(v);
      return 1;
    }
    case Kind::Dbl:
      if (!PyFloat_CheckExact(value)) return 0;
      o.*(m.d) = PyFloat_AS_DOUBLE(value);
      return 1;
  }
  return 0;
}

template <class T>
int write_member(PyObject* rec, int slot, PyObject* value) {
  return write_member_to<T>(member_target<T>(rec), slot, value);
}

template <class T>
PyObject* make_member_record(PyTypeObject* type) {
  using FT = FieldType<T>;
  if (type != FT::type || FT::made_tag == 0 || interp::class_version(type) != FT::made_tag)
    return nullptr;
  try {
    nb::object o = nb::inst_alloc(nb::handle(reinterpret_cast<PyObject*>(type)));
    new (nb::inst_ptr<T>(o)) T();
    nb::inst_mark_ready(o);
    return o.release().ptr();
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

template <class T>
void bind_field(nb::module_& m) {
  nb::class_<T> cls(m, Meta<T>::name);
  cls.def(nb::init<>());
  std::vector<const MemberDef<T>*> sorted;
  for (const auto& md : Meta<T>::members()) {
    sorted.push_back(&md);
    switch (md.kind) {
      case Kind::Str:
        cls.def_prop_rw(
            md.name, [s = md.s](const T& o) -> const std::string& { return o.*s; },
            [s = md.s](T& o, std::string v) { o.*s = std::move(v); });
        break;
      case Kind::Chr:
        cls.def_prop_rw(
            md.name, [s = md.s](const T& o) -> const std::string& { return o.*s; },
            [s = md.s, name = md.name](T& o, std::string v) {
              // a code is one character; longer text would be cut off by the platform
              if (v.size() > 1)
                throw nb::value_error(
                    (std::string(name) + " takes a one-character code, got '" + v + "'").c_str());
              o.*s = std::move(v);
            });
        break;
      case Kind::Int:
        cls.def_prop_rw(
            md.name, [i = md.i](const T& o) { return o.*i; },
            [i = md.i](T& o, int v) { o.*i = v; });
        break;
      case Kind::Dbl:
        cls.def_prop_rw(
            md.name, [d = md.d](const T& o) { return o.*d; },
            [d = md.d](T& o, double v) { o.*d = v; });
        break;
    }
  }
  std::sort(sorted.begin(), sorted.end(),
            [](auto* a, auto* b) { return std::strcmp(a->name, b->name) < 0; });
  nb::list names;
  for (auto* md : sorted) {
    PyObject* s = PyUnicode_InternFromString(md->name);
    FieldType<T>::names.push_back(s);  // kept for the life of the process
    names.append(nb::borrow(s));
  }
  FieldType<T>::sorted = sorted;
  for (PyObject* name : FieldType<T>::names)  // kept for the life of the process
    FieldType<T>::properties.push_back(
        Py_XNewRef(interp::class_attr((PyTypeObject*)cls.ptr(), name)));
  FieldType<T>::texts.assign(sorted.size(), {});
  nb::dict shape;
  for (PyObject* name : FieldType<T>::names) PyDict_SetItem(shape.ptr(), name, Py_None);
  FieldType<T>::shape = shape.release().ptr();  // kept for the life of the process
  cls.attr("_fields") = nb::tuple(names);
  // A plain method descriptor rather than a bound function: this is called for every tick, and
  // the descriptor's own type check is all the dispatch it needs.
  static PyMethodDef asdict_def = {"_asdict", (PyCFunction)&asdict_method<T>, METH_NOARGS,
                                   "A new dict of every member, in the order of `_fields`."};
  PyObject* asdict = PyDescr_NewMethod((PyTypeObject*)cls.ptr(), &asdict_def);
  if (!asdict) throw nb::python_error();
  cls.attr("_asdict") = nb::steal(asdict);
  cls.def("__repr__", [](const T& o) {
    // a record printed into a log must not carry a secret in clear
    nb::dict d = as_dict(o);
    for (const char* secret : {"Password", "OneTimePassword", "AuthCode"})
      if (d.contains(secret) && nb::len(nb::str(d[secret])) > 0) d[secret] = "******";
    return nb::str("{}({})").format(nb::str(Meta<T>::name), nb::repr(d));
  });
  static const MemberWriterApi writer = {&member_slot<T>, &write_member<T>, &make_member_record<T>,
                                         &member_target<T>, &write_member_to<T>};
  PyObject* capsule =
      PyCapsule_New(const_cast<MemberWriterApi*>(&writer), kMemberWriterCapsule, nullptr);
  if (!capsule) throw nb::python_error();
  cls.attr("_member_writer") = nb::steal(capsule);
  FieldType<T>::type = (PyTypeObject*)cls.ptr();
  // The class is complete: from now on any change to it gives it a new version (0: never made
  // directly, e.g. on 3.11 or with the fast paths off).
  FieldType<T>::made_tag = interp::settle_class_version(FieldType<T>::type);
}

// Makes a new Python record of T from the frame's record bytes, without an extra copy.
template <class T>
PyObject* make_record(const FrameView& f) {
  if (!f.rec) Py_RETURN_NONE;
  nb::object o = nb::inst_alloc(nb::handle((PyObject*)FieldType<T>::type));
  T* p = nb::inst_ptr<T>(o);
  new (p) T();
  nb::inst_mark_ready(o);
  decode_record(f, *p);
  return o.release().ptr();
}

inline PyObject* make_info(const FrameView& f) {
  if (!(f.flags & FLAG_INFO)) Py_RETURN_NONE;
  using T = CThostFtdcRspInfoField;
  nb::object o = nb::inst_alloc(nb::handle((PyObject*)FieldType<T>::type));
  T* p = nb::inst_ptr<T>(o);
  new (p) T();
  nb::inst_mark_ready(o);
  p->ErrorID = f.error_id;
  p->ErrorMsg.assign(f.error_msg);
  return o.release().ptr();
}

// ---- callbacks ----

struct Callback {
  PyObject* name = nullptr;  // interned
  Form form = Form::NONE;
  PyObject* (*make)(const FrameView&) = nullptr;
};

template <Api A>
struct Callbacks {
  static inline Callback table[MSG_COUNT];
  static inline PyObject* on_connected = nullptr;
  static inline PyObject* on_disconnected = nullptr;
};

template <class T>
PyObject* (*maker())(const FrameView&) {
  if constexpr (std::is_same_v<T, NoRecord>)
    return nullptr;
  else
    return &make_record<T>;
}

template <Api A>
void init_callbacks() {
#define MSG(api, dir, name, rec, form)                                                  \
  if (Api::api == A && Dir::dir == Dir::CB) {                                           \
    Callbacks<A>::table[api##_##name] = {PyUnicode_InternFromString(#name), Form::form, \
                                         maker<rec>()};                                 \
  }
#include "core/messages.def"
#undef MSG
  Callbacks<A>::on_connected = PyUnicode_InternFromString("OnFrontConnected");
  Callbacks<A>::on_disconnected = PyUnicode_InternFromString("OnFrontDisconnected");
}

// Calls spi.<name>(*args); an exception is reported and dropped so the network thread goes on.
inline void call_spi(PyObject* spi, PyObject* name, PyObject** args, size_t nargs) {
  PyObject* stack[5];
  stack[0] = spi;
  for (size_t k = 0; k < nargs; ++k) stack[k + 1] = args[k];
  PyObject* r =
      PyObject_VectorcallMethod(name, stack, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!r)
    PyErr_WriteUnraisable(name);
  else
    Py_DECREF(r);
}

// Python source of the callback base classes: every callback a no-op, with the platform's parameter
// names.
template <Api A>
std::string spi_source(const char* cls) {
  std::string src = std::string("class ") + cls + ":\n";
  src +=
      "    \"\"\"Callback base class: derive from it and override the callbacks you need.\"\"\"\n";
  src += "    def OnFrontConnected(self):\n        pass\n";
  src += "    def OnFrontDisconnected(self, nReason):\n        pass\n";
  src += "    def OnHeartBeatWarning(self, nTimeLapse):\n        pass\n";
  auto param = [](const char* rec) {
    std::string r(rec);
    if (r.rfind("CThostFtdc", 0) == 0) r = r.substr(10);
    if (r.size() > 5 && r.compare(r.size() - 5, 5, "Field") == 0) r.resize(r.size() - 5);
    return "p" + r;
  };
#define MSG(api, dir, name, rec, form)                                                \
  if (Api::api == A && Dir::dir == Dir::CB) {                                         \
    std::string p = param(#rec);                                                      \
    std::string args;                                                                 \
    switch (Form::form) {                                                             \
      case Form::RSP:                                                                 \
        args = p + ", pRspInfo, nRequestID, bIsLast";                                 \
        break;                                                                        \
      case Form::RTN:                                                                 \
        args = p;                                                                     \
        break;                                                                        \
      case Form::ERRRTN:                                                              \
        args = p + ", pRspInfo";                                                      \
        break;                                                                        \
      case Form::ERR:                                                                 \
        args = "pRspInfo, nRequestID, bIsLast";                                       \
        break;                                                                        \
      default:                                                                        \
        break;                                                                        \
    }                                                                                 \
    src += std::string("    def ") + #name + "(self, " + args + "):\n        pass\n"; \
  }
#include "core/messages.def"
#undef MSG
  return src;
}

// ---- API objects ----

// Every live API object, so that interpreter exit can stop their threads before Python goes away.
struct Registry {
  std::mutex mu;
  std::set<std::shared_ptr<Client>> clients;
  static Registry& get() {
    static Registry* r = new Registry();  // never destroyed: threads may still look at it at exit
    return *r;
  }
};

template <Api A>
class ApiObject : public Client::Events {
 public:
  ApiObject() : client_(std::make_shared<Client>(this)) {
    std::lock_guard<std::mutex> g(Registry::get().mu);
    Registry::get().clients.insert(client_);
  }
  ~ApiObject() override { shutdown(); }

  void RegisterFront(const std::string& addr) {
    std::string host;
    int port;
    if (!parse_address(addr, host, port))
      throw nb::value_error(
          ("front address must look like tcp://host:port, got '" + addr + "'").c_str());
    client_->add_front(addr);
  }
  void RegisterSpi(nb::object spi) { spi_ = std::move(spi); }
  void SubscribePrivateTopic(int mode) { client_->set_topics(mode, -1); }
  void SubscribePublicTopic(int mode) { client_->set_topics(-1, mode); }
  void Init() { client_->start(); }
  int Join() {
    nb::gil_scoped_release r;
    client_->join();
    return 0;
  }
  void Release() {
    shutdown();
    spi_ = nb::object();
  }
  std::string GetTradingDay() {
    std::lock_guard<std::mutex> g(day_mu_);
    if (!trading_day_.empty()) return trading_day_;
    return client_->hello().TradingDay;
  }
  void GetFrontInfo(CThostFtdcFrontInfoField& info) {
    auto h = client_->hello();
    info.FrontAddr = client_->front_addr();
    info.QryFreq = h.QryFreq;
    info.FTDPkgFreq = h.FTDPkgFreq;
  }

  template <class T>
  int request(uint16_t msg, const T& field, int request_id, bool query) {
    std::string frame;
    put_frame(frame, msg, request_id, true, nullptr, &field);
    nb::gil_scoped_release r;
    return client_->send(frame, request_id, query);
  }

  int subscribe(uint16_t msg, nb::handle ids, int count) {
    std::vector<std::string> names;
    Py_ssize_t n = 0;
    nb::sequence seq = nb::borrow<nb::sequence>(ids);
    n = Py_ssize_t(nb::len(seq));
    if (count < n) n = count < 0 ? 0 : count;
    for (Py_ssize_t k = 0; k < n; ++k) {
      nb::handle it = seq[k];
      if (nb::isinstance<nb::bytes>(it)) {
        nb::bytes b = nb::borrow<nb::bytes>(it);
        names.emplace_back(b.c_str(), b.size());
      } else if (nb::isinstance<nb::str>(it)) {
        names.emplace_back(nb::cast<std::string>(it));
      } else {
        throw nb::type_error("instrument ids must be bytes or str");
      }
    }
    std::string frames;
    CThostFtdcSpecificInstrumentField f;
    for (size_t k = 0; k < names.size(); ++k) {
      f.InstrumentID = names[k];
      put_frame(frames, msg, 0, k + 1 == names.size(), nullptr, &f);
    }
    nb::gil_scoped_release r;
    if (!client_->connected()) return -1;
    if (frames.empty()) return 0;
    return client_->send(frames, 0, false);
  }

  // ---- Client::Events, on the network thread ----
  void on_connected() override {
    if (Py_IsFinalizing()) return;
    nb::gil_scoped_acquire g;
    nb::object self = nb::find(this);
    if (!spi_.is_valid() || spi_.is_none()) return;
    nb::object keep = spi_;
    call_spi(keep.ptr(), Callbacks<A>::on_connected, nullptr, 0);
  }
  void on_disconnected(int reason) override {
    if (Py_IsFinalizing()) return;
    nb::gil_scoped_acquire g;
    nb::object self = nb::find(this);
    if (!spi_.is_valid() || spi_.is_none()) return;
    nb::object keep = spi_;
    PyObject* r = PyLong_FromLong(reason);
    call_spi(keep.ptr(), Callbacks<A>::on_disconnected, &r, 1);
    Py_DECREF(r);
  }
  void on_frames(const FrameView* frames, size_t n) override {
    if (Py_IsFinalizing()) return;
    nb::gil_scoped_acquire g;
    // Holding our own wrapper keeps this object alive while a callback drops the last other
    // reference.
    nb::object self = nb::find(this);
    for (size_t k = 0; k < n; ++k) {
      const FrameView& f = frames[k];
      if (f.msg == A_login_msg()) remember_day(f);
      const Callback& cb = Callbacks<A>::table[f.msg];
      if (!cb.name) continue;
      if (!spi_.is_valid() || spi_.is_none()) continue;
      nb::object keep = spi_;
      PyObject* args[4];
      size_t nargs = 0;
      switch (cb.form) {
        case Form::RSP:
          args[0] = cb.make(f);
          args[1] = make_info(f);
          args[2] = PyLong_FromLong(f.request_id);
          args[3] = PyBool_FromLong(f.flags & FLAG_LAST);
          nargs = 4;
          break;
        case Form::RTN:
          args[0] = cb.make(f);
          nargs = 1;
          break;
        case Form::ERRRTN:
          args[0] = cb.make(f);
          args[1] = make_info(f);
          nargs = 2;
          break;
        case Form::ERR:
          args[0] = make_info(f);
          args[1] = PyLong_FromLong(f.request_id);
          args[2] = PyBool_FromLong(f.flags & FLAG_LAST);
          nargs = 3;
          break;
        default:
          break;
      }
      bool ok = true;
      for (size_t a = 0; a < nargs; ++a) ok = ok && args[a];
      if (ok)
        call_spi(keep.ptr(), cb.name, args, nargs);
      else
        PyErr_WriteUnraisable(cb.name);
      for (size_t a = 0; a < nargs; ++a) Py_XDECREF(args[a]);
    }
  }

 private:
  static constexpr uint16_t A_login_msg() {
    return A == Api::TD ? TD_OnRspUserLogin : MD_OnRspUserLogin;
  }

  void remember_day(const FrameView& f) {
    if (!f.rec) return;
    CThostFtdcRspUserLoginField rsp;
    if (!decode_record(f, rsp) || rsp.TradingDay.empty()) return;
    std::lock_guard<std::mutex> g(day_mu_);
    trading_day_ = rsp.TradingDay;
  }

  void shutdown() {
    {
      nb::gil_scoped_release r;
      client_->stop();
    }
    std::lock_guard<std::mutex> g(Registry::get().mu);
    Registry::get().clients.erase(client_);
  }

  std::shared_ptr<Client> client_;
  nb::object spi_;
  std::mutex day_mu_;
  std::string trading_day_;
};

// Stops every API thread; registered with atexit so no thread calls into a finalising interpreter.
inline void stop_all() {
  std::vector<std::shared_ptr<Client>> all;
  {
    std::lock_guard<std::mutex> g(Registry::get().mu);
    all.assign(Registry::get().clients.begin(), Registry::get().clients.end());
  }
  nb::gil_scoped_release r;
  for (auto& c : all) c->stop();
}

template <Api A, class Cls>
void bind_requests(Cls& cls) {
#define MSG(api, dir, name, rec, form)                                       \
  if constexpr (Api::api == A && Dir::dir == Dir::REQ &&                     \
                !std::is_same_v<rec, CThostFtdcSpecificInstrumentField>) {   \
    constexpr bool query = std::string_view(#name).substr(0, 6) == "ReqQry"; \
    cls.def(                                                                 \
        #name,                                                               \
        [](ApiObject<A>& self, const rec& field, int nRequestID) {           \
          return self.request(api##_##name, field, nRequestID, query);       \
        },                                                                   \
        nb::arg("field"), nb::arg("nRequestID"));                            \
  }
#include "core/messages.def"
#undef MSG
}

// Everything of a binding module but its API class's factory and own methods: the field classes,
// the constants, the callback base class and the API class with the operations both APIs share.
template <Api A>
nb::class_<ApiObject<A>> bind_module(nb::module_& m, const char* doc, const char* api_cls,
                                     const char* spi_cls) {
  m.doc() = doc;
  // API objects still reconnecting when the interpreter ends are let go by design; no exit report.
  nb::set_leak_warnings(false);
  // Read before any record class is made: their direct paths are decided as they are bound.
  interp::read_fast_path_switch();
  // Whether this module's fast paths are on, for tests and bug reports.
  m.attr("_fast_paths") = interp::fast_paths();
  for_each_field([&]<class T>() { bind_field<T>(m); });

#define CODE(n, v) m.attr(#n) = std::string(1, v);
#define NUM(n, v) m.attr(#n) = v;
#include "constants.def"
#undef CODE
#undef NUM

  init_callbacks<A>();
  nb::dict globals;
  globals["__name__"] = m.attr("__name__");
  globals["__builtins__"] = nb::module_::import_("builtins");
  std::string src = spi_source<A>(spi_cls);
  PyObject* r = PyRun_String(src.c_str(), Py_file_input, globals.ptr(), globals.ptr());
  if (!r) throw nb::python_error();
  Py_DECREF(r);
  m.attr(spi_cls) = globals[spi_cls];

  nb::module_::import_("atexit").attr("register")(nb::cpp_function([] { stop_all(); }));

  nb::class_<ApiObject<A>> cls(m, api_cls);
  cls.def_static("GetApiVersion", [] { return std::string(kApiVersion); })
      .def("RegisterFront", &ApiObject<A>::RegisterFront, nb::arg("pszFrontAddress"))
      .def("RegisterSpi", &ApiObject<A>::RegisterSpi, nb::arg("pSpi").none())
      .def("Init", &ApiObject<A>::Init)
      .def("Join", &ApiObject<A>::Join)
      .def("Release", &ApiObject<A>::Release)
      .def("GetTradingDay", &ApiObject<A>::GetTradingDay)
      .def("GetFrontInfo", &ApiObject<A>::GetFrontInfo, nb::arg("pFrontInfo"));
  bind_requests<A>(cls);
  return cls;
}

}  // namespace ctp::py
