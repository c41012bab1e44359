// A loopback HTTP server that misbehaves on purpose, one scripted reply per
// connection (the last one repeats): an answer written at once, however
// large; an answer whose body trickles out a byte at a time; a body that
// never ends; a body that stops halfway and waits; or silence until the
// client gives up. Every reply closes its
// connection.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_server.h"

namespace tarnwick::testing {

class HostileServer {
 public:
  struct Reply {
    std::string head;  // status line and headers, blank line included
    std::shared_ptr<const std::string> body;
    std::chrono::milliseconds perByte{0};  // 0: the body in one go
    bool silent = false;                   // read the request, answer nothing
    bool endless = false;                  // the body again and again, until the client goes
    bool hold = false;  // after the body, nothing until the client goes
  };

  // An answer with the given status, extra header lines ("Name: value\r\n")
  // and body; Content-Length is the body's, unless `contentLength` says
  // otherwise (a body shorter than announced).
  static Reply answer(int status, std::string body, const std::string& extraHeaders = "",
                      long contentLength = -1) {
    const long length = contentLength >= 0 ? contentLength : static_cast<long>(body.size());
    return {"HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
                extraHeaders + "Content-Length: " + std::to_string(length) +
                "\r\nConnection: close\r\n\r\n",
            std::make_shared<const std::string>(std::move(body)), std::chrono::milliseconds{0},
            false, false, false};
  }
  // `body` at once, of a longer announced length, then nothing until the
  // client gives up: a transfer that its time limit ends halfway.
  static Reply stalled(std::string body) {
    const long announced = static_cast<long>(body.size()) + 64;
    Reply r = answer(200, std::move(body), "", announced);
    r.hold = true;
    return r;
  }
  // A chunked answer whose one chunk holds `body`, closed before the chunk
  // of length zero that would end it.
  static Reply unfinishedChunks(const std::string& body) {
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", body.size());
    return {"HTTP/1.1 200 X\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n"
            "Connection: close\r\n\r\n",
            std::make_shared<const std::string>(size + body + "\r\n"),
            std::chrono::milliseconds{0}, false, false, false};
  }
  static Reply trickle(int status, std::string body, std::chrono::milliseconds perByte) {
    Reply r = answer(status, std::move(body));
    r.perByte = perByte;
    return r;
  }
  static Reply redirect(const std::string& location) {
    return answer(302, "", "Location: " + location + "\r\n");
  }
  static Reply silence() {
    return {"", nullptr, std::chrono::milliseconds{0}, true, false, false};
  }
  // An answer without a length whose body is `chunk` repeated for ever.
  static Reply endless(std::string chunk) {
    return {"HTTP/1.1 200 X\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n",
            std::make_shared<const std::string>(std::move(chunk)), std::chrono::milliseconds{0},
            false, true, false};
  }
  // A 200 answer whose gzip body of about `mib` KiB inflates to `mib` MiB
  // of zeros.
  static Reply gzipBomb(size_t mib) {
    return answer(200, gzipOfZeros(mib), "Content-Encoding: gzip\r\n");
  }

  // A 200 answer whose body goes gzip-compressed.
  static Reply gzipped(const std::string& body) {
    return answer(200, gzip(body), "Content-Encoding: gzip\r\n");
  }
  static std::string gzip(const std::string& data) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return out;
  }

  // A gzip stream of `mib` MiB of zeros, made cheaply: one MiB compressed,
  // then repeated. Each copy ends in a full flush, which resets the
  // compressor, so every copy after the first (which also holds the header)
  // is the same bytes and decodes on its own. An empty final block and the
  // trailer (the zeros' CRC-32 and length) end it.
  static std::string gzipOfZeros(size_t mib) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    std::string zeros(1u << 20, '\0');
    auto compressOne = [&] {
      std::string out(1u << 16, '\0');
      z.next_in = reinterpret_cast<Bytef*>(zeros.data());
      z.avail_in = static_cast<uInt>(zeros.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      if (deflate(&z, Z_FULL_FLUSH) != Z_OK || z.avail_in != 0 || z.avail_out == 0) std::abort();
      out.resize(out.size() - z.avail_out);
      return out;
    };
    std::string body = compressOne();
    const std::string next = compressOne();
    deflateEnd(&z);
    body.reserve(body.size() + next.size() * mib + 10);
    for (size_t i = 1; i < mib; ++i) body += next;
    body += std::string("\x03\x00", 2);  // final fixed-code block holding nothing
    const uLong crcOfMiB = crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(zeros.data()),
                                 static_cast<uInt>(zeros.size()));
    uLong crc = crc32(0, Z_NULL, 0);
    for (size_t i = 0; i < mib; ++i) crc = crc32_combine(crc, crcOfMiB, 1L << 20);
    const uint32_t length = static_cast<uint32_t>(mib << 20);  // modulo 2^32
    for (uint32_t v : {static_cast<uint32_t>(crc), length}) {
      for (int i = 0; i < 4; ++i) body.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    return body;
  }

  explicit HostileServer(std::vector<Reply> replies)
      : replies_(std::move(replies)), fd_(listenLoopback(&port_)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~HostileServer() {
    stop_ = true;
    thread_.join();
  }
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  size_t connections() const { return connections_; }

 private:
  // Waits up to `ms` for the client to close or for the server to stop;
  // true when the connection is still worth writing to.
  bool clientStillThere(int fd, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!stop_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return true;
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50)));
      if (n > 0) {
        char c;
        if (::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) return false;  // closed by the client
      }
    }
    return false;
  }

  bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0 && !stop_) {
      ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return size == 0;
  }

  void serve() {
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      UniqueFd conn(::accept(fd_.get(), nullptr, nullptr));
      if (!conn) continue;
      const Reply& reply = replies_[std::min(connections_.load(), replies_.size() - 1)];
      ++connections_;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = ::recv(conn.get(), buf, sizeof buf, 0);
        if (got <= 0) break;
        head.append(buf, static_cast<size_t>(got));
      }
      if (reply.silent) {
        while (clientStillThere(conn.get(), 1000)) {
        }
        continue;
      }
      if (!sendAll(conn.get(), reply.head.data(), reply.head.size())) continue;
      const std::string& body = *reply.body;
      if (reply.endless) {
        while (sendAll(conn.get(), body.data(), body.size())) {
        }
        continue;
      }
      if (reply.perByte.count() == 0) {
        if (sendAll(conn.get(), body.data(), body.size()) && reply.hold) {
          while (clientStillThere(conn.get(), 1000)) {
          }
        }
        continue;
      }
      for (size_t i = 0; i < body.size(); ++i) {
        if (!sendAll(conn.get(), body.data() + i, 1)) break;
        if (!clientStillThere(conn.get(), static_cast<int>(reply.perByte.count()))) break;
      }
    }
  }

  std::vector<Reply> replies_;
  int port_ = 0;
  UniqueFd fd_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> connections_{0};
  std::thread thread_;
};

}  // namespace tarnwick::testing
