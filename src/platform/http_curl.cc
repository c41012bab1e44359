// The HTTP client on libcurl. One easy handle per client keeps connections
// open between requests; curl's codes become Chinese texts here and nowhere
// else. libcurl itself is opened by the first request (curl_library.h).
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "config.h"
#include "platform/curl_library.h"
#include "platform/http.h"
#include "platform/utf8.h"

namespace tarnwick {

namespace {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// The address as error texts show it: no query, no fragment, no userinfo.
std::string displayAddress(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  size_t hostStart = url.find("://");
  if (hostStart == std::string_view::npos) return std::string(url);
  hostStart += 3;
  size_t hostEnd = url.find('/', hostStart);
  if (hostEnd == std::string_view::npos) hostEnd = url.size();
  size_t at = url.substr(hostStart, hostEnd - hostStart).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, hostStart)) + std::string(url.substr(hostStart + at + 1));
}

bool isTLSFailure(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

// Why a transfer failed, in the user's language. curl's own message is
// added where ours alone would not say enough; it never holds a header.
std::string describe(const CurlLibrary& curl, CURLcode code, long osErrno,
                     const char* curlMessage) {
  std::string detail = curlMessage && *curlMessage ? curlMessage : curl.easyStrerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "请求超时";
    case CURLE_COULDNT_CONNECT:
      return osErrno == ECONNREFUSED ? "连接被拒绝" : "无法连接到服务器（" + detail + "）";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "无法解析域名（" + detail + "）";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "无法解析代理服务器的域名（" + detail + "）";
    case CURLE_TOO_MANY_REDIRECTS:
      return "重定向次数过多";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "不支持的协议，只能使用 http 或 https（" + detail + "）";
    case CURLE_URL_MALFORMAT:
      return "地址格式不正确";
    default:
      if (isTLSFailure(code)) return "安全连接（TLS）失败（" + detail + "）";
      return "网络错误（" + detail + "）";
  }
}

// Headers a request may receive, all responses together: far more than any
// real exchange, redirects included. Recent libcurl bounds each response's
// headers itself, but not every libcurl a Mac may have.
constexpr size_t kMaxHeaderBytes = 256u << 10;

// Once the body has outgrown this, room for the largest allowed body is
// reserved at once: growing further never copies it, and pages that are
// never written are never resident.
constexpr size_t kReserveWholeAfter = 1u << 20;

// Why the callbacks stopped a transfer.
enum class Stop { none, tooLarge, headersTooLarge, timedOut, noMemory };

// What the callbacks collect during one request. The headers of every
// response pass by (redirects included); only the last one counts. The
// callbacks are called from C and let no exception through.
struct Transfer {
  std::chrono::steady_clock::time_point deadline;
  long status = 0;
  bool hasLocation = false;
  bool finalHeadersDone = false;  // the response that is handed back has begun
  size_t headerBytes = 0;
  Stop stop = Stop::none;
  std::string body;

  // libcurl checks its time limit between reads, but a compressed body is
  // inflated and handed over within one read; so the callbacks check too.
  bool pastDeadline() {
    if (std::chrono::steady_clock::now() < deadline) return false;
    stop = Stop::timedOut;
    return true;
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->pastDeadline()) return 0;
  t->headerBytes += n;
  if (t->headerBytes > kMaxHeaderBytes) {
    t->stop = Stop::headersTooLarge;
    return 0;
  }
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->status = 0;
    t->hasLocation = false;
    t->finalHeadersDone = false;
    t->body.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) t->status = std::strtol(line.data() + sp + 1, nullptr, 10);
  } else if (startsWithNoCase(line, "location:")) {
    t->hasLocation = true;
  } else if (line == "\r\n" || line == "\n") {
    bool redirect = t->status >= 300 && t->status < 400 && t->status != 304 && t->hasLocation;
    t->finalHeadersDone = t->status >= 200 && !redirect;
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (n > 0 && t->pastDeadline()) return 0;
  if (n > httpMaxBodyBytes - t->body.size()) {
    t->stop = Stop::tooLarge;
    return 0;
  }
  try {
    if (t->body.size() + n > t->body.capacity() && t->body.size() + n > kReserveWholeAfter) {
      t->body.reserve(httpMaxBodyBytes);
    }
    t->body.append(data, n);
  } catch (...) {
    t->stop = Stop::noMemory;
    return 0;
  }
  return n;
}

