/*
 * Runs a simulated trader front and a market-data front on two listening sockets and answers
 * framed requests from state held in memory. One poll thread accepts connections, cuts their input
 * into frames and passes each request through the queued faults to the trader or market-data
 * handler; the answer frames are then queued on the connection and sent. Control calls and a feed
 * thread reach the same connections and state under mu_, which the poll thread gives up around its
 * wait in poll. The feed's stop and running flags have a mutex of their own, so a feed can be told
 * to stop while mu_ is busy.
 */
#include "server.h"
#include "local_time.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace simfront {

namespace {

// The size is tested before a publish, not during it, so a queue can pass the limit by what that
// publish or batch adds. 16u << 20 is 16,777,216 bytes.
constexpr size_t kMaxOut = 16u << 20;  // a feed waits while a slow reader has this much unsent

// Success is sent as a record with error id 0; listing answers pass no info at all instead.
CThostFtdcRspInfoField ok_info() { return {0, "CTP:正确"}; }
CThostFtdcRspInfoField err(int id, const char* msg) { return {id, msg}; }

const CThostFtdcRspInfoField kNotLoggedIn = err(4, "CTP:用户未登录");
const CThostFtdcRspInfoField kBadLogin = err(3, "CTP:不合法的登录");
const CThostFtdcRspInfoField kAuthFailed = err(63, "CTP:客户端认证失败");
const CThostFtdcRspInfoField kNotAuthenticated = err(62, "CTP:客户端未认证");
const CThostFtdcRspInfoField kWrongFront = err(90, "CTP:请求不属于此前置");

// Opens a non-blocking IPv4 listener and stores the port really bound in bound, so port 0 lets the
// system pick one. Failures are thrown after the socket and the address list have been released.
int listen_on(const std::string& host, int port, int& bound) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST rules out name lookup, so a name such as "localhost" ends in the resolve error
  // below.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
    throw std::runtime_error("cannot resolve listen address " + host);
  // Non-blocking is needed because accept_on calls accept until it fails; a blocking listener
  // would hang the poll thread there.
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (fd < 0 || ::bind(fd, res->ai_addr, res->ai_addrlen) < 0 || ::listen(fd, 64) < 0) {
    // Saved at once, since freeaddrinfo and close may change errno before the message is built.
    int e = errno;
    ::freeaddrinfo(res);
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen on " + host + ":" + std::to_string(port) + ": " +
                             std::strerror(e));
  }
  ::freeaddrinfo(res);
  // Read back from the socket because with port 0 only the kernel knows the number.
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  bound = ntohs(sa.sin_port);
  return fd;
}

// Frames of one answer: each record, the last flagged; an empty answer is one frame without a
// record.
template <class T>
void answer(std::string& out, uint16_t msg, int32_t id, const std::vector<T>& recs,
            const CThostFtdcRspInfoField* info = nullptr) {
  if (recs.empty()) {
    // T has to be named here, as it cannot be deduced from a null record pointer.
    put_frame<T>(out, msg, id, true, info, nullptr);
    return;
  }
  // Three records give the flags false, false, true, so the receiver can tell where the answer
  // ends.
  for (size_t k = 0; k < recs.size(); ++k)
    put_frame(out, msg, id, k + 1 == recs.size(), info, &recs[k]);
}

// One frame with an explicit result. A null rec sends the result alone, and the caller must then
// name T, as the refused logins do.
template <class T>
void answer_one(std::string& out, uint16_t msg, int32_t id, const T* rec,
                const CThostFtdcRspInfoField& info, bool last = true) {
  put_frame(out, msg, id, last, &info, rec);
}

// An empty filter field lets everything through; otherwise the comparison is exact and
// case-sensitive.
bool match(const std::string& want, const std::string& have) {
  return want.empty() || want == have;
}

// an instrument that an instrument query (plain or classified) asks for
template <class Q>
bool listed(const Q& q, const CThostFtdcInstrumentField& r) {
  // Both query types have these four fields, and all four must match, so a query that leaves them
  // empty lists every instrument.
  return match(q.InstrumentID, r.InstrumentID) && match(q.ExchangeID, r.ExchangeID) &&
         match(q.ProductID, r.ProductID) && match(q.ExchangeInstID, r.ExchangeInstID);
}

// The answer callback of a request: ReqQryX -> OnRspQryX, ReqX -> OnRspX, (Un)SubscribeMarketData
// -> OnRsp(Un)SubMarketData.
int answer_msg(bool md, const std::string& req) {
  std::string want;
  if (req == "SubscribeMarketData")
    want = "OnRspSubMarketData";
  else if (req == "UnSubscribeMarketData")
    want = "OnRspUnSubMarketData";
  else if (req.rfind("Req", 0) == 0)
    want = "OnRsp" + req.substr(3);
  // The api test is needed because both fronts have callbacks of the same name, such as
  // OnRspUserLogin.
  for (unsigned k = 0; k < MSG_COUNT; ++k) {
    const auto& mi = msg_info(k);
    if (mi.dir == Dir::CB && mi.api == (md ? Api::MD : Api::TD) && want == mi.name) return int(k);
  }
  // Callers turn -1 into the generic OnRspError answer.
  return -1;
}

// The rate record for a query id: for an instrument its own record, else its product's; for any
// other id (a product) the record of exactly that id.
template <class R, class Ok = bool (*)(const R&)>
const R* pick_rate(
    const std::vector<R>& rates, const CThostFtdcInstrumentField* ins, const std::string& id,
    Ok ok = [](const R&) { return true; }) {
  // ok is tested together with the id, so an own record with the wrong hedge flag does not hide a
  // fitting record of the product. The result points into rates and is good only while that vector
  // is unchanged.
  const std::string& own = ins ? ins->InstrumentID : id;
  for (const auto& r : rates)
    if (ok(r) && r.InstrumentID == own) return &r;
  // A separate pass, not one test for either id, so that the instrument's own record wins even
  // when its product's record comes earlier in the list.
  if (ins)
    for (const auto& r : rates)
      if (ok(r) && r.InstrumentID == ins->ProductID) return &r;
  return nullptr;
}

// The error return of a trader request: ReqX -> OnErrRtnX.
int error_return_msg(const std::string& req) {
  // rfind with position 0 can match only at the start, which makes this a prefix test;
  // SubscribeMarketData, for one, ends here.
  if (req.rfind("Req", 0) != 0) return -1;
  std::string want = "OnErrRtn" + req.substr(3);
  for (unsigned k = 0; k < MSG_COUNT; ++k)
    if (msg_info(k).api == Api::TD && msg_info(k).dir == Dir::CB && want == msg_info(k).name)
      return int(k);
  return -1;
}

// A login both fronts accept alike: the connection gets a new session; returns the login answer.
CThostFtdcRspUserLoginField open_session(State& s, Conn& c, const std::string& broker,
                                         const std::string& user) {
  // Credentials are not looked at here, so the caller must have checked them first.
  c.logged_in = true;
  // One counter serves both fronts, so a trader and a market-data connection never share a number,
  // and a second login on the same connection takes a new one.
  c.session_id = s.next_session++;
  CThostFtdcRspUserLoginField r;
  r.TradingDay = s.trading_day;
  r.LoginTime = now_hms();
  r.BrokerID = broker;
  r.UserID = user;
  r.SystemName = "TarveskSim";
  r.FrontID = s.front_id;
  r.SessionID = c.session_id;
  return r;
}

