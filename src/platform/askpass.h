#pragma once
// Hands a secret to the git client without putting it on a command line, in
// the environment or in a file. git runs the GIT_ASKPASS helper
// (quillbin-askpass) with its prompt; the helper asks this process over a
// Unix socket in a private folder, proving itself with a one-time token that
// is useless once the channel closes, and prints the reply for git.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace qb {

namespace fs = std::filesystem;

// Environment variables between the channel and the helper.
inline constexpr const char* ASKPASS_SOCKET_VAR = "QUILLBIN_ASKPASS_SOCKET";
inline constexpr const char* ASKPASS_TOKEN_VAR = "QUILLBIN_ASKPASS_TOKEN";

class AskpassChannel {
 public:
  // Answers git's prompts ("Password for 'https://user@host': ") with
  // `answer(prompt)`; nullopt refuses, and git then fails without asking
  // anyone. Throws qb::Error (kFailure) when the socket cannot be set up.
  AskpassChannel(fs::path helper,
                 std::function<std::optional<std::string>(const std::string&)> answer);
  ~AskpassChannel();
  AskpassChannel(const AskpassChannel&) = delete;
  AskpassChannel& operator=(const AskpassChannel&) = delete;

  // What the git child needs: GIT_ASKPASS and the two variables above. SSH's
  // own askpass is removed so that no other program pops up a prompt.
  std::map<std::string, std::optional<std::string>> environment() const;

 private:
  void serve();

  fs::path helper_;
  std::function<std::optional<std::string>(const std::string&)> answer_;
  fs::path dir_;
  std::string token_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// The helper's side: sends the token and `prompt` to the socket named in the
// environment and returns the reply, or nullopt when refused or unreachable.
std::optional<std::string> askpass_request(const std::string& prompt);

}  // namespace qb
