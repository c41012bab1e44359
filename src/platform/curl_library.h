// libcurl, opened when the first request is made instead of being linked:
// the HTTP stack and the dozens of libraries it pulls in cost nothing until
// the wizard needs the network, several dialogs after its start. The
// functions the HTTP client uses are resolved once, here and nowhere else.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "platform/error.h"

namespace tarnwick {

// An opened and initialised libcurl. While an object of this type lives the
// library stays loaded; the last owner's release cleans it up and closes it,
// so every easy handle must go before its library does.
class CurlLibrary {
 public:
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_setopt) easySetopt = nullptr;
  decltype(&curl_easy_perform) easyPerform = nullptr;
  decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_easy_strerror) easyStrerror = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;

  CurlLibrary() = default;
  ~CurlLibrary();
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;

 private:
  friend Result<std::shared_ptr<const CurlLibrary>> loadCurl(const std::string& nameOrPath);
  struct Close {
    void operator()(void* handle) const;
  };
  std::unique_ptr<void, Close> handle_;
  decltype(&curl_global_cleanup) globalCleanup_ = nullptr;
};

// Opens the libcurl of that name or path, resolves its functions and
// initialises it. The error says, in Chinese, why it could not be used.
Result<std::shared_ptr<const CurlLibrary>> loadCurl(const std::string& nameOrPath);

// The platform's own libcurl, opened the first time it is asked for; later
// calls give the same library, or the same error.
Result<std::shared_ptr<const CurlLibrary>> systemCurl();

}  // namespace tarnwick
