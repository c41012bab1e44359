#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "platform/http.h"
#include "support/hostile_server.h"
#include "support/loopback_server.h"
#include "support/raw_server.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::HostileServer;
using testing::LoopbackServer;
using testing::RawServer;
using testing::SilentListener;

std::string header(const httplib::Headers& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() ? "<absent>" : it->second;
}

// A port on which nothing listens.
std::string closedPortURL(const std::string& path) {
  int port = 0;
  { testing::listenLoopback(&port); }
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

TEST(HttpClient, ReturnsStatusAndBodyOfEveryAnswerWithTheHeaderSent) {
  LoopbackServer server;
  server.server().Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("got " + req.get_header_value("Authorization"), "text/plain");
  });
  server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<html>nope</html>", "text/html");
  });
  HttpClient client(5s);

  auto ok = client.get(server.url("/ok"), {"Authorization: Bearer k1"});
  EXPECT_FALSE(ok.err) << ok.err.text();
  EXPECT_EQ(ok.value.status, 200);
  EXPECT_EQ(ok.value.body, "got Bearer k1");

  auto missing = client.get(server.url("/missing"));
  EXPECT_FALSE(missing.err) << missing.err.text();
  EXPECT_EQ(missing.value.status, 404);
  EXPECT_EQ(missing.value.body, "<html>nope</html>");
}

TEST(HttpClient, ReusesTheConnectionAndKeepsNoCookies) {
  LoopbackServer server;
  std::vector<int> ports;
  std::vector<std::string> cookies;
  server.server().Get("/c", [&](const httplib::Request& req, httplib::Response& res) {
    ports.push_back(req.remote_port);
    cookies.push_back(req.get_header_value("Cookie"));
    res.set_header("Set-Cookie", "session=abc; Path=/");
    res.set_content("{}", "application/json");
  });
  HttpClient client(5s);
  ASSERT_FALSE(client.get(server.url("/c")).err);
  ASSERT_FALSE(client.get(server.url("/c")).err);
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0], ports[1]);
  EXPECT_EQ(cookies, (std::vector<std::string>{"", ""}));
}

TEST(HttpClient, RefusesAddressesThatAreNotExplicitWebAddressesBeforeSending) {
  LoopbackServer server;
  server.server().Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "text/plain");
  });
  const std::string hostPort = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string url;
    std::string why;
  };
  const Case cases[] = {
      {hostPort + "/x", "地址必须以 http:// 或 https:// 开头"},
      {"file:///etc/passwd", "地址必须以 http:// 或 https:// 开头"},
      {"ftp://" + hostPort + "/x", "地址必须以 http:// 或 https:// 开头"},
      {"", "地址必须以 http:// 或 https:// 开头"},
  };
  HttpClient client(5s);
  for (const Case& c : cases) {
    auto r = client.get(c.url);
    EXPECT_EQ(r.value.status, 0) << c.url;
    EXPECT_EQ(r.err.text(), "访问 " + c.url + " 失败：" + c.why);
  }
  EXPECT_TRUE(server.seen().empty());

  // The scheme is compared without regard to case.
  auto upper = client.get("HTTP://" + hostPort + "/x");
  EXPECT_FALSE(upper.err) << upper.err.text();
  EXPECT_EQ(upper.value.status, 200);
}

