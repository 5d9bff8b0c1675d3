#pragma once
// The identity of one installation's stock: a random id kept in the data
// directory (installation.json), made by the first call that needs it and
// never changed after. A data package names the installation it came from,
// so that importing one's own export back is recognised.

#include <filesystem>
#include <string>

namespace qb::warehouse::installation {

namespace fs = std::filesystem;

inline constexpr const char* FILE_NAME = "installation.json";

// The data directory's id (32 hex digits), written atomically under the
// directory's lock on first use. A file that cannot be read as one is
// replaced by a new id. Throws qb::Error (kFailure) when it cannot be written.
std::string id(const fs::path& data_dir);

// The id when the data directory has one, else "" (nothing is written).
std::string existing(const fs::path& data_dir);

}  // namespace qb::warehouse::installation
