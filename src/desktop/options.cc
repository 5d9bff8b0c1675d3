/*
 * Walks the arguments once, left to right, over an Options that starts from its defaults; a
 * repeated --port leaves the last value.
 */
#include "desktop/options.h"

#include <stdexcept>

namespace qb::desktop {

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-browser") {
      o.open_browser = false;
    } else if (a == "--port" && i + 1 < argc) {
      size_t used = 0;
      int port = std::stoi(argv[++i], &used);
      // stoi stops at the first non-digit: 80x gives used 2 against size 3 and is refused.
      if (used != std::string(argv[i]).size() || port < 1 || port > 65535) {
        throw std::invalid_argument("端口无效: " + std::string(argv[i]));
      }
      o.port = port;
    } else {
      throw std::invalid_argument("未知参数: " + a);
    }
  }
  return o;
}

}  // namespace qb::desktop
