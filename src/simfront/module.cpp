// tarvesk.simfront._front: the C++ fronts, driven by the Python control object in tarvesk.simfront.
#include <nanobind/nanobind.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <unordered_map>
#include <vector>

#include "server.h"

namespace nb = nanobind;
using namespace simfront;

namespace {

// Converts between Python dicts and the C++ records, and exposes the server to Python as a class.
// Both directions walk the member table in Meta<T>: fill() looks a dict's keys up in it, to_dict()
// lists it. A scenario dict passes through load_state() into the State a Server is built from;
// ticks take the same fill() on their way in, and books and logged requests leave through
// to_dict(). Dicts are touched with the GIL held, so the bindings convert first, release it for
// the server's work, and have it back before they build a result.
template <class T>
const MemberDef<T>* member(const std::string& name) {
  // Built on the first lookup for each T and kept. It holds pointers to the elements members()
  // yields, so those have to stay in place for the life of the program.
  static const std::unordered_map<std::string, const MemberDef<T>*> by_name = [] {
    std::unordered_map<std::string, const MemberDef<T>*> m;
    for (const auto& md : Meta<T>::members()) m[md.name] = &md;
    return m;
  }();
  auto it = by_name.find(name);
  // Null stands for an unknown name; fill() turns it into a Python ValueError that names the
  // record.
  return it == by_name.end() ? nullptr : it->second;
}

// Copies the members `named` of `from` into `to`.
template <class T>
void copy_members(T& to, const T& from, const std::vector<const MemberDef<T>*>& named) {
  // The kind picks which of the three member pointers is used; Str and Chr share the string one. A
  // null entry in `named` would be dereferenced here, so the list must come from names already
  // checked.
  for (const MemberDef<T>* m : named) switch (m->kind) {
      case Kind::Str:
      case Kind::Chr:
        to.*(m->s) = from.*(m->s);
        break;
      case Kind::Int:
        to.*(m->i) = from.*(m->i);
        break;
      case Kind::Dbl:
        to.*(m->d) = from.*(m->d);
        break;
    }
}

// Sets the members named in d; an unknown name or a value of the wrong type is an error.
template <class T>
void fill(T& rec, nb::handle d) {
  // An error part way through leaves the members before it already set. The callers here fill a
  // local record, which is dropped when the exception passes.
  if (!nb::isinstance<nb::dict>(d))
    throw nb::type_error((std::string(Meta<T>::name) + " record must be a dict").c_str());
  for (auto [k, v] : nb::borrow<nb::dict>(d)) {
    // A key that is not a str fails in this cast.
    std::string key = nb::cast<std::string>(k);
    const MemberDef<T>* m = member<T>(key);
    // A lambda, so that the text is put together only when an error needs it.
    auto where = [&] { return std::string(Meta<T>::name) + "." + key; };
    if (!m)
      throw nb::value_error((std::string(Meta<T>::name) + " has no member '" + key + "'").c_str());
    switch (m->kind) {
      case Kind::Str:
      case Kind::Chr: {
        if (!nb::isinstance<nb::str>(v)) throw nb::type_error((where() + " must be a str").c_str());
        std::string s = nb::cast<std::string>(v);
        // size() counts UTF-8 bytes: "0" has one and passes, while a single Chinese character has
        // three and is refused. An empty string passes and means no code.
        if (m->kind == Kind::Chr && s.size() > 1)
          throw nb::value_error((where() + " takes a one-character code").c_str());
        rec.*(m->s) = std::move(s);
        break;
      }
      case Kind::Int:
        // Python's True and False pass as 1 and 0; a float such as 1.0 does not. A number too
        // large for a C++ int fails in the cast below.
        if (!nb::isinstance<nb::int_>(v) && !nb::isinstance<nb::bool_>(v))
          throw nb::type_error((where() + " must be an int").c_str());
        rec.*(m->i) = nb::cast<int>(v);
        break;
      case Kind::Dbl:
        // An int is accepted for a floating-point member, so a price may be written 3500 as well
        // as 3500.0.
        if (!nb::isinstance<nb::float_>(v) && !nb::isinstance<nb::int_>(v))
          throw nb::type_error((where() + " must be a number").c_str());
        rec.*(m->d) = nb::cast<double>(v);
        break;
    }
  }
}

// The reverse of fill(): members left at their defaults are listed too, so the keys are the same
// for every record of a type. One-character codes come out as a str.
template <class T>
nb::dict to_dict(const T& rec) {
  nb::dict d;
  for (const auto& m : Meta<T>::members()) {
    switch (m.kind) {
      case Kind::Str:
      case Kind::Chr:
        d[m.name] = rec.*(m.s);
        break;
      case Kind::Int:
        d[m.name] = rec.*(m.i);
        break;
      case Kind::Dbl:
        d[m.name] = rec.*(m.d);
        break;
    }
  }
  return d;
}

// A key the scenario lacks gives an empty vector. Members a dict leaves out keep the record's
// defaults, and one bad record raises and abandons the whole load.
template <class T>
std::vector<T> records(nb::dict sc, const char* key) {
  std::vector<T> out;
  if (!sc.contains(key)) return out;
  for (nb::handle h : nb::borrow<nb::list>(sc[key])) {
    T rec;
    fill(rec, h);
    out.push_back(std::move(rec));
  }
  return out;
}

// Needs the GIL, since it creates Python objects; the vector passed in should be a copy that no
// server thread is changing.
template <class T>
nb::list dict_list(const std::vector<T>& v) {
  nb::list l;
  for (const auto& r : v) l.append(to_dict(r));
  return l;
}

// Keys the scenario leaves out keep the defaults State starts with, so a test names just what it
// cares about.
State load_state(nb::dict sc) {
  State s;
  auto str = [&](const char* k, std::string& dst) {
    if (sc.contains(k)) dst = nb::cast<std::string>(sc[k]);
  };
  auto num = [&](const char* k, int& dst) {
    if (sc.contains(k)) dst = nb::cast<int>(sc[k]);
  };
  str("trading_day", s.trading_day);
  str("settlement_text", s.settlement_text);
  num("front_id", s.front_id);
  num("session_start", s.next_session);
  num("qry_freq", s.qry_freq);
  num("ftd_pkg_freq", s.ftd_pkg_freq);
  num("max_pending", s.max_pending);
  if (sc.contains("investors")) {
    for (nb::handle h : nb::borrow<nb::list>(sc["investors"])) {
      nb::dict d = nb::borrow<nb::dict>(h);
      Investor inv;
      // A missing text key becomes an empty string instead of an error.
      auto get = [&](const char* k) {
        return d.contains(k) ? nb::cast<std::string>(d[k]) : std::string();
      };
      inv.broker_id = get("broker_id");
      inv.user_id = get("user_id");
      inv.password = get("password");
      inv.app_id = get("app_id");
      inv.auth_code = get("auth_code");
      // The highest order reference used so far. order_insert() gives an order without a reference
      // the next number after it.
      if (d.contains("max_order_ref")) inv.max_order_ref = nb::cast<int>(d["max_order_ref"]);
      if (d.contains("account")) fill(inv.account, d["account"]);
      if (d.contains("trading_params")) fill(inv.params, d["trading_params"]);
      s.investors.push_back(std::move(inv));
    }
  }
  s.instruments = records<CThostFtdcInstrumentField>(sc, "instruments");
  s.margin_rates = records<CThostFtdcInstrumentMarginRateField>(sc, "margin_rates");
  s.commission_rates = records<CThostFtdcInstrumentCommissionRateField>(sc, "commission_rates");
  s.option_trade_costs = records<CThostFtdcOptionInstrTradeCostField>(sc, "option_trade_costs");
  s.option_comm_rates = records<CThostFtdcOptionInstrCommRateField>(sc, "option_comm_rates");
  s.positions = records<CThostFtdcInvestorPositionField>(sc, "positions");
  s.position_details = records<CThostFtdcInvestorPositionDetailField>(sc, "position_details");
  s.combine_details = records<CThostFtdcInvestorPositionCombineDetailField>(sc, "combine_details");
  s.orders = records<CThostFtdcOrderField>(sc, "orders");
  s.trades = records<CThostFtdcTradeField>(sc, "trades");
  s.comb_legs = records<CThostFtdcCombLegField>(sc, "comb_legs");
  // The assignment replaces the whole quote, unlike push_tick, which changes just the members a
  // tick names.
  for (auto& q : records<CThostFtdcDepthMarketDataField>(sc, "depth"))
    s.quote_or_new(q.InstrumentID) = q;
  return s;
}

// Members that carry secrets never leave the front, not even towards the test that drives it.
const char* kSecret[] = {"Password", "OneTimePassword", "AuthCode"};

// Turns a logged request into a dict. The log holds the record as encoded bytes, so the message
// number has to choose the type to decode them with.
nb::dict request_dict(const RequestLog& r) {
  nb::dict d;
  const MsgInfo& mi = msg_info(r.msg);
  d["front"] = r.md ? "md" : "td";
  d["name"] = mi.name;
  d["nRequestID"] = r.request_id;
  d["SessionID"] = r.session_id;
  d["UserID"] = r.user_id;
  // The view only points into r.record, so the log entry must outlive the decoding.
  FrameView f;
  f.msg = r.msg;
  f.rec = r.record.data();
  f.end = r.record.data() + r.record.size();
  nb::object rec = nb::none();
  // Empty or undecodable bytes leave `rec` at None, so the request is still listed, with its name
  // and ids.
  auto decode_as = [&]<class T>() {
    T v;
    if (!r.record.empty() && decode_record(f, v)) rec = to_dict(v);
  };
  // messages.def expands to one case per message. A message declared with NoRecord has nothing to
  // decode and keeps None, as does a number outside the list.
  switch (r.msg) {
#define MSG(api, dir, name, type, form)                                                   \
  case api##_##name:                                                                      \
    if constexpr (!std::is_same_v<type, NoRecord>) decode_as.template operator()<type>(); \
    break;
#include "core/messages.def"
#undef MSG
    default:
      break;
  }
  if (!rec.is_none()) {
    nb::dict rd = nb::borrow<nb::dict>(rec);
    // An empty secret stays empty, so a test can still tell a missing password from one that was
    // sent. The mask has a fixed length and does not show how long the value was. The change is
    // made in the dict; the log entry keeps its bytes.
    for (const char* k : kSecret)
      if (rd.contains(k) && !nb::cast<std::string>(rd[k]).empty()) rd[k] = "******";
  }
  d["record"] = rec;
  return d;
}

}  // namespace

