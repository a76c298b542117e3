// The simulated trading and market-data fronts: one thread polls both listening sockets and every
// connection; control calls from other threads take the same lock and wake the poll thread.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/wire.h"
#include "state.h"

namespace simfront {

using Clock = std::chrono::steady_clock;

// Bytes waiting to be sent. Sending takes them from the front by moving a start offset, and the
// buffer is compacted only once the sent part outweighs the rest: a slow reader behind a fast feed
// would otherwise cost a move of the whole backlog on every send.
class OutBuf {
 public:
  bool empty() const { return start_ == buf_.size(); }
  const char* data() const { return buf_.data() + start_; }
  size_t size() const { return buf_.size() - start_; }
  OutBuf& operator+=(const std::string& bytes) {
    buf_ += bytes;
    return *this;
  }
  OutBuf& operator=(std::string&& bytes) {
    buf_ = std::move(bytes);
    start_ = 0;
    return *this;
  }
  void consume(size_t n) {
    start_ += n;
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = 0;
    } else if (start_ > buf_.size() / 2) {
      buf_.erase(0, start_);
      start_ = 0;
    }
  }

 private:
  std::string buf_;
  size_t start_ = 0;
};

// the answer to a request naming an instrument the front does not list (queries and orders alike)
inline const CThostFtdcRspInfoField kNoInstrument{16, "CTP:找不到合约"};

struct Conn {
  int fd = -1;
  bool md = false;
  std::string in;
  OutBuf out;
  std::deque<std::pair<Clock::time_point, std::string>>
      delayed;  // answers held back, in send order
  Clock::time_point hello_due;
  bool hello_sent = false;
  bool closing = false;  // close once out is flushed
  bool deaf = false;     // dropped before reading a request: nothing more it sent is read
  bool dead = false;
  bool authenticated = false;
  bool logged_in = false;
  int investor = -1;
  int session_id = 0;
  int private_resume = 2, public_resume = 2;
  std::unordered_set<std::string> subscribed;
};

// A two-leg combination instrument and its legs.
struct Combo {
  const CThostFtdcCombLegField* legs[2] = {};
  const CThostFtdcInstrumentField* ins[2] = {};
  // a leg's direction when the combination is bought ("0") or sold ("1")
  std::string dir(int leg, const std::string& order_dir) const {
    if (leg == 0 || legs[1]->Direction == legs[0]->Direction) return order_dir;
    return order_dir == "0" ? "1" : "0";
  }
};
bool combo_of(const State& s, const std::string& id, Combo& out);

struct RequestLog {
  bool md;
  uint16_t msg;
  int32_t request_id;
  int session_id;
  std::string user_id;
  std::string record;  // encoded record bytes
};

struct Fault {
  int error_id = 0;
  std::string error_msg;
  double delay = 0;  // seconds
  bool fail = false;
  bool unfiltered = false;  // only for an order or trade query that sets no filter field
};

class Server {
 public:
  explicit Server(State state);
  ~Server();

  // Binds both fronts on host (ports 0 = ephemeral) and starts the poll thread. Returns the ports.
  std::pair<int, int> start(const std::string& host, int td_port, int md_port);
  void stop();

  // ---- control ----
  void push_tick(const std::function<void(CThostFtdcDepthMarketDataField&)>& fill,
                 const std::string& id);
  void drop_all(int reason, bool td, bool md);
  void refuse_connections(bool on);
  void delay_connections(double seconds);
  void fail_next(const std::string& request, int error_id, const std::string& msg,
                 bool unfiltered = false);
  void delay_next(const std::string& request, double seconds);
  void clear_faults(const std::string& request);
  void set_flow_limits(int qry_freq, int ftd_pkg_freq, int max_pending);
  // one-shot faults of the order side
  void trade_before_order();     // the next fill's trade return comes before its order return
  void duplicate_next_return();  // the next order-side return is delivered twice
  void hold_next_return();       // the next order-side return comes after the one that follows it
  void drop_after_partial_fill(
      int reason);  // the investor's sessions drop right after the next partial fill
  // the next trading request of this name is never read: its connection drops with `reason`
  void drop_before_next(const std::string& request, int reason);
  std::vector<RequestLog> requests();
  void clear_requests();
  int connection_count(bool md);
  int subscriber_count(const std::string& id);

  // tick feeds on their own thread: recorded ticks (timed by UpdateTime) or a seeded random walk
  void start_replay(std::vector<CThostFtdcDepthMarketDataField> ticks, double speed, bool loop);
  void start_random_walk(std::vector<std::string> ids, long count, double interval, uint32_t seed);
  bool wait_feed(double timeout);  // true when the feed has ended
  void stop_feed();
  long ticks_sent();

  // brings every investor's account and positions up to the market (before reading the books)
  void refresh_all() {
    std::lock_guard<std::mutex> g(mu_);
    refresh_books(-1);
  }

