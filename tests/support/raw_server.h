// Loopback TCP servers for HTTP failures that a well-behaved server cannot
// produce: a connection closed without an answer, a body shorter than its
// Content-Length, a listener that never answers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fd.h"

namespace tarnwick::testing {

// A socket listening on 127.0.0.1 on a free port.
inline UniqueFd listenLoopback(int* port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  if (::listen(fd.get(), 16) != 0) std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Accepts connections but never reads or answers: the kernel completes the
// handshake, so a client connects, sends, and waits for ever.
class SilentListener {
 public:
  SilentListener() : fd_(listenLoopback(&port_)) {}
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int port_ = 0;
  UniqueFd fd_;
};

// Answers the n-th connection with replies[n] (the last one for every later
// connection), written raw after the request's head has been read, then
// closes it. An empty reply closes the connection without a byte.
class RawServer {
 public:
  explicit RawServer(std::vector<std::string> replies)
      : replies_(std::move(replies)), fd_(listenLoopback(&port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The request heads received, in order.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    size_t n = 0;
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      UniqueFd conn(::accept(fd_.get(), nullptr, nullptr));
      if (!conn) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = ::read(conn.get(), buf, sizeof buf);
        if (got <= 0) break;
        head.append(buf, static_cast<size_t>(got));
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(head);
      }
      const std::string& reply = replies_[std::min(n++, replies_.size() - 1)];
      if (!reply.empty()) (void)!::write(conn.get(), reply.data(), reply.size());
    }
  }

  std::vector<std::string> replies_;
  int port_ = 0;
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tarnwick::testing