NB_MODULE(_front, m) {
  m.doc() = "Simulated CTP trading and market-data fronts (C++); use tarvesk.simfront.SimFront.";
  m.def("depth_kinds", [] {
    // member name -> "str" / "int" / "float", so recorded tick files can be typed in Python
    nb::dict d;
    for (const auto& md : Meta<CThostFtdcDepthMarketDataField>::members())
      d[md.name] = md.kind == Kind::Int ? "int" : md.kind == Kind::Dbl ? "float" : "str";
    return d;
  });
  // The Server is constructed in the storage nanobind has set aside for it. If load_state raises
  // on a bad scenario, no Server comes into being.
  nb::class_<Server>(m, "Front")
      .def("__init__",
           [](Server* self, nb::dict scenario) { new (self) Server(load_state(scenario)); })
      .def(
          "start",
          [](Server& s, const std::string& host, int td, int md) {
            // The arguments are C++ values by now. The guard ends before the result is converted,
            // so the GIL is held again for that.
            nb::gil_scoped_release r;
            return s.start(host, td, md);
          },
          nb::arg("host"), nb::arg("td_port"), nb::arg("md_port"))
      .def("stop", &Server::stop, nb::call_guard<nb::gil_scoped_release>())
      .def(
          "push_tick",
          [](Server& s, nb::dict fields) {
            // The id says which quote to patch, so it is the one member a tick cannot leave out.
            if (!fields.contains("InstrumentID"))
              throw nb::value_error("a tick needs InstrumentID");
            std::string id = nb::cast<std::string>(fields["InstrumentID"]);
            CThostFtdcDepthMarketDataField patch;
            fill(patch, fields);  // checks the names and types before the lock is taken
            // Remembers which members the dict named. A tick with InstrumentID, LastPrice and
            // Volume changes those three and leaves the quote's other members as they were;
            // copying all of `patch` would reset them to defaults. No entry is null, because
            // fill() has already refused unknown names.
            std::vector<const MemberDef<CThostFtdcDepthMarketDataField>*> named;
            for (auto [k, v] : fields)
              named.push_back(member<CThostFtdcDepthMarketDataField>(nb::cast<std::string>(k)));
            // The tick's matching (a tick can fill thousands of resting orders) runs without
            // the GIL, as a broker in a process of its own would: the session's threads book the
            // returns meanwhile.
            nb::gil_scoped_release r;
            // The callback borrows `patch` and `named` from this frame, so it must not be kept and
            // run after the call returns.
            s.push_tick([&](CThostFtdcDepthMarketDataField& q) { copy_members(q, patch, named); },
                        id);
          },
          nb::arg("fields"))
      .def("drop", &Server::drop_all, nb::arg("reason"), nb::arg("td") = true, nb::arg("md") = true,
           nb::call_guard<nb::gil_scoped_release>())
      .def("refuse_connections", &Server::refuse_connections, nb::arg("on"))
      .def("delay_connections", &Server::delay_connections, nb::arg("seconds"))
      .def("fail_next", &Server::fail_next, nb::arg("request"), nb::arg("error_id"),
           nb::arg("error_msg"), nb::arg("unfiltered") = false)
      .def("delay_next", &Server::delay_next, nb::arg("request"), nb::arg("seconds"))
      .def("clear_faults", &Server::clear_faults, nb::arg("request"))
      .def("set_flow_limits", &Server::set_flow_limits, nb::arg("qry_freq"),
           nb::arg("ftd_pkg_freq"), nb::arg("max_pending"))
      .def("trade_before_order", &Server::trade_before_order)
      .def("duplicate_next_return", &Server::duplicate_next_return)
      .def("hold_next_return", &Server::hold_next_return)
      .def("drop_after_partial_fill", &Server::drop_after_partial_fill, nb::arg("reason"))
      .def("drop_before_next", &Server::drop_before_next, nb::arg("request"), nb::arg("reason"))
      .def("requests",
           [](Server& s) {
             std::vector<RequestLog> logs;
             {
               // The log is copied without the GIL; the block ends before the list is made,
               // because building dicts needs it back.
               nb::gil_scoped_release r;
               logs = s.requests();
             }
             nb::list out;
             for (const auto& r : logs) out.append(request_dict(r));
             return out;
           })
      .def("clear_requests", &Server::clear_requests)
      .def("connections", &Server::connection_count, nb::arg("md"),
           nb::call_guard<nb::gil_scoped_release>())
      .def("subscribers", &Server::subscriber_count, nb::arg("instrument_id"),
           nb::call_guard<nb::gil_scoped_release>())
      .def(
          "replay",
          [](Server& s, nb::list ticks, double speed, bool loop) {
            // The ticks are converted before the feed starts, so one bad tick raises and no replay
            // begins. Each record starts from the defaults and takes nothing from the tick before
            // it.
            std::vector<CThostFtdcDepthMarketDataField> v;
            for (nb::handle h : ticks) {
              CThostFtdcDepthMarketDataField q;
              fill(q, h);
              v.push_back(std::move(q));
            }
            nb::gil_scoped_release r;
            s.start_replay(std::move(v), speed, loop);
          },
          nb::arg("ticks"), nb::arg("speed"), nb::arg("loop"))
      .def("random_walk", &Server::start_random_walk, nb::arg("instrument_ids"), nb::arg("count"),
           nb::arg("interval"), nb::arg("seed"), nb::call_guard<nb::gil_scoped_release>())
      .def("wait_feed", &Server::wait_feed, nb::arg("timeout"),
           nb::call_guard<nb::gil_scoped_release>())
      .def("stop_feed", &Server::stop_feed, nb::call_guard<nb::gil_scoped_release>())
      .def("ticks_sent", &Server::ticks_sent)
      .def(
          "book",
          [](Server& s, const std::string& kind) -> nb::object {
            // copies are taken under the lock, dicts are made after it
            {
              // The block gives the GIL back before the dicts below are made.
              nb::gil_scoped_release r;
              s.refresh_all();
            }
            if (kind == "market")
              return dict_list(s.with_state([](State& st) { return st.market; }));
            if (kind == "instruments")
              return dict_list(s.with_state([](State& st) { return st.instruments; }));
            if (kind == "positions")
              return dict_list(s.with_state([](State& st) { return st.positions; }));
            if (kind == "position_details")
              return dict_list(s.with_state([](State& st) { return st.position_details; }));
            if (kind == "combine_details")
              return dict_list(s.with_state([](State& st) { return st.combine_details; }));
            if (kind == "orders")
              return dict_list(s.with_state([](State& st) { return st.orders; }));
            if (kind == "trades")
              return dict_list(s.with_state([](State& st) { return st.trades; }));
            if (kind == "accounts") {
              // Accounts sit inside the investors. Copying just that part keeps passwords and
              // codes out of the result, and the list follows the scenario's investor order.
              auto accts = s.with_state([](State& st) {
                std::vector<CThostFtdcTradingAccountField> v;
                for (auto& i : st.investors) v.push_back(i.account);
                return v;
              });
              return dict_list(accts);
            }
            throw nb::value_error(("unknown book '" + kind + "'").c_str());
          },
          nb::arg("kind"));
}
