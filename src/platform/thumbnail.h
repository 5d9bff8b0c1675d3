#pragma once
// Small previews of photos, for pages that show a photo whose file is gone
// once it was read (camera shots). Leptonica decodes and encodes.
//
// Pure functions; safe from any number of threads.

#include <optional>
#include <string>
#include <string_view>

namespace qb {

// A JPEG copy of the JPEG `jpeg` whose longer side is at most `max_side`
// pixels (a smaller picture keeps its size); nullopt when `jpeg` does not
// decode.
std::optional<std::string> jpeg_thumbnail(std::string_view jpeg, int max_side = 240);

// "data:image/jpeg;base64,…" of the JPEG bytes, for an <img> src.
std::string jpeg_data_url(std::string_view jpeg);

}  // namespace qb
