// A loopback TCP proxy in front of the test server that can be told to fall
// silent mid-session, as a server does behind a network partition or on a
// frozen host: after Freeze() it forwards nothing and accepts no connection
// (the kernel still completes new ones), yet closes no socket. It can also
// break a connection at the moment the server answers (CutAtNextAnswer).
// Stop(), or the destructor, closes every socket.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace pgtest {

class FreezingProxy {
 public:
  explicit FreezingProxy(int upstreamPort) : upstreamPort_(upstreamPort) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(0);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 64), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::pipe(wake_), 0);
    thread_ = std::thread([this] { run(); });
  }
  ~FreezingProxy() {
    Stop();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  FreezingProxy(const FreezingProxy&) = delete;
  FreezingProxy& operator=(const FreezingProxy&) = delete;

  int port() const { return port_; }

  // Returns once nothing is forwarded any more.
  void Freeze() { command(Mode::Frozen); }

  // The next answer of the server on any connection is not passed on: that
  // connection is closed instead, on both sides. Everything else, before and
  // after, is forwarded.
  void CutAtNextAnswer() { command(Mode::CutAtAnswer); }

  void Stop() {
    if (!thread_.joinable()) return;
    command(Mode::Stopped);
    thread_.join();
    for (const auto& [client, server] : links_) {
      ::close(client);
      ::close(server);
    }
    links_.clear();
    ::close(listener_);
  }

 private:
  enum class Mode { Forwarding, CutAtAnswer, Frozen, Stopped };

  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
  }

  void command(Mode mode) {
    std::unique_lock lock(mu_);
    wanted_ = mode;
    const char byte = 0;
    EXPECT_EQ(::write(wake_[1], &byte, 1), 1);
    cv_.wait(lock, [&] { return mode_ == mode; });
  }

  void run() {
    while (true) {
      {
        std::lock_guard lock(mu_);
        mode_ = wanted_;
        cv_.notify_all();
        if (mode_ == Mode::Stopped) return;
      }
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
      if (mode_ == Mode::Forwarding || mode_ == Mode::CutAtAnswer) {
        fds.push_back({listener_, POLLIN, 0});
        for (const auto& [client, server] : links_) {
          fds.push_back({client, POLLIN, 0});
          fds.push_back({server, POLLIN, 0});
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) {
        char byte;
        (void)::read(wake_[0], &byte, 1);
        continue;
      }
      // Back to front, so that removing a link keeps the earlier indices.
      for (std::size_t i = (fds.size() - 2) / 2; i-- > 0;) {
        const bool fromClient = fds[2 + 2 * i].revents != 0;
        const bool fromServer = fds[3 + 2 * i].revents != 0;
        if ((fromClient && !forward(links_[i].first, links_[i].second)) || (fromServer && !passAnswer()) ||
            (fromServer && !forward(links_[i].second, links_[i].first))) {
          ::close(links_[i].first);
          ::close(links_[i].second);
          links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(i));
        }
      }
      if (fds[1].revents != 0) accept();
    }
  }

  // False, once, when the answer is to be cut; the proxy forwards again then.
  bool passAnswer() {
    std::lock_guard lock(mu_);
    if (mode_ != Mode::CutAtAnswer) return true;
    mode_ = Mode::Forwarding;
    if (wanted_ == Mode::CutAtAnswer) wanted_ = Mode::Forwarding;
    return false;
  }

  void accept() {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(upstreamPort_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(client);
      ::close(server);
      return;
    }
    links_.emplace_back(client, server);
  }

  // Copies what `from` has to `to`; false when `from` has ended.
  static bool forward(int from, int to) {
    char buffer[65536];
    const ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t w = ::send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (w <= 0) return false;
      sent += w;
    }
    return true;
  }

  const int upstreamPort_;
  int listener_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::vector<std::pair<int, int>> links_;  // client, server; the proxy thread's alone
  std::mutex mu_;
  std::condition_variable cv_;
  Mode wanted_ = Mode::Forwarding;
  Mode mode_ = Mode::Forwarding;
};

}  // namespace pgtest
