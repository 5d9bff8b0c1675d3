/*
 * Keeps credentials in the desktop keyring through libsecret, one text value per entry name. Each
 * operation hands a blocking call to with_timeout, which runs it on a detached thread and waits
 * for the result. A failure in the call crosses back as text and is rethrown as the Error that
 * unreachable builds.
 */
#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/credential_store.h"
#include "platform/error.h"

namespace qb {
namespace {

const SecretSchema* schema() {
  // Static, so a worker that outlives its caller still has a valid schema. The null name ends the
  // attribute list.
  static const SecretSchema kSchema = {
      "org.quillbin.Credential",
      SECRET_SCHEMA_NONE,
      {{"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

constexpr auto kTimeout = std::chrono::seconds(8);

Error unreachable(const std::string& detail) {
  return failure("无法访问系统凭据存储（Secret Service）: " + detail);
}

// Runs a blocking libsecret call on its own thread so that a keyring waiting
// on an unlock prompt cannot hang the request forever.
template <typename T>
T with_timeout(std::function<T()> call) {
  struct State {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<T> value;
    std::string error;
  };
  // Owned jointly by caller and worker: after a timeout this frame is gone, and the late result
  // lands in the state the worker still holds.
  auto st = std::make_shared<State>();
  std::thread([st, call = std::move(call)] {
    std::optional<T> v;
    std::string err;
    try {
      v = call();
    } catch (const std::exception& e) {
      err = e.what();
    }
    std::lock_guard<std::mutex> g(st->m);
    st->value = std::move(v);
    st->error = std::move(err);
    st->done = true;
    st->cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lk(st->m);
  // The predicate covers a worker that finished before the wait began. A timeout does not cancel
  // the call, so a store or clear may still take effect later.
  if (!st->cv.wait_for(lk, kTimeout, [&] { return st->done; })) {
    throw unreachable("等待超时（密钥环可能已锁定）");
  }
  if (!st->error.empty()) throw unreachable(st->error);
  return std::move(*st->value);
}

std::string take_error(GError* error) {
  std::string msg = error && error->message ? error->message : "未知错误";
  if (error) g_error_free(error);
  return msg;
}

class SecretServiceStore : public CredentialStore {
 public:
  std::optional<std::string> get(const std::string& entry) override {
    // Captured by value because the worker can outlive the caller's reference. An empty inner
    // optional means no such entry, which is not an error.
    return with_timeout<std::optional<std::string>>([entry]() -> std::optional<std::string> {
      GError* error = nullptr;
      gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "entry",
                                                  entry.c_str(), nullptr);
      if (error) throw std::runtime_error(take_error(error));
      if (!secret) return std::nullopt;
      std::string out(secret);
      secret_password_free(secret);
      return out;
    });
  }

  void set(const std::string& entry, const std::string& value) override {
    with_timeout<bool>([entry, value]() {
      GError* error = nullptr;
      std::string label = "Quillbin " + entry;
      gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                               value.c_str(), nullptr, &error, "entry",
                                               entry.c_str(), nullptr);
      if (error || !ok) throw std::runtime_error(take_error(error));
      return true;
    });
  }

  void remove(const std::string& entry) override {
    with_timeout<bool>([entry]() {
      GError* error = nullptr;
      // The result is ignored because it is also false when nothing matched; removing an absent
      // entry therefore succeeds.
      secret_password_clear_sync(schema(), nullptr, &error, "entry", entry.c_str(), nullptr);
      if (error) throw std::runtime_error(take_error(error));
      return true;
    });
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() {
  return std::make_shared<SecretServiceStore>();
}

}  // namespace qb
