// quillbin-askpass: the GIT_ASKPASS helper. git runs it with its prompt as the
// only argument and reads the answer from its output; the answer comes from
// the running Quillbin over the channel named in the environment.

#include <cstdio>
#include <string>

#include "platform/askpass.h"

int main(int argc, char** argv) {
  std::optional<std::string> answer = qb::askpass_request(argc > 1 ? argv[1] : "");
  if (!answer) return 1;
  std::fwrite(answer->data(), 1, answer->size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
