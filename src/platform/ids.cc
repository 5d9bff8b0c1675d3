/*
 * Builds record ids from kernel random bytes, and formats or parses local wall-clock times. Ids
 * all start in random_bytes, and formatted times pass through local_tm, so a failed system call
 * ends in an exception, not a made-up value.
 */
#include "platform/ids.h"

#include <sys/random.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/error.h"

namespace qb {
namespace {

void random_bytes(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // resumes at `got` until the buffer is full.
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw failure(std::string("生成编号失败: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(r);
  }
}

std::tm local_tm(std::time_t t) {
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) throw failure("读取本地时间失败");
  return tm;
}

std::string format_tm(const std::tm& tm, const char* format) {
  char buf[128];
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace

std::string uuid4_hex() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string short_id(std::string_view prefix) {
  // These 12 digits come from bytes 0 to 5, ahead of the fixed version and variant bits, so all 48
  // bits are random.
  return std::string(prefix) + uuid4_hex().substr(0, 12);
}

std::string local_time_text(std::time_t t, const char* format) {
  return format_tm(local_tm(t), format);
}

std::string local_now_text(const char* format) {
  return local_time_text(std::time(nullptr), format);
}

std::string local_iso_with_offset(std::time_t t) {
  std::tm tm = local_tm(t);
  std::string out = format_tm(tm, "%Y-%m-%dT%H:%M:%S");
  long off = tm.tm_gmtoff;  // seconds east of UTC
  char sign = off < 0 ? '-' : '+';
  // The sign is taken before this, so the divisions work on a positive number: -12600 gives
  // "-03:30".
  if (off < 0) off = -off;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

std::string local_now_iso_with_offset() { return local_iso_with_offset(std::time(nullptr)); }

std::optional<std::tm> parse_local_time(std::string_view text, const char* format) {
  std::string s(text);
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), format, &tm);
  // strptime returns the first unread character, so anything but the terminator means text was
  // left over.
  if (end == nullptr || *end != '\0') return std::nullopt;
  return tm;
}

}  // namespace qb
