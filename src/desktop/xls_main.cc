// quillbin-xls: reads one .xls workbook for the program and writes what it
// found as one JSON object on its standard output. It exists so that the
// readers of untrusted BIFF bytes (libgsf, our record walk, libfreexl, which
// overruns its buffers on some damaged files) run apart from the service.
//
//   quillbin-xls PATH MAX_ROWS MAX_CELLS

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/error.h"
#include "platform/xls.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("用法: quillbin-xls 文件 最大行数 最大单元格数\n", stderr);
    return 2;
  }
  std::string out;
  try {
    out = qb::xls::encode_result(qb::xls::read_workbook_in_process(
        argv[1], std::strtoull(argv[2], nullptr, 10), std::strtoull(argv[3], nullptr, 10)));
  } catch (const qb::Error& e) {
    out = qb::xls::encode_error(e);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