// Owns a curl_slist.
struct HeaderList {
  const CurlLibrary& curl;
  curl_slist* list = nullptr;
  explicit HeaderList(const CurlLibrary& c) : curl(c) {}
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl.slistFreeAll(list); }
  bool append(const std::string& h) {
    curl_slist* next = curl.slistAppend(list, h.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

// Only http and https, for the first request and for every redirect.
bool restrictProtocols(const CurlLibrary& curl, CURL* h) {
#if LIBCURL_VERSION_NUM >= 0x075500  // 7.85.0 brought the string forms
  if (curl.easySetopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
      curl.easySetopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK) {
    return true;
  }
#endif
  // The library opened at run time may be older than the headers; the bit
  // masks, deprecated since 7.85.0, are what such a library knows.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const long web = CURLPROTO_HTTP | CURLPROTO_HTTPS;
  return curl.easySetopt(h, CURLOPT_PROTOCOLS, web) == CURLE_OK &&
         curl.easySetopt(h, CURLOPT_REDIR_PROTOCOLS, web) == CURLE_OK;
#pragma GCC diagnostic pop
}

}  // namespace

struct HttpClient::Impl {
  std::chrono::milliseconds timeout;
  std::string library;  // empty: the platform's own
  bool opened = false;
  Error openErr;
  std::shared_ptr<const CurlLibrary> curl;  // outlives `handle`
  CURL* handle = nullptr;

  Impl(std::chrono::milliseconds t, std::string lib) : timeout(t), library(std::move(lib)) {}
  ~Impl() {
    if (handle) curl->easyCleanup(handle);
  }

  // Opens libcurl and makes the handle on the first request; a failure is
  // that request's, and every later one's.
  Error open() {
    if (opened) return openErr;
    opened = true;
    Result<std::shared_ptr<const CurlLibrary>> lib =
        library.empty() ? systemCurl() : loadCurl(library);
    if (lib.err) return openErr = lib.err;
    curl = std::move(lib.value);
    handle = curl->easyInit();
    if (!handle || !restrictProtocols(*curl, handle)) return openErr = Error("无法初始化网络组件");
    const CurlLibrary& c = *curl;
    c.easySetopt(handle, CURLOPT_NOSIGNAL, 1L);
    c.easySetopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    c.easySetopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    c.easySetopt(handle, CURLOPT_MAXREDIRS, 10L);
    // A proxy's own "200 Connection established" must not pass for the answer.
    c.easySetopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    c.easySetopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    c.easySetopt(handle, CURLOPT_USERAGENT, "tarnwick-setup");
    c.easySetopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
    c.easySetopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    return {};
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout, std::string curlLibrary)
    : impl_(std::make_unique<Impl>(timeout, std::move(curlLibrary))) {}
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::get(const std::string& url,
                                     const std::vector<std::string>& headers) {
  // A control character would end the address early, or change it, on the
  // way to the server; it is shown escaped.
  const bool controlChars = hasControlChar(url);
  const std::string address = controlChars ? quote(displayAddress(url)) : displayAddress(url);
  auto fail = [&](const std::string& why) {
    return Result<HttpResponse>{{}, Error("访问 " + address + " 失败：" + why)};
  };
  // curl would guess a scheme for "host/path"; only explicit web addresses
  // are ever requested.
  if (!startsWithNoCase(url, "http://") && !startsWithNoCase(url, "https://")) {
    return fail("地址必须以 http:// 或 https:// 开头");
  }
  if (controlChars) return fail("地址含有控制字符");
  if (Error err = impl_->open()) return fail(err.text());
  const CurlLibrary& curl = *impl_->curl;

  HeaderList list(curl);
  for (const auto& h : headers) {
    // A line break inside a value would smuggle in another header.
    if (h.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail("请求头含有换行或空字符");
    }
    if (!list.append(h)) return fail("内存不足");
  }

  Transfer t;
  t.deadline = std::chrono::steady_clock::now() + impl_->timeout;
  char message[CURL_ERROR_SIZE] = {0};
  CURL* h = impl_->handle;
  curl.easySetopt(h, CURLOPT_URL, url.c_str());
  curl.easySetopt(h, CURLOPT_HTTPGET, 1L);
  curl.easySetopt(h, CURLOPT_HTTPHEADER, list.list);
  curl.easySetopt(h, CURLOPT_HEADERDATA, &t);
  curl.easySetopt(h, CURLOPT_WRITEDATA, &t);
  curl.easySetopt(h, CURLOPT_ERRORBUFFER, message);
  CURLcode rc = curl.easyPerform(h);
  long osErrno = 0;
  curl.easyGetinfo(h, CURLINFO_OS_ERRNO, &osErrno);
  // Nothing of this request may outlive it inside the handle.
  curl.easySetopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl.easySetopt(h, CURLOPT_HEADERDATA, nullptr);
  curl.easySetopt(h, CURLOPT_WRITEDATA, nullptr);
  curl.easySetopt(h, CURLOPT_ERRORBUFFER, nullptr);

  if (rc == CURLE_OK) {
    long status = 0;
    curl.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return {{status, std::move(t.body)}, Error()};
  }
  std::string why;
  switch (t.stop) {
    case Stop::tooLarge:
      // Refused whole, like an answer that never came.
      return fail("响应内容过大（超过 " + std::to_string(httpMaxBodyBytes >> 20) + " MiB）");
    case Stop::headersTooLarge:
      return fail("响应头过大");
    case Stop::noMemory:
      return fail("内存不足");
    case Stop::timedOut:
      why = describe(curl, CURLE_OPERATION_TIMEDOUT, osErrno, message);
      break;
    case Stop::none:
      why = describe(curl, rc, osErrno, message);
      break;
  }
  if (t.finalHeadersDone) {
    // The answer came back; only its body was cut short.
    return {{t.status, std::move(t.body)}, Error("读取 " + address + " 的响应内容失败：" + why)};
  }
  return fail(why);
}

HttpClient& httpClient() {
  static HttpClient client(httpRequestTimeout);
  return client;
}

}  // namespace tarnwick