// A control character would cut the address short or change it on the way
// to the server (a NUL ends it for libcurl).
TEST(HttpClient, RefusesAddressesHoldingControlCharactersBeforeSending) {
  RawServer server({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"});
  for (const std::string& tail : {std::string("/a\0b", 4), std::string("/a\nb"),
                                  std::string("/a\tb"), std::string("/a\x7F")}) {
    HttpClient client(5s);
    const std::string url = server.url(tail);
    auto r = client.get(url);
    EXPECT_EQ(r.value.status, 0);
    EXPECT_EQ(r.err.text(), "访问 " + quote(url) + " 失败：地址含有控制字符");
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, RefusesHeadersWithLineBreaksWithoutNamingThem) {
  LoopbackServer server;
  HttpClient client(5s);
  auto r = client.get(server.url("/x"), {"Authorization: Bearer sk-secret\r\nX-Evil: 1"});
  EXPECT_EQ(r.value.status, 0);
  EXPECT_EQ(r.err.text(), "访问 " + server.url("/x") + " 失败：请求头含有换行或空字符");
  EXPECT_TRUE(server.seen().empty());
}

TEST(HttpClient, FollowsRedirectsButSendsAuthorizationOnlyToTheSameOrigin) {
  LoopbackServer first, second;
  std::mutex mu;
  std::vector<std::string> arrived;  // "port path Authorization", in order
  auto record = [&](int port, const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu);
    arrived.push_back(std::to_string(port) + " " + req.path + " " +
                      header(req.headers, "Authorization"));
  };
  second.server().Get("/target", [&](const httplib::Request& req, httplib::Response& res) {
    record(second.port(), req);
    res.set_content("there", "text/plain");
  });
  first.server().Get("/away", [&](const httplib::Request& req, httplib::Response& res) {
    record(first.port(), req);
    res.set_redirect(second.url("/target"));
  });
  first.server().Get("/home", [&](const httplib::Request& req, httplib::Response& res) {
    record(first.port(), req);
    res.set_redirect("/target");
  });
  first.server().Get("/target", [&](const httplib::Request& req, httplib::Response& res) {
    record(first.port(), req);
    res.set_content("here", "text/plain");
  });
  HttpClient client(5s);

  auto away = client.get(first.url("/away"), {"Authorization: Bearer sk-secret"});
  ASSERT_FALSE(away.err) << away.err.text();
  EXPECT_EQ(away.value.body, "there");
  auto home = client.get(first.url("/home"), {"Authorization: Bearer sk-secret"});
  ASSERT_FALSE(home.err) << home.err.text();
  EXPECT_EQ(home.value.body, "here");

  const std::string p1 = std::to_string(first.port()), p2 = std::to_string(second.port());
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(arrived, (std::vector<std::string>{
                         p1 + " /away Bearer sk-secret",
                         p2 + " /target <absent>",  // same host, other port: another origin
                         p1 + " /home Bearer sk-secret",
                         p1 + " /target Bearer sk-secret",
                     }));
}

TEST(HttpClient, RedirectFailures) {
  LoopbackServer server;
  server.server().Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/passwd");
  });
  // /hop/N redirects to /hop/N-1; /hop/0 answers.
  server.server().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(n - 1));
    }
  });
  HttpClient client(5s);

  auto file = client.get(server.url("/file"));
  EXPECT_EQ(file.value.status, 0);
  EXPECT_EQ(file.value.body, "");
  EXPECT_NE(file.err.text().find("访问 " + server.url("/file") + " 失败：不支持的协议"),
            std::string::npos)
      << file.err.text();

  auto ten = client.get(server.url("/hop/10"));
  EXPECT_FALSE(ten.err) << ten.err.text();
  EXPECT_EQ(ten.value.body, "arrived");

  auto eleven = client.get(server.url("/hop/11"));
  EXPECT_EQ(eleven.value.status, 0);
  EXPECT_EQ(eleven.err.text(), "访问 " + server.url("/hop/11") + " 失败：重定向次数过多");
}

TEST(HttpClient, ConnectionFailuresNameTheAddressWithoutQueryOrUserinfo) {
  HttpClient client(300ms);
  const std::string refused = closedPortURL("/v1/models");
  auto r = client.get(refused);
  EXPECT_EQ(r.value.status, 0);
  EXPECT_EQ(r.err.text(), "访问 " + refused + " 失败：连接被拒绝");

  // The userinfo ends at its last "@": a password may hold one too. (This
  // libcurl refuses such an address; another may try it.)
  const std::string twoAts = "http://user:pw@secret@" + refused.substr(7);
  const std::string text = client.get(twoAts).err.text();
  EXPECT_EQ(text.substr(0, text.find("失败：")), "访问 " + refused + " ") << text;

  SilentListener silent;
  const std::string withSecrets =
      "http://user:pw-secret@" + silent.url("/doc").substr(7) + "?token=q-secret#frag";
  auto slow = client.get(withSecrets, {"Authorization: Bearer sk-secret"});
  EXPECT_EQ(slow.value.status, 0);
  EXPECT_EQ(slow.err.text(), "访问 " + silent.url("/doc") + " 失败：请求超时");
}

TEST(HttpClient, KeepsStatusAndPartialBodyWhenTheBodyIsCutShort) {
  RawServer server({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\":"});
  HttpClient client(5s);
  auto r = client.get(server.url("/v1/models"));
  EXPECT_EQ(r.value.status, 200);
  EXPECT_EQ(r.value.body, "{\"data\":");
  EXPECT_NE(r.err.text().find("读取 " + server.url("/v1/models") + " 的响应内容失败"),
            std::string::npos)
      << r.err.text();
}

