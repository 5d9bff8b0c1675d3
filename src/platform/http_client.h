#pragma once
// Outgoing HTTP requests (the chat service, the local model list, the release
// check). One real implementation on libcurl; callers hold the interface.
//
// No request is retried and redirects are not followed. Only http and https
// addresses are accepted. Transport failures throw qb::Error (kFailure) with a
// Chinese message that names what failed and where (scheme, host and port;
// never the path, the query, user information or any header), so a message
// can be shown to the user as it is.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qb::http {

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent with POST
  // Whole exchange, connecting included; past it the call fails.
  int timeout_ms = 30000;
  // Answers longer than this are refused instead of being held in memory.
  std::size_t max_body_bytes = std::size_t{4} << 20;
  // Polled while the exchange runs; true aborts it (throws CANCELLED_MESSAGE).
  std::function<bool()> cancelled;
};

struct Response {
  int status = 0;
  std::string body;
};

inline constexpr const char* CANCELLED_MESSAGE = "已取消";

class Client {
 public:
  virtual ~Client() = default;
  // The answer of any status (a 4xx or 5xx is an answer, not a failure).
  // Throws qb::Error (kFailure) for an unusable address, a refused or dropped
  // connection, a time-out, an answer over the size limit, or a cancel.
  // Safe to call from several threads at once.
  virtual Response send(const Request& request) = 0;
};

// The process-wide libcurl client.
Client& default_client();

// "http://host:port" of an address, for messages; "" when it has no scheme.
std::string origin_of(const std::string& url);

}  // namespace qb::http
