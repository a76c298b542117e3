// The network side of one API object: one thread that connects to the registered fronts, reads
// frames and hands them on, and after any break reports the reason and connects again about a
// second later.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "wire.h"

namespace ctp {

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Called on the client's own thread. They are never called after stop() has returned on another
  // thread.
  struct Events {
    virtual ~Events() = default;
    virtual void on_connected() = 0;
    virtual void on_disconnected(int reason) = 0;
    virtual void on_frames(const FrameView* frames, size_t n) = 0;
  };

  explicit Client(Events* events) : events_(events) {}
  ~Client();

  void add_front(const std::string& addr);
  void set_topics(int private_resume, int public_resume);
  void start();  // starts the thread once; later calls do nothing
  void stop();   // ends the thread; the caller must not hold a lock the callbacks need (the GIL)
  void join();   // waits until the thread has ended; returns at once when it never started
  bool started() const { return started_; }

  // Sends one complete frame. 0 sent, -1 not connected (or the write failed), -2 too many queries
  // unanswered, -3 too many queries within the last second.
  int send(const std::string& frame, int32_t request_id, bool query);

  bool connected() const { return connected_; }
  SimHelloField hello() const;
  std::string front_addr() const;

 private:
  void run();
  int connect_front(const std::string& addr);
  bool wait_backoff();  // false when stopping
  void close_current();

  Events* events_;
  std::vector<std::string> fronts_;
  int private_resume_ = 2;
  int public_resume_ = 2;

  std::thread thread_;
  std::thread::id thread_id_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> write_failed_{false};
  bool ended_ = false;

  mutable std::mutex mu_;  // guards everything below and the fronts/topics above
  std::condition_variable cv_;
  std::mutex send_mu_;  // one writer at a time on the socket
  int fd_ = -1;
  std::string front_;
  SimHelloField hello_;
  std::set<int32_t> pending_;  // queries sent whose last answer has not come yet
  std::deque<std::chrono::steady_clock::time_point>
      recent_;  // send times of queries in the last second
};

}  // namespace ctp
