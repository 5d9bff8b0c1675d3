// The Secret Service adapter against a real keyring daemon (the test command
// starts one in a private D-Bus session and sets QB_REQUIRE_KEYRING).

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/credential_store.h"
#include "platform/error.h"

namespace qb {
namespace {

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("QB_REQUIRE_KEYRING")) GTEST_SKIP() << "no test keyring (run scripts/test)";
  }
};

TEST_F(SecretServiceTest, StoresReadsReplacesAndRemoves) {
  auto store = make_secret_service_store();
  const std::string entry = "test_entry_" + std::to_string(::getpid());
  EXPECT_EQ(store->get(entry), std::nullopt);
  store->set(entry, "sk-first 密钥");
  EXPECT_EQ(store->get(entry), "sk-first 密钥");
  store->set(entry, "sk-second");
  EXPECT_EQ(store->get(entry), "sk-second");
  store->remove(entry);
  EXPECT_EQ(store->get(entry), std::nullopt);
  store->remove(entry);  // removing nothing is fine
}

TEST_F(SecretServiceTest, NoServiceIsAnErrorNotAnEmptySecret) {
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string keep = saved ? saved : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillbin-bus", 1);
  // libsecret caches its connection per process; a fresh process is the
  // honest check, so run this case in a child.
  pid_t pid = fork();
  if (pid == 0) {
    auto store = make_secret_service_store();
    int code = 0;
    try {
      store->get("x");
      code = 1;
    } catch (const Error&) {
    }
    try {
      store->set("x", "y");
      code = 2;
    } catch (const Error&) {
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  setenv("DBUS_SESSION_BUS_ADDRESS", keep.c_str(), 1);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "an unreachable store answered instead of failing";
}

}  // namespace
}  // namespace qb