  // runs f under the lock (for reading the books)
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard<std::mutex> g(mu_);
    return f(state_);
  }

 private:
  void run();
  void wake();
  void accept_on(int lfd, bool md);
  void read_conn(Conn& c);
  void flush(Conn& c);
  void emit(Conn& c, std::string&& bytes, bool flush_now = true);
  void send_hello(Conn& c);
  void handle(Conn& c, const FrameView& f);
  void drop_unread(Conn& c, int reason);
  void handle_td(Conn& c, const FrameView& f, std::string& out);
  void handle_md(Conn& c, const FrameView& f, std::string& out);
  void publish(const CThostFtdcDepthMarketDataField& q, bool flush_now = true);

  // ---- order side (orders.cpp) ----
  void order_insert(Conn& c, const CThostFtdcInputOrderField& in, int32_t request_id,
                    std::string& out);
  void order_action(Conn& c, const CThostFtdcInputOrderActionField& in, int32_t request_id,
                    std::string& out);
  void comb_action(Conn& c, const CThostFtdcInputCombActionField& in, int32_t request_id,
                   std::string& out);
  void exec_order_insert(Conn& c, const CThostFtdcInputExecOrderField& in, int32_t request_id,
                         std::string& out);
  void match_resting(const std::string& instrument);
  // Matches one working order against the market; appends its returns to `own` (the placing
  // connection) and to every other session of the investor. Returns true when the order is
  // finished.
  bool match_order(size_t order_index, Conn* placer, std::string& own);
  void fill(size_t order_index, double price, int volume, Conn* placer, std::string& own);
  std::string new_com_trade_id();
  int investor_of(size_t order_index) const;
  const CThostFtdcInvestorPositionDetailField& add_lot(
      const Investor& inv, const CThostFtdcInstrumentField& ins, const CThostFtdcTradeField& t,
      const char* type, double margin, double exch_margin, const std::string& comb_id);
  static void advance(CThostFtdcOrderField& o, int volume);
  CThostFtdcTradeField make_trade(const CThostFtdcOrderField& o,
                                  const CThostFtdcInstrumentField& ins,
                                  const std::string& direction, double price, int volume,
                                  const char* type);
  void report_fill(size_t order_index, int investor,
                   std::vector<const CThostFtdcTradeField*> trades, Conn* placer, std::string& own);
  bool match_combo(size_t order_index, const Combo& combo, Conn* placer, std::string& own);
  void fill_combo(size_t order_index, const Combo& combo, double p0, double p1, int volume,
                  Conn* placer, std::string& own);
  void finish_cancel(size_t order_index, const char* why, Conn* placer, std::string& own);
  void private_return(int investor, Conn* placer, std::string& own, const std::string& frames);
  void refresh_books(int investor);    // account and position summaries (for queries)
  void refresh_account(int investor);  // account only, from the open lots (cheap, for order checks)
  std::vector<size_t>& open_lots();
  void prune_open_lots();
  // A close lowers the first-open-first-close count of the instrument's lots on one side, oldest
  // first, whichever lots give up the volume (a combine or split leaves the count where it was).
  void count_down(const std::string& investor, const std::string& instrument,
                  const std::string& direction, const std::string& hedge, int volume);
  void replay_private_flow(Conn& c, std::string& out);
  void flush_md();
  void feed_stop_and_join();
  void launch_feed(std::function<void()> body);
  bool feed_sleep_until(Clock::time_point due);
  void wait_for_room(std::unique_lock<std::mutex>& lk);

  State state_;
  std::mutex mu_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int wake_rd_ = -1, wake_wr_ = -1;
  std::atomic<bool> wake_pending_{false};
  int td_listen_ = -1, md_listen_ = -1;
  std::vector<std::unique_ptr<Conn>> conns_;
  bool refuse_ = false;
  double connect_delay_ = 0;
  std::map<std::string, std::deque<Fault>> faults_;
  std::map<std::string, int> drop_before_;  // request name -> the reason of its drop
  std::vector<RequestLog> log_;

  std::thread feed_;
  std::atomic<bool> feed_stop_{false};
  std::mutex feed_mu_;
  std::condition_variable feed_cv_;  // with feed_mu_: feed timing and its end
  std::condition_variable room_cv_;  // with mu_: a lagging reader has drained
  bool feed_running_ = false;
  std::atomic<long> ticks_sent_{0};

  struct Working {
    size_t order;  // index into state_.orders
    int investor;
    double frozen_margin_per_lot, frozen_commission_per_lot;
  };
  std::vector<Working> working_;
  std::vector<size_t> open_lots_;  // indices of position details with volume left
  bool open_lots_ready_ = false;
  bool fault_trade_first_ = false, fault_duplicate_ = false, fault_hold_ = false;
  std::string held_return_;
  int held_investor_ = -1;
  int fault_drop_reason_ = 0;                     // orders still queueing, in time priority
  std::map<int, std::vector<std::string>> flow_;  // private returns of each investor, for a restart
  int next_sysid_ = 1, next_trade_id_ = 1, next_local_id_ = 1, next_broker_seq_ = 1, next_exec_ = 1;
  int next_com_trade_id_ = 0;
  std::map<size_t, std::string> combo_trade_id_;  // combination open order -> its ComTradeID  // 0:
                                                  // not yet set from the scenario's combinations
  // per investor and position key: the day's open/close volumes and amounts, close profit and
  // commission
  struct PosDay {
    int open_volume = 0, close_volume = 0;
    double open_amount = 0, close_amount = 0, close_by_date = 0, close_by_trade = 0, commission = 0;
  };
  std::map<std::string, PosDay> pos_day_;
  std::map<int, double> commission_, close_profit_, cash_in_;  // per investor, today
};

}  // namespace simfront