template <class T>
T decoded(const FrameView& f) {
  T rec;
  if (f.rec) decode_record(f, rec);
  return rec;
}

// An order or trade query that sets a field beyond the broker and investor ids.
bool filtered_query(const char* name, const FrameView& f) {
  if (std::strcmp(name, "ReqQryOrder") == 0) {
    auto q = decoded<CThostFtdcQryOrderField>(f);
    // Joining the strings lets one empty test cover all the fields: a single set field makes the
    // result non-empty.
    return !(q.ExchangeID + q.OrderSysID + q.InsertTimeStart + q.InsertTimeEnd + q.InvestUnitID +
             q.InstrumentID)
                .empty();
  }
  if (std::strcmp(name, "ReqQryTrade") == 0) {
    auto q = decoded<CThostFtdcQryTradeField>(f);
    return !(q.ExchangeID + q.TradeID + q.TradeTimeStart + q.TradeTimeEnd + q.InvestUnitID +
             q.InstrumentID)
                .empty();
  }
  // Requests of any other name count as unfiltered, so a fault kept for unfiltered queries also
  // applies to them.
  return false;
}

}  // namespace

// The index is built on the member, as the parameter has already been moved from.
Server::Server(State state) : state_(std::move(state)) { state_.index_instruments(); }

// The threads use the members through this, so they must be joined before the members are
// destroyed.
Server::~Server() { stop(); }

// Returns the ports really bound, trader first, which is how a caller that passed 0 learns them.
std::pair<int, int> Server::start(const std::string& host, int td_port, int md_port) {
  int pipefd[2];
  // Both ends are non-blocking: run reads the pipe until it is empty, and wake may be called with
  // mu_ held and must not stall.
  if (::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) < 0) throw std::runtime_error("pipe failed");
  wake_rd_ = pipefd[0];
  wake_wr_ = pipefd[1];
  int td_bound = 0, md_bound = 0;
  td_listen_ = listen_on(host, td_port, td_bound);
  try {
    md_listen_ = listen_on(host, md_port, md_bound);
  } catch (...) {
    ::close(td_listen_);
    // Marks the listener as gone, so that stop does not close the same descriptor number a second
    // time.
    td_listen_ = -1;
    throw;
  }
  // Started last, because run uses the pipe and both listeners without testing them.
  thread_ = std::thread([this] { run(); });
  return {td_bound, md_bound};
}