TEST(HttpClient, AConnectionClosedWithoutAnAnswerIsNoResponse) {
  RawServer server({""});
  HttpClient client(5s);
  auto r = client.get(server.url("/x"));
  EXPECT_EQ(r.value.status, 0);
  EXPECT_NE(r.err.text().find("访问 " + server.url("/x") + " 失败："), std::string::npos)
      << r.err.text();
}

// Every answer's body is bounded once decoded, however it arrives; one past
// the bound is refused whole, and the client can be used again.
TEST(HttpClient, RefusesBodiesPastSixteenMiBOnceDecoded) {
  const std::string exact(16u << 20, 'x');
  struct Case {
    const char* name;
    HostileServer::Reply reply;
    size_t size;  // what arrives; 0: refused
  };
  const Case cases[] = {
      {"16 MiB", HostileServer::answer(200, exact), exact.size()},
      {"16 MiB and a byte", HostileServer::answer(200, exact + "x"), 0},
      {"a body without end", HostileServer::endless(std::string(4096, 'x')), 0},
      {"4 MiB of gzip inflating to 4 GiB", HostileServer::gzipBomb(4096), 0},
      {"16 MiB of gzip inflating to 16 MiB", HostileServer::gzipBomb(16), 16u << 20},
  };
  HttpClient client(8s);
  for (const Case& c : cases) {
    HostileServer server({c.reply});
    const auto start = std::chrono::steady_clock::now();
    auto r = client.get(server.url("/v1/models"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s + 5s) << c.name;
    if (c.size) {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.text();
      EXPECT_EQ(r.value.body.size(), c.size) << c.name;
    } else {
      EXPECT_EQ(r.value.status, 0) << c.name;
      EXPECT_EQ(r.value.body, "") << c.name;
      EXPECT_EQ(r.err.text(),
                "访问 " + server.url("/v1/models") + " 失败：响应内容过大（超过 16 MiB）")
          << c.name;
    }
  }
}

TEST(HttpClient, RefusesHeadersWithoutEnd) {
  HostileServer::Reply flood = HostileServer::endless("X-Pad: " + std::string(1000, 'a') + "\r\n");
  flood.head = "HTTP/1.1 200 X\r\n";
  HostileServer server({flood});
  HttpClient client(8s);
  auto r = client.get(server.url("/api.json"));
  EXPECT_EQ(r.value.status, 0);
  EXPECT_EQ(r.err.text(), "访问 " + server.url("/api.json") + " 失败：响应头过大");
}

// libcurl is opened by the first request. One that is not there, or a
// library without libcurl's functions, fails every request with the reason
// and sends nothing.
TEST(HttpClient, ALibcurlThatCannotBeOpenedFailsEachRequestWithTheReason) {
#ifdef __APPLE__
  const std::string notCurl = "/usr/lib/libz.1.dylib";
#else
  const std::string notCurl = "libz.so.1";
#endif
  struct Case {
    std::string library;
    std::string reason;  // the start of it
  };
  const Case cases[] = {
      {"libtarnwick-absent.so.4", "无法加载网络组件（libcurl）：libtarnwick-absent.so.4"},
      {notCurl, "无法加载网络组件（libcurl）：" + notCurl + " 中缺少函数 curl_global_init"},
  };
  RawServer server({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}"});
  for (const Case& c : cases) {
    HttpClient client(5s, c.library);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = client.get(server.url("/v1/models"), {"Authorization: Bearer sk-secret"});
      EXPECT_EQ(r.value.status, 0);
      const std::string prefix = "访问 " + server.url("/v1/models") + " 失败：" + c.reason;
      EXPECT_EQ(r.err.text().substr(0, prefix.size()), prefix) << r.err.text();
    }
  }
  EXPECT_TRUE(server.requests().empty());
}

// Takes the whole built-in limit of eight seconds.
TEST(HttpClient, TheProductClientGivesUpOnASilentServerAfterEightSeconds) {
  SilentListener silent;
  auto start = std::chrono::steady_clock::now();
  auto r = httpClient().get(silent.url("/api.json"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.value.status, 0);
  EXPECT_EQ(r.err.text(), "访问 " + silent.url("/api.json") + " 失败：请求超时");
  EXPECT_GE(took, 7500ms);
  EXPECT_LT(took, 30s);
}

}  // namespace
}  // namespace tarnwick
