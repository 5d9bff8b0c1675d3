#pragma once
// Photos to text: the process-wide OCR engine, and tidying recognised label
// text into one line per component (local rules first, the chat service when
// they cannot).

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ocr_engine.h"
#include "warehouse/services/chat.h"

namespace qb::warehouse {

// The instruction sent with text to tidy; {text} stands for the text.
extern const std::string FORMAT_PROMPT;

// The process-wide engine, created on the first call and kept until the
// process ends. Models come from `res_dir`/tessdata when it holds them, else
// from the system's Tesseract data. Two first calls at once create one
// engine; a failed creation leaves none behind (the next call tries again).
std::shared_ptr<OcrEngine> get_ocr(const std::filesystem::path& res_dir);

// The tidied text of a marked or plain OCR text through the rule parser: one
// line "qty name brand package spec subcat" per photo group, or empty text
// when any group gives no item, or an item without name or category.
std::string format_by_rules(std::string_view text);

// The chat service's tidy-up of `text` (FORMAT_PROMPT), trimmed. Throws as
// ChatClient::complete.
std::string format_text(std::string_view text, const ChatSettings& settings);

}  // namespace qb::warehouse
