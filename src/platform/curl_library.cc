#include "platform/curl_library.h"

#include <dlfcn.h>

namespace tarnwick {

namespace {

#ifdef __APPLE__
// Part of every macOS since 10.x, served from the shared library cache.
constexpr char kSystemCurl[] = "/usr/lib/libcurl.4.dylib";
#else
constexpr char kSystemCurl[] = "libcurl.so.4";
#endif

const char kCannotLoad[] = "无法加载网络组件（libcurl）：";

template <typename Fn>
bool resolve(void* handle, const char* name, Fn* out) {
  *out = reinterpret_cast<Fn>(::dlsym(handle, name));
  return *out != nullptr;
}

}  // namespace

void CurlLibrary::Close::operator()(void* handle) const { ::dlclose(handle); }

CurlLibrary::~CurlLibrary() {
  if (globalCleanup_) globalCleanup_();
}

Result<std::shared_ptr<const CurlLibrary>> loadCurl(const std::string& nameOrPath) {
  auto fail = [](const std::string& why) {
    return Result<std::shared_ptr<const CurlLibrary>>{nullptr, Error(kCannotLoad + why)};
  };
  auto lib = std::make_shared<CurlLibrary>();
  lib->handle_.reset(::dlopen(nameOrPath.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!lib->handle_) {
    const char* why = ::dlerror();
    return fail(why ? why : nameOrPath);
  }
  void* h = lib->handle_.get();
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_global_cleanup) globalCleanup = nullptr;
  const char* missing = nullptr;
  auto need = [&](const char* name, auto* out) {
    if (!resolve(h, name, out) && !missing) missing = name;
  };
  need("curl_global_init", &globalInit);
  need("curl_global_cleanup", &globalCleanup);
  need("curl_easy_init", &lib->easyInit);
  need("curl_easy_setopt", &lib->easySetopt);
  need("curl_easy_perform", &lib->easyPerform);
  need("curl_easy_getinfo", &lib->easyGetinfo);
  need("curl_easy_cleanup", &lib->easyCleanup);
  need("curl_easy_strerror", &lib->easyStrerror);
  need("curl_slist_append", &lib->slistAppend);
  need("curl_slist_free_all", &lib->slistFreeAll);
  if (missing) return fail(nameOrPath + " 中缺少函数 " + missing);
  // Not thread-safe on older libcurl: the wizard's requests come from its
  // one thread.
  if (CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return fail("初始化失败（" + std::string(lib->easyStrerror(rc)) + "）");
  }
  lib->globalCleanup_ = globalCleanup;
  return {std::move(lib), {}};
}

Result<std::shared_ptr<const CurlLibrary>> systemCurl() {
  static const Result<std::shared_ptr<const CurlLibrary>> loaded = loadCurl(kSystemCurl);
  return loaded;
}

}  // namespace tarnwick
