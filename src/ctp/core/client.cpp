/*
 * Keeps one TCP connection to a front going from a background thread and lets other threads write
 * to it. run() takes the fronts in turn, connects, splits the byte stream into frames and passes
 * them to the Events callbacks; the front's hello is answered with the topic frame and opens the
 * link for send(). After a break it closes the socket, reports the reason and waits before the
 * next front. mu_ guards the shared state and send_mu_ the writing; where both are needed,
 * send_mu_ is taken first.
 */
#include "client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ctp {

using clock = std::chrono::steady_clock;

bool parse_address(std::string_view addr, std::string& host, int& port) {
  constexpr std::string_view scheme = "tcp://";
  if (addr.substr(0, scheme.size()) != scheme) return false;
  addr.remove_prefix(scheme.size());
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  host.assign(addr.substr(0, colon));
  auto digits = addr.substr(colon + 1);
  // At most five digits keeps p at 99999 or less, so the sum cannot overflow before the range
  // check.
  if (digits.empty() || digits.size() > 5) return false;
  int p = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + (c - '0');
  }
  if (p <= 0 || p > 65535) return false;
  port = p;
  return true;
}

// A running thread holds a shared_ptr to the client, so dropping the outside references does not
// end it; that takes an explicit stop().
Client::~Client() { stop(); }

void Client::add_front(const std::string& addr) {
  std::lock_guard<std::mutex> g(mu_);
  fronts_.push_back(addr);
}

void Client::set_topics(int private_resume, int public_resume) {
  std::lock_guard<std::mutex> g(mu_);
  // A negative value leaves the setting as it is. run() reads both when a hello arrives, so a
  // later change waits for the next hello.
  if (private_resume >= 0) private_resume_ = private_resume;
  if (public_resume >= 0) public_resume_ = public_resume;
}

void Client::start() {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true)) return;
  // The thread keeps the client alive, so an owner destroyed from inside a callback cannot pull it
  // away.
  auto self = shared_from_this();
  thread_ = std::thread([self] { self->run(); });
  thread_id_ = thread_.get_id();
}

void Client::stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    // Shutting down wakes a blocked poll, recv or send, while closing stays with the client's
    // thread, which may still be using the descriptor.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }
  cv_.notify_all();
  if (thread_.joinable()) {
    // When a callback calls stop(), the thread cannot join itself; it is detached and run() ends
    // after the callback returns.
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();
    else
      thread_.join();
  }
}

void Client::join() {
  // never started, or asked from a callback (the thread would wait for itself)
  if (!started_ || std::this_thread::get_id() == thread_id_) return;
  std::unique_lock<std::mutex> lk(mu_);
  // Waits for the flag rather than joining thread_, so several callers can wait and stop() still
  // has a thread to join.
  cv_.wait(lk, [&] { return ended_; });
}

SimHelloField Client::hello() const {
  std::lock_guard<std::mutex> g(mu_);
  return hello_;
}

std::string Client::front_addr() const {
  std::lock_guard<std::mutex> g(mu_);
  return front_;
}

int Client::send(const std::string& frame, int32_t request_id, bool query) {
  // Held for the whole write, so frames do not interleave and close_current() cannot close fd
  // halfway through.
  std::lock_guard<std::mutex> sg(send_mu_);
  int fd;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!connected_ || fd_ < 0 || write_failed_) return -1;
    fd = fd_;
    if (query) {
      auto now = clock::now();
      // Drops send times a second old or more. With QryFreq 1, a query at 0.0 s makes one at 0.4 s
      // return -3, while one at 1.0 s passes. A limit of 0 or less is not applied.
      while (!recent_.empty() && now - recent_.front() >= std::chrono::seconds(1))
        recent_.pop_front();
      if (hello_.MaxPending > 0 && int(pending_.size()) >= hello_.MaxPending) return -2;
      if (hello_.QryFreq > 0 && int(recent_.size()) >= hello_.QryFreq) return -3;
      recent_.push_back(now);
      pending_.insert(request_id);
    }
  }
  const char* p = frame.data();
  size_t left = frame.size();
  while (left > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process.
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The reader notices the shut-down socket and reports the break.
      write_failed_ = true;
      ::shutdown(fd, SHUT_RDWR);
      return -1;
    }
    p += n;
    left -= size_t(n);
  }
  return 0;
}

int Client::connect_front(const std::string& addr) {
  std::string host;
  int port = 0;
  if (!parse_address(addr, host, port)) return -1;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
    return -1;
  int fd = -1;
  for (addrinfo* ai = res; ai && fd < 0 && !stopping_; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    // Non-blocking during the connect only, so poll can limit each address to two seconds.
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
      rc = ::poll(&pfd, 1, 2000) == 1 ? 0 : -1;
      int err = 0;
      socklen_t len = sizeof err;
      // POLLOUT also comes when the connect failed; SO_ERROR tells the two apart.
      if (rc == 0 && (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0)) rc = -1;
    }
    if (rc < 0) {
      ::close(fd);
      fd = -1;
      continue;
    }
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ::freeaddrinfo(res);
  return fd;
}

