/*
 * Sends one blocking HTTP request per call through libcurl and returns its status and body. A
 * Transfer on the stack of send links the steps: libcurl passes it to on_body and on_progress,
 * which gather the body and note why they stopped, and failure_text turns those notes or libcurl's
 * code into the message that is thrown. An HTTP error status such as 404 is not a failure here; it
 * comes back in the Response.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "platform/error.h"

namespace qb::http {
namespace {

// libcurl's global set-up is not thread-safe; it runs once, before any handle.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's result code tells only that a callback stopped the transfer, so the flags keep the
// reason for failure_text.
struct Transfer {
  const Request* request = nullptr;
  std::string body;
  bool too_big = false;
  bool cancelled = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Checked before appending, so the body never passes the limit: with a limit of 10 and 8 bytes
  // held, 2 more fit and 3 stop the transfer.
  if (t->body.size() + n > t->request->max_body_bytes) {
    t->too_big = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  t->body.append(data, n);
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl also calls this while no data arrives, so a cancel takes effect during a silent wait.
  if (t->request->cancelled && t->request->cancelled()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

std::string seconds_text(int ms) {
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  // Adding 1000 keeps the leading zeros: 1050 ms gives "1." plus "050", then loses its last zero
  // and reads "1.05".
  std::string s = std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 + 1000).substr(1);
  while (s.back() == '0') s.pop_back();
  return s;
}

std::string megabytes_text(size_t bytes) {
  // Rounds down to whole units of 1048576 bytes but shows at least 1, so a small limit never reads
  // "0 MB".
  return std::to_string(std::max<size_t>(1, bytes >> 20)) + " MB";
}

// The message of a failed transfer. Built from the code alone plus the origin:
// libcurl's own text may quote the whole address.
std::string failure_text(CURLcode code, const Request& request, const Transfer& t) {
  std::string where = origin_of(request.url);
  if (where.empty()) where = "（地址无效）";
  // Own stops are tested before the code, which would otherwise lead to the general text of the
  // default case.
  if (t.cancelled) return CANCELLED_MESSAGE;
  if (t.too_big) {
    return where + " 的应答超过 " + megabytes_text(request.max_body_bytes) + "，已拒绝";
  }
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "请求超时：" + where + " 在 " + seconds_text(request.timeout_ms) + " 秒内没有应答";
    case CURLE_COULDNT_CONNECT:
      return "无法连接到 " + where + "：连接被拒绝或无法到达";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "无法解析服务地址 " + where + " 的主机名";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "无法解析代理服务器的主机名";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return "与 " + where + " 的连接中断，没有收到完整的应答";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return "服务地址无效：只支持 http:// 或 https:// 开头的地址";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      // curl_easy_strerror gives a fixed text for the code, so it cannot quote the address.
      return "与 " + where + " 建立 HTTPS 安全连接失败（" + curl_easy_strerror(code) + "）";
    default:
      return "请求 " + where + " 失败：" + curl_easy_strerror(code);
  }
}

class CurlClient : public Client {
 public:
  Response send(const Request& request) override {
    init_curl_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw failure("无法创建网络请求");
    CURL* h = curl.get();

    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
      list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    // Large bodies would otherwise wait for a "100 Continue" some servers never send.
    list = curl_slist_append(list, "Expect:");
    // libcurl keeps only a pointer to the list, which must therefore outlive curl_easy_perform.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

    Transfer t;
    t.request = &request;
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A redirect comes back as its own 3xx response, and nothing is sent on to the new address.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_ms));
    // Connecting gets at most 20 s of the total: a timeout of 60000 allows 20000, one of 5000
    // allows 5000.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(request.timeout_ms, 20000)));
    // Proxies from the environment serve online services, never this machine.
    curl_easy_setopt(h, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // Progress calls are off by default; without this on_progress would not run and cancelling
    // would have no effect.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // libcurl does not copy the body; the request outlives this blocking call. The explicit size
      // lets the body hold zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
      throw failure("不支持的请求方法 " + request.method);
    }

    CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) throw failure(failure_text(code, request, t));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return Response{static_cast<int>(status), std::move(t.body)};
  }
};

}  // namespace

Client& default_client() {
  // The client has no fields and each send makes its own handle, so callers share no transfer
  // state.
  static CurlClient client;
  return client;
}

// Leaves out user name, password, path and query, and writes the port even when it is the default,
// as :443 for https. An address that does not parse gives "".
std::string origin_of(const std::string& url) {
  init_curl_once();
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  auto part = [&](CURLUPart which, unsigned flags) {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &value, flags) == CURLUE_OK && value) out = value;
    // libcurl allocated the value, so curl_free must release it, after out has its copy.
    curl_free(value);
    return out;
  };
  std::string scheme = part(CURLUPART_SCHEME, 0);
  std::string host = part(CURLUPART_HOST, 0);
  std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (scheme.empty() || host.empty()) return "";
  return scheme + "://" + host + (port.empty() ? "" : ":" + port);
}

}  // namespace qb::http
