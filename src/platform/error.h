#pragma once
// The one error type of the system. Domain code throws it with a kind and a
// Chinese message; the HTTP layer turns the kind into a status in one place.

#include <stdexcept>
#include <string>

namespace qb {

enum class ErrorKind {
  kBadInput,  // 400: the request cannot be carried out as sent
  kNotFound,  // 404: no such category, subcategory, list or record
  kConflict,  // 409: what the request was based on has changed since
  kFailure,   // 500: something failed while working
};

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
};

inline Error bad_input(const std::string& message) {
  return Error(ErrorKind::kBadInput, message);
}
inline Error not_found(const std::string& message) {
  return Error(ErrorKind::kNotFound, message);
}
inline Error conflict(const std::string& message) {
  return Error(ErrorKind::kConflict, message);
}
inline Error failure(const std::string& message) {
  return Error(ErrorKind::kFailure, message);
}

}  // namespace qb
