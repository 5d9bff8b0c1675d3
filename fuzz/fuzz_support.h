#pragma once
// Shared by the fuzz targets: one scratch folder per process, and input bytes
// written to a file for the readers that take a path.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace qb::fuzz {

namespace fs = std::filesystem;

// A fresh folder below the system temp folder, removed when the process ends.
const fs::path& scratch();

// Writes `bytes` to scratch()/name and returns the path.
fs::path write_input(const std::string& name, std::string_view bytes);

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace qb::fuzz