bool Client::wait_backoff() {
  std::unique_lock<std::mutex> lk(mu_);
  // stop() sets stopping_ under mu_ and then notifies, so the wait ends early and no wakeup is
  // lost.
  cv_.wait_for(lk, std::chrono::milliseconds(1000), [&] { return stopping_.load(); });
  return !stopping_;
}

void Client::close_current() {
  std::lock_guard<std::mutex> sg(send_mu_);
  std::lock_guard<std::mutex> g(mu_);
  connected_ = false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  pending_.clear();
  recent_.clear();
}

void Client::run() {
  size_t next = 0;
  std::string buf;
  std::vector<FrameView> views;
  while (!stopping_) {
    std::string addr;
    {
      std::lock_guard<std::mutex> g(mu_);
      // next keeps counting after successful connections too, so a break moves on to the following
      // front: with two fronts the order is 0, 1, 0.
      if (!fronts_.empty()) addr = fronts_[next++ % fronts_.size()];
    }
    if (addr.empty()) {
      if (!wait_backoff()) break;
      continue;
    }
    int fd = connect_front(addr);
    if (fd < 0) {
      if (!wait_backoff()) break;
      continue;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      // stop() may have run during the connect, when fd_ was still -1 and there was nothing to
      // shut down. Checking under mu_ means one side sees the other.
      if (stopping_) {
        ::close(fd);
        break;
      }
      fd_ = fd;
      front_ = addr;
    }
    write_failed_ = false;
    buf.clear();
    int reason = REASON_READ_FAIL;
    bool up = false;
    char chunk[65536];
    while (!stopping_) {
      pollfd pfd{fd, POLLIN, 0};
      // The 200 ms limit lets the loop recheck stopping_ and write_failed_ even when the front is
      // silent.
      int pr = ::poll(&pfd, 1, 200);
      if (pr < 0 && errno == EINTR) continue;
      if (stopping_) break;
      if (write_failed_) {
        reason = REASON_WRITE_FAIL;
        break;
      }
      if (pr == 0) continue;
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        reason = write_failed_ ? REASON_WRITE_FAIL : REASON_READ_FAIL;
        break;
      }
      buf.append(chunk, size_t(n));
      views.clear();
      size_t off = 0;
      bool bye = false, broken = false;
      while (true) {
        FrameView f;
        long used = parse_frame(buf.data() + off, buf.data() + buf.size(), f);
        if (used == 0) break;
        if (used < 0) {
          broken = true;
          break;
        }
        off += size_t(used);
        if (f.msg == ANY_SimHello) {
          SimHelloField h;
          if (f.rec) decode_record(f, h);
          std::string topic;
          SimTopicField t;
          {
            // This lock must end before send() below, which takes mu_ itself; connected_ must also
            // be set by then, or send() returns -1.
            std::lock_guard<std::mutex> g(mu_);
            hello_ = h;
            t.PrivateResume = private_resume_;
            t.PublicResume = public_resume_;
          }
          put_frame(topic, ANY_SimTopic, 0, true, nullptr, &t);
          connected_ = true;
          up = true;
          send(topic, 0, false);
          // Frames gathered before a repeated hello go out first, keeping the order of the stream.
          if (!views.empty()) {
            events_->on_frames(views.data(), views.size());
            views.clear();
          }
          events_->on_connected();
          continue;
        }
        if (f.msg == ANY_SimBye) {
          SimByeField b;
          if (f.rec) decode_record(f, b);
          reason = b.Reason;
          bye = true;
          break;
        }
        if (!up) continue;  // nothing is delivered before the front said hello
        // The last answer frees the query's slot under MaxPending; an id that is not pending is
        // ignored.
        if (f.flags & FLAG_LAST) {
          std::lock_guard<std::mutex> g(mu_);
          pending_.erase(f.request_id);
        }
        views.push_back(f);
      }
      // The views point into buf, so they are delivered before the erase. Complete frames ahead of
      // a bye or a broken frame are still delivered.
      if (!views.empty() && !stopping_) events_->on_frames(views.data(), views.size());
      if (broken) reason = REASON_BAD_PACKET;
      if (bye || broken) break;
      buf.erase(0, off);
    }
    // Closing first means connected() is already false and the query counts are empty when
    // on_disconnected runs.
    close_current();
    if (stopping_) break;
    if (up) events_->on_disconnected(reason);
    if (!wait_backoff()) break;
  }
  close_current();
  std::lock_guard<std::mutex> g(mu_);
  ended_ = true;
  cv_.notify_all();
}

}  // namespace ctp
