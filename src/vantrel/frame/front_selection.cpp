// select_fastest_front and its probe _measure_latency: order front addresses by TCP connect time.
#include <nanobind/stl/string.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frame/parts.h"
#include "py/names.h"

namespace vantrel::frame {
namespace {

using Clock = std::chrono::steady_clock;
// Doubles as the mark for an unreachable front: select_fastest_front drops the entries that hold
// it.
constexpr double kInf = std::numeric_limits<double>::infinity();

// One connect attempt to one resolved address, bounded by `timeout_ms`.
bool connect_one(const addrinfo* ai, int timeout_ms) {
  // Non-blocking, so that connect returns at once and poll below sets the limit on the wait
  // instead of the system's own connect time-out.
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    // A failed connect also ends the poll, so readiness alone proves nothing: SO_ERROR tells
    // whether the connect succeeded. A result of 0 means the time ran out and leaves `ok` false.
    if (r == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Connect time in milliseconds (name resolution, connect and close), or infinity on any failure.
// Each resolved address gets the full time-out, as the host's create_connection gives it.
double connect_time_ms(const std::string& host, long long port, double timeout_sec) {
  // Written as a negated comparison so that a NaN time-out is refused along with a negative one.
  if (!(timeout_sec >= 0) || port < 0 || port > 65535) return kInf;
  auto t0 = Clock::now();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) return kInf;
  double t_ms = timeout_sec * 1000.0;
  // Rounded up so that a tiny time-out still waits: 0.0004 s is 0.4 ms and becomes 1, not 0. The
  // cap comes before the cast because converting a double too large for int is undefined.
  int timeout_ms = t_ms > 2147483647.0 ? 2147483647 : static_cast<int>(std::ceil(t_ms));
  bool ok = false;
  // Addresses are tried one after another until one connects, so the time returned includes the
  // failed attempts before it.
  for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) ok = connect_one(ai, timeout_ms);
  ::freeaddrinfo(res);
  if (!ok) return kInf;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct ParsedAddr {
  std::string host;
  long long port = 0;
};

std::string trim(std::string_view s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

[[noreturn]] void bad_address(const std::string& addr, const char* why) {
  throw nb::value_error(("前置地址无法解析: '" + addr + "' (" + why + ")").c_str());
}

// substr stops at the end of `s`, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// "tcp://host:port", "host:port", "ssl://host:port", "tcp6://[addr]:port" (also "[addr]:port");
// white space around host and port is ignored.
ParsedAddr parse_addr(const std::string& addr) {
  std::string_view rest = addr;
  bool v6 = false;
  if (starts_with(rest, "tcp://")) {
    rest.remove_prefix(6);
  } else if (starts_with(rest, "ssl://")) {
    rest.remove_prefix(6);  // probed with a plain TCP connect
  } else if (starts_with(rest, "tcp6://")) {
    rest.remove_prefix(7);
    v6 = true;
  }
  std::string r = trim(rest);
  ParsedAddr out;
  std::string port_part;
  if (!r.empty() && r.front() == '[') {
    size_t close = r.find(']');
    if (close == std::string::npos) bad_address(addr, "missing ']'");
    // For "[::1]:80" the bracket closes at index 4, which gives the host "::1" and leaves ":80"
    // for the port.
    out.host = trim(std::string_view(r).substr(1, close - 1));
    std::string after = trim(std::string_view(r).substr(close + 1));
    if (after.empty() || after.front() != ':') bad_address(addr, "expected ':port' after ']'");
    port_part = after.substr(1);
  } else {
    // An unbracketed IPv6 host carries its port after the last colon.
    size_t colon = v6 ? r.rfind(':') : r.find(':');
    // With the tcp6 prefix "::1:80" splits at the last colon into "::1" and "80". Without it the
    // first colon is taken, the host comes out empty and the address is refused below.
    if (colon == std::string::npos) bad_address(addr, "expected host:port");
    out.host = trim(std::string_view(r).substr(0, colon));
    port_part = r.substr(colon + 1);
  }
  if (out.host.empty()) bad_address(addr, "empty host");
  std::string p = trim(port_part);
  size_t i = (!p.empty() && (p[0] == '+' || p[0] == '-')) ? 1 : 0;
  // At most 12 digits are let through, so stoll cannot overflow. The port's range is not checked
  // here: 70000 parses, and connect_time_ms then reports infinity for it.
  if (i == p.size() || p.size() - i > 12) bad_address(addr, "port is not a decimal integer");
  for (size_t j = i; j < p.size(); ++j)
    if (p[j] < '0' || p[j] > '9') bad_address(addr, "port is not a decimal integer");
  out.port = std::stoll(p);
  return out;
}

// One running probe; shared with its thread so an abandoned probe can finish on its own.
struct ProbeSlot {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  double ms = kInf;
};

// The thread owns copies of its arguments and a share of the slot, and touches no Python object,
// so it needs no GIL and may outlive the caller that stopped waiting for it.
std::shared_ptr<ProbeSlot> start_probe(std::string host, long long port, double timeout) {
  auto slot = std::make_shared<ProbeSlot>();
  std::thread([slot, host = std::move(host), port, timeout] {
    double ms = connect_time_ms(host, port, timeout);
    std::lock_guard<std::mutex> lock(slot->m);
    slot->ms = ms;
    slot->done = true;
    slot->cv.notify_all();
  }).detach();
  return slot;
}

// Returns the probe's time, or infinity if it has not finished by the deadline. The predicate is
// tested before sleeping, so a probe that finished earlier returns at once.
double wait_probe(ProbeSlot& slot, double join_timeout_sec) {
  // Keep the deadline representable (a NaN or huge time-out must not overflow the clock).
  if (!(join_timeout_sec > 0)) join_timeout_sec = 0;
  if (join_timeout_sec > 1e7) join_timeout_sec = 1e7;
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(join_timeout_sec));
  std::unique_lock<std::mutex> lock(slot.m);
  slot.cv.wait_until(lock, deadline, [&] { return slot.done; });
  return slot.done ? slot.ms : kInf;
}

// Arguments that do not convert are not raised: `q` still gets infinity, so a reader waiting on it
// is not left without an answer.
void measure_latency(nb::handle host, nb::handle port, nb::handle timeout_sec, nb::handle q) {
  double ms = kInf;
  std::string h;
  long long p = 0;
  double t = 0;
  bool args_ok = nb::try_cast(host, h) && nb::try_cast(port, p) && nb::try_cast(timeout_sec, t);
  if (!args_ok) PyErr_Clear();
  if (args_ok) {
    // Name resolution and connect may block for long, so other Python threads run meanwhile; only
    // the C++ copies are used until the GIL is back for the put.
    nb::gil_scoped_release release;
    ms = connect_time_ms(h, p, t);
  }
  q.attr(VTK("put"))(ms);
}

// Works through the addresses in slices of `max_workers`, starting all probes of a slice before
// waiting for any. A negative `max_workers` probes nothing and so ends in the RuntimeError below.
nb::list select_fastest_front(nb::handle front_addresses, double timeout, long long max_workers) {
  Py_ssize_t n = PyObject_Length(front_addresses.ptr());
  if (n < 0) throw nb::python_error();
  if (max_workers == 0) throw nb::value_error("range() arg 3 must not be zero");

  struct Entry {
    nb::object addr;
    double ms;
  };
  std::vector<Entry> found;  // first appearance order
  std::unordered_map<std::string, size_t> where;

  // With 23 addresses and 10 workers the slices are 0 to 10, 10 to 20 and 20 to 23.
  for (Py_ssize_t start = 0; max_workers > 0 && start < n; start += max_workers) {
    Py_ssize_t stop = start + static_cast<Py_ssize_t>(std::min<long long>(max_workers, n - start));
    nb::object chunk = nb::steal(PySequence_GetSlice(front_addresses.ptr(), start, stop));
    if (!chunk.is_valid()) throw nb::python_error();

    std::vector<std::pair<nb::object, std::shared_ptr<ProbeSlot>>> probes;
    for (nb::handle item : chunk) {
      if (!nb::isinstance<nb::str>(item))
        throw nb::type_error(
            ("前置地址应为文本: " + nb::cast<std::string>(nb::repr(item))).c_str());
      std::string text = nb::cast<std::string>(item);
      // A malformed address raises out of the whole call, even after other probes have started;
      // those finish on their own threads.
      ParsedAddr pa = parse_addr(text);
      probes.emplace_back(nb::borrow(item), start_probe(std::move(pa.host), pa.port, timeout));
    }
    // The time-out does not bound name resolution, and each resolved address gets it in full, so
    // the wait has its own limit: 2.5 s for a time-out of 2. It counts from the start of each
    // wait, so later probes in a slice have had longer to finish.
    double join_timeout = timeout + 0.5;
    for (auto& [addr, slot] : probes) {
      double ms;
      {
        nb::gil_scoped_release release;
        ms = wait_probe(*slot, join_timeout);
      }
      // The exact text is the key. A repeated address keeps its first position but takes the
      // latest result, even when that is infinity.
      std::string key = nb::cast<std::string>(addr);
      auto it = where.find(key);
      if (it == where.end()) {
        where.emplace(std::move(key), found.size());
        found.push_back({addr, ms});
      } else {
        found[it->second].ms = ms;
      }
    }
  }

  std::vector<Entry> kept;
  for (auto& e : found)
    if (e.ms != kInf) kept.push_back(e);
  if (kept.empty()) {
    PyErr_SetString(PyExc_RuntimeError, "所有前置地址均无法连接，请检查网络或地址有效性。");
    throw nb::python_error();
  }
  // Stable, so fronts with equal times stay in the order in which they first appeared.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const Entry& a, const Entry& b) { return a.ms < b.ms; });
  nb::list out;
  for (auto& e : kept) out.append(nb::make_tuple(e.addr, e.ms));
  return out;
}

}  // namespace

void bind_front_selection(nb::module_& m) {
  // None is let through so that a None host, port or time-out ends as infinity on `q` rather than
  // as a TypeError at the call.
  m.def("_measure_latency", &measure_latency, nb::arg("host").none(), nb::arg("port").none(),
        nb::arg("timeout_sec").none(), nb::arg("q").none(),
        "Put the TCP connect time to (host, port) in milliseconds on `q`, or infinity when the "
        "connect fails or times out.");
  m.def("select_fastest_front", &select_fastest_front, nb::arg("front_addresses"),
        nb::arg("timeout") = 2.0, nb::arg("max_workers") = 10,
        "Probe the front addresses, at most `max_workers` at a time, and return the reachable ones "
        "as (address, milliseconds) pairs, fastest first.");
}

}  // namespace vantrel::frame