// Ends the feed before the poll thread and the connections, since the feed publishes to conns_.
// That also happens on repeated calls, while the rest runs once.
void Server::stop() {
  feed_stop_and_join();
  if (stopping_.exchange(true)) return;
  // Ends a poll in progress, which could otherwise last up to its 200 ms timeout.
  wake();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> g(mu_);
  for (auto& c : conns_)
    if (c->fd >= 0) ::close(c->fd);
  conns_.clear();
  // Closed only after the join, as a closed descriptor number may be reused while poll still
  // watches it.
  for (int* fd : {&td_listen_, &md_listen_, &wake_rd_, &wake_wr_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// Has at most one byte outstanding: the flag stays set until run has drained the pipe, so a burst
// of calls costs one write. Before start there is no pipe and nothing happens.
void Server::wake() {
  if (wake_wr_ < 0 || wake_pending_.exchange(true)) return;
  char b = 1;
  // The result can be ignored, because a full pipe already makes the read end readable.
  [[maybe_unused]] ssize_t n = ::write(wake_wr_, &b, 1);
}

void Server::run() {
  std::vector<pollfd> fds;
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    auto now = Clock::now();
    // The longest wait in milliseconds; due times below can only shorten it.
    int timeout = 200;
    fds.clear();
    // Slots 0 to 2 are fixed and connection k sits in slot k + 3, which the loop after poll relies
    // on.
    fds.push_back({wake_rd_, POLLIN, 0});
    fds.push_back({td_listen_, POLLIN, 0});
    fds.push_back({md_listen_, POLLIN, 0});
    for (auto& c : conns_) {
      short ev = POLLIN;
      // Asked for only while bytes are waiting; a socket with room would otherwise end every poll
      // at once and keep the thread spinning.
      if (!c->out.empty()) ev |= POLLOUT;
      fds.push_back({c->fd, ev, 0});
      auto due = [&](Clock::time_point t) {
        // The cast cuts 3.7 ms to 3, so one is added to avoid waking too early. A time 5 ms past
        // gives -4, which becomes a timeout of 0.
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
        if (ms < timeout) timeout = ms < 0 ? 0 : int(ms);
      };
      if (!c->hello_sent) due(c->hello_due);
      // Looking at the front is enough, as handle and emit never queue an earlier time behind a
      // later one.
      if (!c->delayed.empty()) due(c->delayed.front().first);
    }
    // Control calls and the feed get their turn here. They may fill or mark connections, but only
    // this thread adds or erases them while it runs, so the slots still fit after the wait.
    lk.unlock();
    int pr = ::poll(fds.data(), fds.size(), timeout);
    lk.lock();
    if (stopping_) break;
    // After EINTR the revents are still 0 as set above, so the round goes on with the timed work
    // alone.
    if (pr < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      char buf[256];
      while (::read(wake_rd_, buf, sizeof buf) > 0) {
      }
      // Cleared after the drain. In the other order a new byte could be swallowed while the flag
      // stayed set, and later calls of wake would write nothing.
      wake_pending_ = false;
    }
    if (fds[1].revents & POLLIN) accept_on(td_listen_, false);
    if (fds[2].revents & POLLIN) accept_on(md_listen_, true);
    // connections accepted just now are not in fds; only look at those that were polled
    size_t polled = fds.size() - 3;
    for (size_t k = 0; k < polled && k < conns_.size(); ++k) {
      Conn& c = *conns_[k];
      short re = fds[k + 3].revents;
      // A connection may have been marked dead while mu_ was free, for example by a failed send
      // from the feed.
      if (c.dead || c.fd != fds[k + 3].fd) continue;
      // Hang-ups and errors go to read_conn too, where the result of recv marks the connection
      // dead.
      if (re & (POLLIN | POLLHUP | POLLERR)) read_conn(c);
      if (!c.dead && (re & POLLOUT)) flush(c);
    }
    now = Clock::now();
    for (auto& cp : conns_) {
      Conn& c = *cp;
      if (c.dead) continue;
      // Reached only when delay_connections has set a delay; without one, accept_on has already
      // sent the hello.
      if (!c.hello_sent && now >= c.hello_due) send_hello(c);
      bool moved = false;
      // Several entries can share one due time, because emit gives later bytes the time of the
      // last one held, so all that are due move in one round and in order.
      while (!c.delayed.empty() && c.delayed.front().first <= now) {
        c.out += c.delayed.front().second;
        c.delayed.pop_front();
        moved = true;
      }
      if (moved) flush(c);
      // Waits for both queues to empty, so a slow reader still gets the goodbye before the socket
      // goes.
      if (c.closing && c.out.empty() && c.delayed.empty()) {
        ::shutdown(c.fd, SHUT_RDWR);
        c.dead = true;
      }
    }
    // Done in a pass of its own, as erasing shifts the connections behind and would upset the
    // indices and references used above.
    for (size_t k = 0; k < conns_.size();) {
      if (conns_[k]->dead) {
        ::close(conns_[k]->fd);
        conns_.erase(conns_.begin() + long(k));
      } else {
        ++k;
      }
    }
    room_cv_.notify_all();  // a feed waiting for room may go on
  }
}

// Takes all waiting connections in one go; accept4 fails once there are none left.
void Server::accept_on(int lfd, bool md) {
  while (true) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    // Accepting and closing at once shows the client a connection that ends, instead of leaving it
    // in the backlog.
    if (refuse_) {
      ::close(fd);
      continue;
    }
    // Switches Nagle's algorithm off, so a small frame is not held back until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->md = md;
    // Seconds become whole microseconds: 0.25 gives 250000.
    c->hello_due = Clock::now() + std::chrono::microseconds(long(connect_delay_ * 1e6));
    // Taken before the pointer is moved. The Conn itself lives on the heap, so the reference stays
    // good when conns_ grows.
    Conn& ref = *c;
    conns_.push_back(std::move(c));
    if (connect_delay_ <= 0) send_hello(ref);
  }
}

// Sends the flow limits as they stand now; a later set_flow_limits does not reach a client already
// greeted. Market-data connections get a MaxPending of 0.
void Server::send_hello(Conn& c) {
  SimHelloField h;
  h.FrontID = state_.front_id;
  h.QryFreq = state_.qry_freq;
  h.FTDPkgFreq = state_.ftd_pkg_freq;
  h.MaxPending = c.md ? 0 : state_.max_pending;
  h.TradingDay = state_.trading_day;
  std::string frame;
  put_frame(frame, ANY_SimHello, 0, true, nullptr, &h);
  c.hello_sent = true;
  emit(c, std::move(frame));
}

// Gathers all the kernel holds first and only then cuts it into frames, so a frame split over
// several reads is put together in c.in.
void Server::read_conn(Conn& c) {
  char chunk[65536];
  while (true) {
    ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      c.in.append(chunk, size_t(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0 && errno == EINTR) continue;
    c.dead = true;  // closed by the client or broken
    break;
  }
  size_t off = 0;
  // Both flags are tested before each frame because handle can set them: a failed send marks the
  // connection dead, and drop_unread makes it deaf.
  while (!c.dead && !c.deaf) {
    FrameView f;
    long used = parse_frame(c.in.data() + off, c.in.data() + c.in.size(), f);
    // An incomplete frame stays in c.in until more bytes arrive.
    if (used == 0) break;
    if (used < 0) {
      c.dead = true;  // not our protocol: drop the peer
      break;
    }
    // FrameView holds pointers, so the buffer is trimmed only after the loop, when handle is done
    // with them.
    off += size_t(used);
    handle(c, f);
  }
  if (c.deaf)
    c.in.clear();  // what came after the request that dropped the connection is never read
  else
    c.in.erase(0, off);
}

// Sends until the queue is empty or the kernel takes no more. A failure only marks the connection
// dead and run closes it later, so callers may go on using c.
void Server::flush(Conn& c) {
  while (!c.out.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error; otherwise SIGPIPE could end the
    // process.
    ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      c.out.consume(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wake();  // let the poll thread watch for room
      return;
    }
    c.dead = true;
    return;
  }
}

// Every answer goes through here so that bytes keep their order. With flush_now false they wait in
// c.out for a later flush.
void Server::emit(Conn& c, std::string&& bytes, bool flush_now) {
  if (c.dead || bytes.empty()) return;
  if (!c.delayed.empty()) {  // keep the order behind a held-back answer
    // The bytes take the time of the last entry: behind an answer due in two seconds, a tick made
    // now also leaves in two seconds.
    c.delayed.emplace_back(c.delayed.back().first, std::move(bytes));
    return;
  }
  if (c.out.empty())
    c.out = std::move(bytes);
  else
    c.out += bytes;
  if (flush_now) flush(c);
}

void Server::handle(Conn& c, const FrameView& f) {
  const MsgInfo& mi = msg_info(f.msg);
  // A setting rather than a request: it is not logged, gets no answer and uses up no fault.
  if (f.msg == ANY_SimTopic) {
    auto t = decoded<SimTopicField>(f);
    c.private_resume = t.PrivateResume;
    c.public_resume = t.PublicResume;
    return;
  }
  // Frames that are not requests are ignored without an answer.
  if (mi.dir != Dir::REQ) return;
  if (!c.md) {
    auto drop = drop_before_.find(mi.name);
    if (drop != drop_before_.end()) {
      int reason = drop->second;
      // The drop happens once. The reason is copied first, as erase destroys the entry.
      drop_before_.erase(drop);
      drop_unread(c, reason);
      return;
    }
  }
  // Logged before the checks below, so requests for the wrong front and those failed by a fault
  // are in the log too. The record bytes are copied, since c.in is trimmed later.
  log_.push_back({c.md, f.msg, f.request_id, c.session_id,
                  c.investor >= 0 ? state_.investors[size_t(c.investor)].user_id : std::string(),
                  f.rec ? std::string(f.rec, f.end) : std::string()});
  std::string out;
  // Checked before the faults, so a request sent to the wrong front leaves a queued fault for the
  // next proper one.
  if (mi.api != (c.md ? Api::MD : Api::TD)) {
    put_frame(out, c.md ? MD_OnRspError : TD_OnRspError, f.request_id, true, &kWrongFront);
    emit(c, std::move(out));
    return;
  }
  // A request takes at most one fault. A failure and a delay queued by two calls therefore hit two
  // requests, in the order of the calls.
  Fault fault;
  auto it = faults_.find(mi.name);
  if (it != faults_.end() && !it->second.empty()) {
    // A fault kept for unfiltered queries lets a filtered one through, and waits.
    auto& queue = it->second;
    const bool filtered = filtered_query(mi.name, f);
    for (auto q = queue.begin(); q != queue.end(); ++q)
      if (!(q->unfiltered && filtered)) {
        fault = *q;
        queue.erase(q);
        break;
      }
  }
  if (fault.fail) {
    int am = answer_msg(c.md, mi.name);
    CThostFtdcRspInfoField info{fault.error_id, fault.error_msg};
    std::string_view rec =
        f.rec ? std::string_view(f.rec, size_t(f.end - f.rec)) : std::string_view();
    bool last = (f.flags & FLAG_LAST) != 0;
    // Equal record names stand for the same record type, so the bytes can go out as they came
    // without being decoded.
    if (am >= 0 && f.rec && std::strcmp(msg_info(unsigned(am)).record, mi.record) == 0) {
      // an answer that carries the request's own record (order insert and the like) echoes it, and
      // its error return follows, as a front's refusal does
      put_frame_raw(out, uint16_t(am), f.request_id, last, &info, rec);
      // Sent after the answer and with request id 0, as it is a push and not a second answer.
      int er = error_return_msg(mi.name);
      if (er >= 0 && std::strcmp(msg_info(unsigned(er)).record, mi.record) == 0)
        put_frame_raw(out, uint16_t(er), 0, true, &info, rec);
    } else if (am >= 0) {
      put_frame(out, uint16_t(am), f.request_id, last, &info);
    } else {
      put_frame(out, c.md ? MD_OnRspError : TD_OnRspError, f.request_id, true, &info);
    }
  } else if (c.md) {
    handle_md(c, f, out);
  } else {
    handle_td(c, f, out);
  }
  // The handler has already run, so only its bytes are held back: any change it made to the state
  // is visible to others before the client hears of it.
  if (fault.delay > 0 && !out.empty()) {
    auto due = Clock::now() + std::chrono::microseconds(long(fault.delay * 1e6));
    // With an answer already held for five seconds, a new delay of one second is stretched to the
    // same time. This keeps the answers in order and the front entry the earliest.
    if (!c.delayed.empty() && c.delayed.back().first > due) due = c.delayed.back().first;
    c.delayed.emplace_back(due, std::move(out));
    wake();
    return;
  }
  emit(c, std::move(out));
}

// Appends to out and leaves the sending to handle. The first switch serves what is allowed before
// login; then comes the login check, so every case in the second switch can use inv without
// testing it.
void Server::handle_td(Conn& c, const FrameView& f, std::string& out) {
  State& s = state_;
  const int32_t id = f.request_id;
  // Read before the login cases change c.investor, which is why those cases go through
  // s.investors[k] instead.
  Investor* inv = c.investor >= 0 ? &s.investors[size_t(c.investor)] : nullptr;
  auto find_investor = [&](const std::string& broker, const std::string& user) -> int {
    for (size_t k = 0; k < s.investors.size(); ++k)
      if (s.investors[k].broker_id == broker && s.investors[k].user_id == user) return int(k);
    return -1;
  };
  // Uses inv without a test, so it may be called only behind the login check.
  auto stamp = [&](auto& rec) {
    rec.BrokerID = inv->broker_id;
    rec.InvestorID = inv->user_id;
  };
  // A listing query: every record of the books that `keep` lets through, in book order.
  auto listing = [&](uint16_t msg, const auto& books, auto keep) {
    // Collected first, because the last record must carry the last flag and which one that is
    // shows only at the end.
    std::vector<typename std::decay_t<decltype(books)>::value_type> recs;
    for (const auto& r : books)
      if (keep(r)) recs.push_back(r);
    answer(out, msg, id, recs);
  };
  // the investor's own records of the query's instrument and exchange (either may be left empty)
  auto own = [&](const auto& r, const auto& q) {
    return r.InvestorID == inv->user_id && match(q.InstrumentID, r.InstrumentID) &&
           match(q.ExchangeID, r.ExchangeID);
  };
  // A rate query: with no instrument, every rate of the exchange asked for; else the best rate for
  // the id (see pick_rate). `named`: the answer names the instrument even when the rate is its
  // product's.
  auto rate_query = [&](uint16_t msg, const auto& rates, const auto& q, bool named, auto ok) {
    std::vector<typename std::decay_t<decltype(rates)>::value_type> recs;
    if (q.InstrumentID.empty()) {
      for (const auto& r : rates)
        if (ok(r) && match(q.ExchangeID, r.ExchangeID)) recs.push_back(r);
    } else {
      // ins is null when the id is no listed instrument; pick_rate then looks for a record of that
      // very id, such as a product.
      const auto* ins = s.instrument(q.InstrumentID);
      if (const auto* best = pick_rate(rates, ins, q.InstrumentID, ok)) {
        recs.push_back(*best);
        if (named && ins) recs.back().InstrumentID = ins->InstrumentID;
      }
    }
    // Works on the copies, so the rates shared by all investors stay without an owner.
    for (auto& r : recs) stamp(r);
    answer(out, msg, id, recs);
  };
  auto any = [](const auto&) { return true; };

  switch (f.msg) {
    case TD_ReqAuthenticate: {
      auto q = decoded<CThostFtdcReqAuthenticateField>(f);
      int k = find_investor(q.BrokerID, q.UserID);
      CThostFtdcRspAuthenticateField r{q.BrokerID, q.UserID, q.UserProductInfo, q.AppID, "1"};
      if (k < 0 || s.investors[size_t(k)].app_id != q.AppID ||
          s.investors[size_t(k)].auth_code != q.AuthCode) {
        // A failed attempt also takes away an earlier success on this connection. The same error
        // is sent for an unknown user and for a wrong app id or code.
        c.authenticated = false;
        answer_one(out, TD_OnRspAuthenticate, id, &r, kAuthFailed);
        return;
      }
      c.authenticated = true;
      // Remembered so that the login can check that it is for the investor who authenticated.
      c.investor = k;
      answer_one(out, TD_OnRspAuthenticate, id, &r, ok_info());
      return;
    }
    case TD_ReqUserLogin: {
      auto q = decoded<CThostFtdcReqUserLoginField>(f);
      int k = find_investor(q.BrokerID, q.UserID);
      if (k < 0 || s.investors[size_t(k)].password != q.Password) {
        answer_one<CThostFtdcRspUserLoginField>(out, TD_OnRspUserLogin, id, nullptr, kBadLogin);
        return;
      }
      const Investor& who = s.investors[size_t(k)];
      // An investor with neither an app id nor a code may log in directly. Any other must have
      // authenticated on this same connection and as the same investor.
      bool needs_auth = !who.app_id.empty() || !who.auth_code.empty();
      if (needs_auth && !(c.authenticated && c.investor == k)) {
        answer_one<CThostFtdcRspUserLoginField>(out, TD_OnRspUserLogin, id, nullptr,
                                                kNotAuthenticated);
        return;
      }
      c.investor = k;
      auto r = open_session(s, c, who.broker_id, who.user_id);
      r.MaxOrderRef = std::to_string(who.max_order_ref);
      r.SHFETime = r.DCETime = r.CZCETime = r.FFEXTime = r.INETime = r.GFEXTime = r.LoginTime;
      r.SysVersion = "tarvesk-sim";
      answer_one(out, TD_OnRspUserLogin, id, &r, ok_info());
      // The login answer is already in out, so whatever the replay adds reaches the client after
      // its session number.
      replay_private_flow(c, out);
      return;
    }
    default:
      break;
  }

  const MsgInfo& mi = msg_info(f.msg);
  // Both tests are needed: authentication alone sets c.investor, and a logout leaves it set.
  if (!c.logged_in || !inv) {
    int am = answer_msg(false, mi.name);
    put_frame(out, uint16_t(am >= 0 ? am : TD_OnRspError), id, true, &kNotLoggedIn);
    return;
  }

  switch (f.msg) {
    case TD_ReqUserLogout: {
      auto q = decoded<CThostFtdcUserLogoutField>(f);
      // The authentication stays, so the same investor can log in again on this connection without
      // repeating it.
      c.logged_in = false;
      answer_one(out, TD_OnRspUserLogout, id, &q, ok_info());
      return;
    }
    case TD_ReqSettlementInfoConfirm: {
      // The answer carries the present date and time, and nothing about the confirmation is kept
      // in the state.
      CThostFtdcSettlementInfoConfirmField r;
      stamp(r);
      r.ConfirmDate = today_ymd();
      r.ConfirmTime = now_hms();
      r.SettlementID = 1;
      r.AccountID = inv->user_id;
      r.CurrencyID = "CNY";
      answer_one(out, TD_OnRspSettlementInfoConfirm, id, &r, ok_info());
      return;
    }
    case TD_ReqQrySettlementInfo: {
      std::vector<CThostFtdcSettlementInfoField> recs;
      const std::string& text = s.settlement_text;
      // A text of 1200 ASCII bytes gives pieces of 500, 500 and 200, numbered 1 to 3. An empty
      // text gives no record and so one empty frame.
      for (size_t pos = 0, seq = 1; pos < text.size(); ++seq) {
        // The limit counts bytes. If a three-byte character starts at byte 499 of the piece, n
        // goes back to 499 and the whole character opens the next piece.
        size_t n = std::min<size_t>(500, text.size() - pos);
        // never cut a UTF-8 character in two
        while (n > 0 && pos + n < text.size() && (uint8_t(text[pos + n]) & 0xC0) == 0x80) --n;
        CThostFtdcSettlementInfoField r;
        stamp(r);
        r.TradingDay = s.trading_day;
        r.SettlementID = 1;
        r.SequenceNo = int(seq);
        r.Content = text.substr(pos, n);
        r.AccountID = inv->user_id;
        r.CurrencyID = "CNY";
        recs.push_back(std::move(r));
        pos += n;
      }
      answer(out, TD_OnRspQrySettlementInfo, id, recs);
      return;
    }
    case TD_ReqQryInstrument: {
      auto q = decoded<CThostFtdcQryInstrumentField>(f);
      listing(TD_OnRspQryInstrument, s.instruments, [&](const auto& r) { return listed(q, r); });
      return;
    }
    case TD_ReqQryClassifiedInstrument: {
      auto q = decoded<CThostFtdcQryClassifiedInstrumentField>(f);
      std::vector<CThostFtdcInstrumentField> recs;
      for (const auto& r : s.instruments) {
        if (!listed(q, r)) continue;
        // Values of TradingType other than 1 and 2 filter nothing, and neither do values of
        // ClassType outside 1 to 3; empty fields fall under this.
        if (q.TradingType == "1" && r.IsTrading == 0) continue;
        if (q.TradingType == "2" && r.IsTrading != 0) continue;
        const std::string& pc = r.ProductClass;
        if (q.ClassType == "1" && pc != "1") continue;
        if (q.ClassType == "2" && pc != "2" && pc != "6") continue;
        if (q.ClassType == "3" && pc != "3") continue;
        recs.push_back(r);
      }
      answer(out, TD_OnRspQryClassifiedInstrument, id, recs);
      return;
    }
    case TD_ReqQryTradingAccount: {
      refresh_books(c.investor);
      // Copied after refresh_books, so whatever it changes in the account is in the answer.
      std::vector<CThostFtdcTradingAccountField> recs{inv->account};
      answer(out, TD_OnRspQryTradingAccount, id, recs);
      return;
    }
    case TD_ReqQryInvestorPosition: {
      refresh_books(c.investor);
      auto q = decoded<CThostFtdcQryInvestorPositionField>(f);
      listing(TD_OnRspQryInvestorPosition, s.positions, [&](const auto& r) { return own(r, q); });
      return;
    }
    case TD_ReqQryInvestorPositionDetail: {
      refresh_books(c.investor);
      auto q = decoded<CThostFtdcQryInvestorPositionDetailField>(f);
      listing(TD_OnRspQryInvestorPositionDetail, s.position_details,
              [&](const auto& r) { return own(r, q); });
      return;
    }
    case TD_ReqQryInvestorPositionCombineDetail: {
      auto q = decoded<CThostFtdcQryInvestorPositionCombineDetailField>(f);
      // own cannot serve here, because the instrument is held in CombInstrumentID in both the
      // query and the record.
      listing(TD_OnRspQryInvestorPositionCombineDetail, s.combine_details, [&](const auto& r) {
        return r.InvestorID == inv->user_id && match(q.CombInstrumentID, r.CombInstrumentID) &&
               match(q.ExchangeID, r.ExchangeID);
      });
      return;
    }
    case TD_ReqQryDepthMarketData: {
      auto q = decoded<CThostFtdcQryDepthMarketDataField>(f);
      // Quotes belong to no investor, so there is no owner to test.
      listing(TD_OnRspQryDepthMarketData, s.market, [&](const auto& r) {
        return match(q.InstrumentID, r.InstrumentID) && match(q.ExchangeID, r.ExchangeID);
      });
      return;
    }
    case TD_ReqQryOrder: {
      auto q = decoded<CThostFtdcQryOrderField>(f);
      listing(TD_OnRspQryOrder, s.orders,
              [&](const auto& r) { return own(r, q) && match(q.OrderSysID, r.OrderSysID); });
      return;
    }
    case TD_ReqQryTrade: {
      auto q = decoded<CThostFtdcQryTradeField>(f);
      listing(TD_OnRspQryTrade, s.trades,
              [&](const auto& r) { return own(r, q) && match(q.TradeID, r.TradeID); });
      return;
    }
    case TD_ReqQryInstrumentMarginRate: {
      // An empty HedgeFlag accepts every record, and for a named instrument pick_rate then returns
      // the first one it finds.
      auto q = decoded<CThostFtdcQryInstrumentMarginRateField>(f);
      // an instrument's own rate wins over its product's; the answer names the instrument
      rate_query(TD_OnRspQryInstrumentMarginRate, s.margin_rates, q, true,
                 [&](const auto& r) { return q.HedgeFlag.empty() || r.HedgeFlag == q.HedgeFlag; });
      return;
    }
    case TD_ReqQryInstrumentCommissionRate: {
      // commission is usually set per product, and the answer then names the product
      rate_query(TD_OnRspQryInstrumentCommissionRate, s.commission_rates,
                 decoded<CThostFtdcQryInstrumentCommissionRateField>(f), false, any);
      return;
    }
    case TD_ReqQryOptionInstrCommRate: {
      rate_query(TD_OnRspQryOptionInstrCommRate, s.option_comm_rates,
                 decoded<CThostFtdcQryOptionInstrCommRateField>(f), false, any);
      return;
    }
    case TD_ReqQryOptionInstrTradeCost: {
      auto q = decoded<CThostFtdcQryOptionInstrTradeCostField>(f);
      std::vector<CThostFtdcOptionInstrTradeCostField> recs;
      // Unlike in rate_query, an id that is no listed instrument gets an empty answer: the royalty
      // needs the contract's multiplier.
      if (const auto* ins = s.instrument(q.InstrumentID)) {
        if (const auto* best = pick_rate(s.option_trade_costs, ins, q.InstrumentID)) {
          recs.push_back(*best);
          auto& r = recs.back();
          r.InstrumentID = ins->InstrumentID;
          r.ExchangeID = ins->ExchangeID;
          r.HedgeFlag = q.HedgeFlag.empty() ? "1" : q.HedgeFlag;
          // Price times contract size: an input price of 0.05 and a multiplier of 10000 give 500.
          r.Royalty = q.InputPrice * ins->VolumeMultiple;
          stamp(r);
        }
      }
      answer(out, TD_OnRspQryOptionInstrTradeCost, id, recs);
      return;
    }
    case TD_ReqQryBrokerTradingParams: {
      // A copy, so the stamping and the default currency below do not change what is stored for
      // the investor.
      std::vector<CThostFtdcBrokerTradingParamsField> recs{inv->params};
      stamp(recs[0]);
      recs[0].AccountID = inv->user_id;
      if (recs[0].CurrencyID.empty()) recs[0].CurrencyID = "CNY";
      answer(out, TD_OnRspQryBrokerTradingParams, id, recs);
      return;
    }
    case TD_ReqQryCombLeg: {
      auto q = decoded<CThostFtdcQryCombLegField>(f);
      listing(TD_OnRspQryCombLeg, s.comb_legs,
              [&](const auto& r) { return match(q.LegInstrumentID, r.LegInstrumentID); });
      return;
    }
    case TD_ReqQryMaxOrderVolume: {
      auto q = decoded<CThostFtdcQryMaxOrderVolumeField>(f);
      const auto* ins = s.instrument(q.InstrumentID);
      if (!ins) {
        answer_one<CThostFtdcQryMaxOrderVolumeField>(out, TD_OnRspQryMaxOrderVolume, id, nullptr,
                                                     kNoInstrument);
        return;
      }
      // The query record doubles as the answer, so the fields the client sent come back. The
      // volume is the contract's limit-order maximum, whatever money or positions the investor
      // has.
      q.MaxVolume = ins->MaxLimitOrderVolume;
      stamp(q);
      answer_one(out, TD_OnRspQryMaxOrderVolume, id, &q, ok_info());
      return;
    }
    case TD_ReqQryExchangeMarginRate: {
      auto q = decoded<CThostFtdcQryExchangeMarginRateField>(f);
      std::vector<CThostFtdcExchangeMarginRateField> recs;
      // Built from the same list as the instrument margin rates, but matched by exact id, without
      // falling back to the product.
      for (const auto& m : s.margin_rates) {
        if (!match(q.InstrumentID, m.InstrumentID) || !match(q.ExchangeID, m.ExchangeID)) continue;
        CThostFtdcExchangeMarginRateField r;
        r.BrokerID = inv->broker_id;
        r.HedgeFlag = m.HedgeFlag;
        r.LongMarginRatioByMoney = m.LongMarginRatioByMoney;
        r.LongMarginRatioByVolume = m.LongMarginRatioByVolume;
        r.ShortMarginRatioByMoney = m.ShortMarginRatioByMoney;
        r.ShortMarginRatioByVolume = m.ShortMarginRatioByVolume;
        r.ExchangeID = m.ExchangeID;
        r.InstrumentID = m.InstrumentID;
        recs.push_back(r);
      }
      answer(out, TD_OnRspQryExchangeMarginRate, id, recs);
      return;
    }
    case TD_ReqQryInvestorProductGroupMargin: {
      // The empty vector still produces one last frame without a record, so the client's query
      // comes to an end.
      answer(out, TD_OnRspQryInvestorProductGroupMargin, id,
             std::vector<CThostFtdcInvestorProductGroupMarginField>{});
      return;
    }
    case TD_ReqOrderInsert:
      order_insert(c, decoded<CThostFtdcInputOrderField>(f), id, out);
      return;
    case TD_ReqOrderAction:
      order_action(c, decoded<CThostFtdcInputOrderActionField>(f), id, out);
      return;
    case TD_ReqCombActionInsert:
      comb_action(c, decoded<CThostFtdcInputCombActionField>(f), id, out);
      return;
    case TD_ReqExecOrderInsert:
      exec_order_insert(c, decoded<CThostFtdcInputExecOrderField>(f), id, out);
      return;
    default:
      put_frame(out, TD_OnRspError, id, true, &kWrongFront);
      return;
  }
}

void Server::handle_md(Conn& c, const FrameView& f, std::string& out) {
  State& s = state_;
  const int32_t id = f.request_id;
  // Each instrument of a subscription is a frame of its own. Passing the flag on means that of
  // three frames with only the third flagged, only the third answer ends the set.
  const bool last = (f.flags & FLAG_LAST) != 0;
  switch (f.msg) {
    case MD_ReqUserLogin: {
      auto q = decoded<CThostFtdcReqUserLoginField>(f);
      // An empty user logs in anonymously, as market-data fronts allow; a named user must be known.
      if (!q.UserID.empty() || !q.Password.empty()) {
        // Also reached with a password but no user, so only a login that leaves both empty is
        // anonymous.
        int k = -1;
        for (size_t i = 0; i < s.investors.size(); ++i)
          if (s.investors[i].broker_id == q.BrokerID && s.investors[i].user_id == q.UserID)
            k = int(i);
        if (k < 0 || s.investors[size_t(k)].password != q.Password) {
          answer_one<CThostFtdcRspUserLoginField>(out, MD_OnRspUserLogin, id, nullptr, kBadLogin);
          return;
        }
        c.investor = k;
      }
      // The ids come from the request, because an anonymous login has no investor to take them
      // from.
      auto r = open_session(s, c, q.BrokerID, q.UserID);
      r.MaxOrderRef = "0";
      answer_one(out, MD_OnRspUserLogin, id, &r, ok_info());
      return;
    }
    case MD_ReqUserLogout: {
      auto q = decoded<CThostFtdcUserLogoutField>(f);
      c.logged_in = false;
      // A later login on this connection starts without subscriptions.
      c.subscribed.clear();
      answer_one(out, MD_OnRspUserLogout, id, &q, ok_info());
      return;
    }
    case MD_SubscribeMarketData:
    case MD_UnSubscribeMarketData: {
      bool sub = f.msg == MD_SubscribeMarketData;
      uint16_t am = sub ? MD_OnRspSubMarketData : MD_OnRspUnSubMarketData;
      auto q = decoded<CThostFtdcSpecificInstrumentField>(f);
      if (!c.logged_in) {
        answer_one(out, am, id, &q, kNotLoggedIn, last);
        return;
      }
      // Having a quote is enough, so ids that are known only from replayed ticks can be subscribed
      // to as well.
      if (!s.instrument(q.InstrumentID) && !s.quote(q.InstrumentID)) {
        answer_one(out, am, id, &q, kNoInstrument, last);
        return;
      }
      // Queued before the snapshot, so the client sees the subscription confirmed before its first
      // quote.
      answer_one(out, am, id, &q, ok_info(), last);
      if (sub) {
        c.subscribed.insert(q.InstrumentID);
        // a new subscriber gets the current snapshot at once
        if (const auto* quote = s.quote(q.InstrumentID))
          put_frame(out, MD_OnRtnDepthMarketData, 0, true, nullptr, quote);
      } else {
        c.subscribed.erase(q.InstrumentID);
      }
      return;
    }
    default:
      put_frame(out, MD_OnRspError, id, true, &kWrongFront);
      return;
  }
}

// ---- control ----

void Server::publish(const CThostFtdcDepthMarketDataField& q, bool flush_now) {
  // The caller holds mu_. The frame is built at the first subscriber and then reused, so a tick
  // that nobody wants costs no encoding.
  std::string frame;
  bool made = false;
  for (auto& cp : conns_) {
    Conn& c = *cp;
    // A closing connection is skipped, as nothing may follow its goodbye.
    if (!c.md || c.dead || c.closing || !c.logged_in || !c.subscribed.count(q.InstrumentID))
      continue;
    if (!made) {
      put_frame(frame, MD_OnRtnDepthMarketData, 0, true, nullptr, &q);
      made = true;
    }
    // Taken only while no answer is held back; otherwise emit has to put the tick behind it.
    if (c.delayed.empty() && !c.out.empty() && !flush_now) {
      c.out += frame;  // batched: one send for many ticks
      continue;
    }
    // emit may move the bytes away, so each receiver needs its own copy of the frame.
    std::string copy = frame;
    emit(c, std::move(copy), flush_now);
  }
  // Counts ticks, not frames: ten subscribers add one, and so does none.
  ++ticks_sent_;
  if (!working_.empty()) match_resting(q.InstrumentID);
}

// Sends what publish gathered with flush_now false. The caller must hold mu_.
void Server::flush_md() {
  for (auto& c : conns_)
    if (c->md && !c->dead && !c->out.empty()) flush(*c);
}

void Server::push_tick(const std::function<void(CThostFtdcDepthMarketDataField&)>& fill,
                       const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  if (!state_.instrument(id) && !state_.quote(id))
    throw std::invalid_argument("unknown instrument " + id);
  auto& q = state_.quote_or_new(id);
  // fill edits the stored quote in place, so fields it leaves alone keep their last values. It
  // runs with mu_ held and must not call methods that lock it again.
  fill(q);
  // Set after fill, so the callback cannot change the id under which the quote is kept.
  q.InstrumentID = id;
  if (q.TradingDay.empty()) q.TradingDay = state_.trading_day;
  if (q.ActionDay.empty()) q.ActionDay = state_.trading_day;
  if (const auto* ins = state_.instrument(id))
    if (q.ExchangeID.empty()) q.ExchangeID = ins->ExchangeID;
  publish(q);
}

void Server::drop_all(int reason, bool td, bool md) {
  std::lock_guard<std::mutex> g(mu_);
  SimByeField b{reason};
  for (auto& cp : conns_) {
    Conn& c = *cp;
    // td and md choose the front; with both true, every live connection is dropped.
    if (c.dead || (c.md ? !md : !td)) continue;
    // whatever was held back goes first, then the goodbye with the reason, then the close
    for (auto& d : c.delayed) c.out += d.second;
    c.delayed.clear();
    std::string frame;
    put_frame(frame, ANY_SimBye, 0, true, nullptr, &b);
    c.out += frame;
    c.closing = true;
    flush(c);
  }
  // The flush may have sent everything without waking anyone, yet only the poll thread closes the
  // socket.
  wake();
}

// The connection breaks as a request arrives: the request is neither logged nor handled, the
// answers held back on the connection are lost with it, and the goodbye follows what was already
// on its way.
void Server::drop_unread(Conn& c, int reason) {
  SimByeField b{reason};
  c.delayed.clear();
  std::string frame;
  put_frame(frame, ANY_SimBye, 0, true, nullptr, &b);
  c.out += frame;
  // Makes read_conn stop after this frame and throw away the rest of its buffer.
  c.deaf = true;
  c.closing = true;
  c.logged_in = false;
  flush(c);
  wake();
}

void Server::drop_before_next(const std::string& request, int reason) {
  std::lock_guard<std::mutex> g(mu_);
  // A second call before the request arrives replaces the reason; it does not queue a second drop.
  drop_before_[request] = reason;
}

void Server::refuse_connections(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  // Read only when a connection is accepted, so those already open carry on.
  refuse_ = on;
}

void Server::delay_connections(double seconds) {
  std::lock_guard<std::mutex> g(mu_);
  // Counts for connections accepted from now on; one already waiting for its hello keeps its time.
  connect_delay_ = seconds < 0 ? 0 : seconds;
}

void Server::fail_next(const std::string& request, int error_id, const std::string& msg,
                       bool unfiltered) {
  // Calls add up: two of them fail the next two requests of that name.
  std::lock_guard<std::mutex> g(mu_);
  Fault f;
  f.fail = true;
  f.unfiltered = unfiltered;
  f.error_id = error_id;
  f.error_msg = msg;
  faults_[request].push_back(f);
}

void Server::clear_faults(const std::string& request) {
  std::lock_guard<std::mutex> g(mu_);
  // Removes failures and delays together, as both wait in the same queue. A drop set by
  // drop_before_next stays.
  faults_.erase(request);
}

void Server::delay_next(const std::string& request, double seconds) {
  std::lock_guard<std::mutex> g(mu_);
  Fault f;
  // fail stays unset, so the request is handled as usual and only its answer comes late.
  f.delay = seconds;
  faults_[request].push_back(f);
}

void Server::set_flow_limits(int qry_freq, int ftd_pkg_freq, int max_pending) {
  std::lock_guard<std::mutex> g(mu_);
  // A negative argument leaves its limit alone, while 0 is stored as a value.
  if (qry_freq >= 0) state_.qry_freq = qry_freq;
  if (ftd_pkg_freq >= 0) state_.ftd_pkg_freq = ftd_pkg_freq;
  if (max_pending >= 0) state_.max_pending = max_pending;
}

std::vector<RequestLog> Server::requests() {
  std::lock_guard<std::mutex> g(mu_);
  return log_;
}

void Server::clear_requests() {
  std::lock_guard<std::mutex> g(mu_);
  log_.clear();
}

int Server::connection_count(bool md) {
  std::lock_guard<std::mutex> g(mu_);
  int n = 0;
  // A connection counts only once its hello has gone out, so one held up by delay_connections is
  // not seen yet.
  for (auto& c : conns_)
    if (!c->dead && c->md == md && c->hello_sent) ++n;
  return n;
}

int Server::subscriber_count(const std::string& id) {
  std::lock_guard<std::mutex> g(mu_);
  int n = 0;
  for (auto& c : conns_)
    if (!c->dead && c->md && c->logged_in && c->subscribed.count(id)) ++n;
  return n;
}

// ---- feeds ----

void Server::feed_stop_and_join() {
  {
    // Set under the lock although the flag is atomic: otherwise the notify could fall between a
    // sleeper's test and its wait and be lost.
    std::lock_guard<std::mutex> g(feed_mu_);
    feed_stop_ = true;
  }
  feed_cv_.notify_all();
  // The feed takes mu_ for its ticks, so calling this with mu_ held would deadlock.
  if (feed_.joinable()) feed_.join();
  // Reset after the join, or the next feed would end at once.
  feed_stop_ = false;
}

namespace {
// Seconds since midnight, or -1 when the time does not parse. 09:30:15 with 500 ms gives 34215.5.
double hms_seconds(const CThostFtdcDepthMarketDataField& q) {
  int h = 0, m = 0, s = 0;
  if (std::sscanf(q.UpdateTime.c_str(), "%d:%d:%d", &h, &m, &s) != 3) return -1;
  return h * 3600.0 + m * 60.0 + s + q.UpdateMillisec / 1000.0;
}
}  // namespace

// Runs a feed on its own thread; wait_feed sees it running until body returns.
void Server::launch_feed(std::function<void()> body) {
  {
    std::lock_guard<std::mutex> g(feed_mu_);
    // Set before the thread exists, so a wait_feed right after the start does not take the feed
    // for finished.
    feed_running_ = true;
  }
  // The previous feed must have been joined, as assigning to a joinable std::thread ends the
  // program.
  feed_ = std::thread([this, body = std::move(body)] {
    body();
    std::lock_guard<std::mutex> g(feed_mu_);
    feed_running_ = false;
    feed_cv_.notify_all();
  });
}

// Sleeps until due; false when the feed is told to stop meanwhile.
bool Server::feed_sleep_until(Clock::time_point due) {
  std::unique_lock<std::mutex> lk(feed_mu_);
  // A time already past returns at once, so a feed that has fallen behind catches up without
  // pauses.
  feed_cv_.wait_until(lk, due, [&] { return feed_stop_.load(); });
  return !feed_stop_;
}

// With mu_ held: waits while a reader lags far behind, so memory stays bounded.
void Server::wait_for_room(std::unique_lock<std::mutex>& lk) {
  while (!feed_stop_) {
    bool full = false;
    for (auto& c : conns_)
      if (c->md && !c->dead && c->out.size() > kMaxOut) full = true;
    if (!full) break;
    // Waiting releases mu_, which lets the poll thread empty the queue. The 5 ms limit makes the
    // loop look at feed_stop_, whose change is signalled on another condition.
    room_cv_.wait_for(lk, std::chrono::milliseconds(5));
  }
}

void Server::start_replay(std::vector<CThostFtdcDepthMarketDataField> ticks, double speed,
                          bool loop) {
  feed_stop_and_join();
  launch_feed([this, ticks = std::move(ticks), speed, loop] {
    auto start = Clock::now();
    double t0 = ticks.empty() ? 0 : hms_seconds(ticks.front());
    size_t k = 0;
    double offset = 0;  // added per loop round so time keeps going forward
    while (!feed_stop_ && !ticks.empty()) {
      if (k == ticks.size()) {
        if (!loop) break;
        // With ticks from 09:00:00 to 09:00:10 each round adds 10.5 seconds, so the first tick
        // comes again half a second after the last.
        offset += hms_seconds(ticks.back()) - t0 + 0.5;
        k = 0;
      }
      const auto& tk = ticks[k];
      double t = hms_seconds(tk);
      // A speed of 0 or less, or a time that does not parse, sends the tick without waiting.
      if (speed > 0 && t >= 0 && t0 >= 0) {
        // Measured from the start and not from the previous tick, so small delays do not add up. A
        // tick 60 seconds in is due after 6 seconds at speed 10.
        auto due = start + std::chrono::microseconds(long((t - t0 + offset) / speed * 1e6));
        if (!feed_sleep_until(due)) break;
      }
      // Locked only after the sleep, so the fronts keep serving between ticks.
      std::unique_lock<std::mutex> lk(mu_);
      wait_for_room(lk);
      auto& q = state_.quote_or_new(tk.InstrumentID);
      // Replaces the whole quote, unlike push_tick, where fields left alone keep their values.
      q = tk;
      publish(q);
      ++k;
    }
  });
}

// Walks the prices of the ids in turn; a negative count runs until stopped. ids must not be empty,
// as the walk divides by its size.
void Server::start_random_walk(std::vector<std::string> ids, long count, double interval,
                               uint32_t seed) {
  feed_stop_and_join();
  {
    std::lock_guard<std::mutex> g(mu_);
    // Checked here so the caller gets the exception; the walk uses the instrument pointer without
    // testing it.
    for (const auto& id : ids)
      if (!state_.instrument(id)) throw std::invalid_argument("unknown instrument " + id);
  }
  launch_feed([this, ids = std::move(ids), count, interval, seed] {
    // The same seed, ids and starting quotes give the same ticks, so adding or moving a draw below
    // changes every series.
    std::mt19937 rng(seed);
    auto start = Clock::now();
    long sent = 0;
    // Without an interval, up to 256 ticks share one hold of mu_ and one flush.
    const long batch = interval > 0 ? 1 : 256;
    while (!feed_stop_ && (count < 0 || sent < count)) {
      if (interval > 0) {
        // The integer division counts full rounds: with three ids and 0.5 seconds, ticks 0 to 2
        // are due at once and ticks 3 to 5 after 0.5 seconds.
        auto due = start + std::chrono::microseconds(
                               long(interval * 1e6 * double(sent / long(ids.size()))));
        if (!feed_sleep_until(due)) break;
      }
      std::unique_lock<std::mutex> lk(mu_);
      wait_for_room(lk);
      for (long b = 0; b < batch && (count < 0 || sent < count) && !feed_stop_; ++b, ++sent) {
        const std::string& id = ids[size_t(sent) % ids.size()];
        const auto* ins = state_.instrument(id);
        auto& q = state_.quote_or_new(id);
        double tick = ins->PriceTick > 0 ? ins->PriceTick : 1.0;
        // Zero, negative, non-finite and huge values count as no price; the walk then starts from
        // the previous settlement price or, failing that, from 100 ticks.
        if (q.LastPrice <= 0 || !std::isfinite(q.LastPrice) || q.LastPrice > 1e300)
          q.LastPrice = q.PreSettlementPrice > 0 ? q.PreSettlementPrice : 100 * tick;
        int step = int(rng() % 3) - 1;
        // Rounding to whole ticks keeps errors from building up: 10.03 with a tick of 0.2 and a
        // step of 1 gives 51.15, so 51 ticks or 10.2.
        double price = std::round(q.LastPrice / tick + step) * tick;
        if (q.UpperLimitPrice > 0 && price > q.UpperLimitPrice) price = q.UpperLimitPrice;
        if (q.LowerLimitPrice > 0 && price < q.LowerLimitPrice) price = q.LowerLimitPrice;
        // Comes after the limits, so the price stays above zero whatever they did.
        if (price <= 0) price = tick;
        int vol = 1 + int(rng() % 5);
        q.InstrumentID = id;
        q.ExchangeID = ins->ExchangeID;
        if (q.TradingDay.empty()) q.TradingDay = state_.trading_day;
        if (q.ActionDay.empty()) q.ActionDay = state_.trading_day;
        if (q.OpenPrice <= 0 || q.OpenPrice > 1e300) q.OpenPrice = price;
        if (q.HighestPrice <= 0 || q.HighestPrice > 1e300 || price > q.HighestPrice)
          q.HighestPrice = price;
        if (q.LowestPrice <= 0 || q.LowestPrice > 1e300 || price < q.LowestPrice)
          q.LowestPrice = price;
        q.LastPrice = price;
        q.Volume += vol;
        // A missing multiplier counts as 1. Three lots at 4000 with a multiplier of 10 add 120000.
        q.Turnover += price * vol * (ins->VolumeMultiple > 0 ? ins->VolumeMultiple : 1);
        q.OpenInterest += double(int(rng() % 3) - 1);
        q.AveragePrice = q.Volume > 0 ? q.Turnover / q.Volume : price;
        // Pointers to the numbered fields let one loop fill all five levels: a price of 100 with a
        // tick of 1 gives bids from 99 down to 95 and asks from 101 up to 105.
        double* bp[5] = {&q.BidPrice1, &q.BidPrice2, &q.BidPrice3, &q.BidPrice4, &q.BidPrice5};
        double* ap[5] = {&q.AskPrice1, &q.AskPrice2, &q.AskPrice3, &q.AskPrice4, &q.AskPrice5};
        int* bv[5] = {&q.BidVolume1, &q.BidVolume2, &q.BidVolume3, &q.BidVolume4, &q.BidVolume5};
        int* av[5] = {&q.AskVolume1, &q.AskVolume2, &q.AskVolume3, &q.AskVolume4, &q.AskVolume5};
        for (int l = 0; l < 5; ++l) {
          *bp[l] = price - (l + 1) * tick;
          *ap[l] = price + (l + 1) * tick;
          *bv[l] = 1 + int(rng() % 50);
          *av[l] = 1 + int(rng() % 50);
        }
        // the clock moves half a second per tick of the instrument, from 09:00:00
        long n = sent / long(ids.size());
        // The fourth tick of an instrument has n = 3, so ms is 32401500, shown as 09:00:01 and 500
        // ms. The hour wraps after 23.
        long ms = 9 * 3600 * 1000L + n * 500;
        char buf[16];
        std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", (ms / 3600000) % 24, (ms / 60000) % 60,
                      (ms / 1000) % 60);
        q.UpdateTime = buf;
        q.UpdateMillisec = int(ms % 1000);
        publish(q, batch == 1);
      }
      // Still under lk, which flush_md relies on.
      if (batch > 1) flush_md();
    }
  });
}

bool Server::wait_feed(double timeout) {
  // True when the feed has ended or none was started, false when the time runs out first. The
  // thread is not joined here; the next start or stop does that.
  std::unique_lock<std::mutex> lk(feed_mu_);
  auto due = Clock::now() + std::chrono::microseconds(long(timeout * 1e6));
  return feed_cv_.wait_until(lk, due, [&] { return !feed_running_; });
}

void Server::stop_feed() { feed_stop_and_join(); }

long Server::ticks_sent() { return ticks_sent_; }

}  // namespace simfront
