// The shared HTTP client: one libcurl handle for the whole run, libcurl
// itself opened by the first request (a libcurl that cannot be opened fails
// each request with the reason). Only http
// and https are spoken, for the first request and for every redirect (at
// most 10); each request as a whole has a time limit; proxies come from the
// usual environment variables, certificates from the system; connections
// are reused and no cookies are kept. Error texts are in Chinese and name
// the address (without query) and the reason; they never hold a header.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tarnwick {

struct HttpResponse {
  long status = 0;  // 0 when no response came back
  std::string body;
};

class HttpClient {
 public:
  // `curlLibrary` names the libcurl to open, by name or path; empty for the
  // platform's own (tests name others).
  explicit HttpClient(std::chrono::milliseconds timeout, std::string curlLibrary = "");
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET with the given "Name: value" headers. When no response came back,
  // err is set and status is 0. When a response came back but reading its
  // body failed, err is set and status and the body read so far are kept.
  // A body that grows past httpMaxBodyBytes once decoded is refused whole
  // ("响应内容过大", status 0), as is an address holding a control
  // character, before anything is sent. The time limit covers inflating a
  // compressed body too.
  Result<HttpResponse> get(const std::string& url, const std::vector<std::string>& headers = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The client the product uses, with the built-in time limit.
HttpClient& httpClient();

}  // namespace tarnwick
