#pragma once
// The per-user credential store that keeps secrets (the AI key, passwords or
// tokens of sync addresses) out of every file. On Linux: the Secret Service.

#include <memory>
#include <optional>
#include <string>

namespace qb {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret of `entry`, or nullopt when none is stored. Every call throws
  // qb::Error (kFailure, Chinese message) when the store cannot be reached;
  // an unreachable store is never reported as "no secret".
  virtual std::optional<std::string> get(const std::string& entry) = 0;
  virtual void set(const std::string& entry, const std::string& secret) = 0;
  virtual void remove(const std::string& entry) = 0;
};

// The Secret Service (gnome-keyring, KWallet...) through libsecret. Calls give
// up after a few seconds instead of waiting on an unlock prompt nobody sees.
std::shared_ptr<CredentialStore> make_secret_service_store();

}  // namespace qb
