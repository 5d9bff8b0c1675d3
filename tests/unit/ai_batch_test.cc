// The AI paths of bulk intake against a stand-in chat service: batches of 40
// lines or rows, reading the answers as models write them, the token totals,
// the bounded pool that keeps input order, failures and cancel.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/text.h"
#include "platform/xlsx.h"
#include "support/chat_double.h"
#include "support/intake_support.h"
#include "warehouse/intake/batch_parser.h"

namespace qb::warehouse::intake {
namespace {

using test::ChatDouble;
using test::error_of;

// The number in each line makes it unique, so a lost, doubled or misplaced item shows up when
// names are compared with numbered_names(n), which builds the same lines without the newline.
std::string numbered_lines(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "第" + std::to_string(i) + "行 10k 0603\n";
  return text;
}

std::vector<std::string> names(const std::vector<ParsedItem>& items) {
  std::vector<std::string> out;
  for (const ParsedItem& item : items) out.push_back(item.name);
  return out;
}

std::vector<std::string> numbered_names(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back("第" + std::to_string(i) + "行 10k 0603");
  return out;
}

class AiBatchTest : public test::TempDirTest {
 protected:
  BatchParser parser() { return BatchParser("sk-batch-key-000", service_.root(), "m"); }
  // Answers each text batch with one item per line, named after the line.
  void echo(int delay_ms = 0) {
    // The delay is captured by value because the service runs this script later, when echo() has
    // already returned.
    service_.script([delay_ms](const ChatDouble::Recorded& r) {
      ChatDouble::Reply reply = ChatDouble::content(ChatDouble::echo_items(r.prompt), 100, 20);
      reply.delay_ms = delay_ms;
      return reply;
    });
  }
  // The path is the same on every call, so a later workbook in one test replaces the earlier file;
  // callers work with the returned bytes.
  std::string workbook(const std::vector<xlsx::Row>& rows) {
    return test::workbook_bytes(dir() / "book.xlsx", rows);
  }
  ChatDouble service_;
};

TEST_F(AiBatchTest, TextGoesOutFortyLinesPerCallIndexedFromZero) {
  echo();
  BatchParser p = parser();
  std::vector<ParsedItem> items = p.parse_text(numbered_lines(85));

  // Batches run at the same time, so the recorded order of requests is not the batch order. The
  // checks in the loop hold for any batch, and the sizes are sorted before they are compared.
  auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 3u);
  std::vector<size_t> sizes;
  for (const auto& r : seen) {
    std::vector<std::string> lines = ChatDouble::batch_lines(r.prompt);
    sizes.push_back(lines.size());
    // Numbering restarts in every batch: the line 第80行 is [0] of the third call, not [80]. The
    // parser has to map an answer's index back within its own batch.
    EXPECT_NE(r.prompt.find("\n[0] "), std::string::npos);
    EXPECT_NE(r.prompt.find("- 必须解析本批全部 " + std::to_string(lines.size()) + " 条, 一条都不能漏。"),
              std::string::npos);
    EXPECT_DOUBLE_EQ(r.body["temperature"].get<double>(), 0.05);
    EXPECT_EQ(r.body["max_tokens"], 8192);
  }
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{5, 40, 40}));
  // Unlike the request order, the item order is fixed: it must follow the input across all three
  // batches.
  EXPECT_EQ(names(items), numbered_names(85));
  // Three calls of 100 + 20 tokens each.
  EXPECT_EQ(p.usage.prompt, 300);
  EXPECT_EQ(p.usage.completion, 60);
  EXPECT_EQ(p.usage.total, 360);
}

TEST_F(AiBatchTest, PromptListsTheTreeAndTheBatchLines) {
  echo();
  // Blank lines, including the one holding only tabs, are dropped before numbering, and the rest
  // are trimmed. That makes the 100nF line [1], although three line breaks and more precede it in
  // the input.
  parser().parse_text("  0603 10k 1%  \n\n\t\n100nF 50V X7R\n");
  auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 1u);
  // This comparison calls the same prompt builder as the parser, so it would still pass if the
  // wording changed. The literal start and end below pin the wording itself.
  EXPECT_EQ(seen[0].prompt, text_batch_prompt({"0603 10k 1%", "100nF 50V X7R"}, category_tree_text()));
  EXPECT_TRUE(seen[0].prompt.starts_with(
      "你是电子元器件仓库管理员。下面有多条元器件描述, 每条可能是单独一行或编号条目。\n"
      "请逐条解析, 输出 JSON 数组, 每项结构:\n"
      R"({"index": 行号, "name": 型号或名称, "brand": 品牌, "package": 封装, "qty": 数量,)"
      "\n"
      R"(  "spec": 电气参数(阻值/容值/耐压/精度/频率等合并), "cat": 一级分类名, "subcat": 子分类名})"
      "\n\n分类体系 (一级分类: 子分类):\n电容: "));
  EXPECT_NE(seen[0].prompt.find("- 必须解析本批全部 2 条, 一条都不能漏。\n"), std::string::npos);
  EXPECT_TRUE(seen[0].prompt.ends_with("\n\n用户文本:\n[0] 0603 10k 1%\n[1] 100nF 50V X7R"));
}

TEST_F(AiBatchTest, BlankTextMakesNoCall) {
  echo();
  // U+3000 is the ideographic space, which must count as white space too. With no line left there
  // is no batch, and so no request.
  EXPECT_TRUE(parser().parse_text(" \n\u3000\n").empty());
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(AiBatchTest, PoolKeepsInputOrderAndStaysBounded) {
  // The first batches answer last: a pool that joined answers as they came
  // would put them at the end.
  service_.script([](const ChatDouble::Recorded& r) {
    ChatDouble::Reply reply = ChatDouble::content(ChatDouble::echo_items(r.prompt));
    // The prompt does not carry a batch number, so the script knows a batch by its first line: 0
    // and 40 start the first two batches.
    bool early = r.prompt.find("\n[0] 第0行") != std::string::npos ||
                 r.prompt.find("\n[0] 第40行") != std::string::npos;
    reply.delay_ms = early ? 300 : 20;
    return reply;
  });
  BatchParser pooled = parser();
  EXPECT_EQ(names(pooled.parse_text(numbered_lines(400))), numbered_names(400));
  // 400 lines at 40 per batch make 10 calls. The peak must exceed 1 to prove that calls overlap,
  // and must not pass the worker limit.
  EXPECT_EQ(service_.requests().size(), 10u);
  EXPECT_GT(service_.peak_concurrency(), 1);
  EXPECT_LE(service_.peak_concurrency(), static_cast<int>(AI_BATCH_WORKERS));
}

TEST_F(AiBatchTest, OneAtATimeGivesTheSameItems) {
  // 90 lines make three batches, and the short delay keeps each call open long enough for an
  // overlap to be seen in the peak.
  echo(5);
  BatchParser sequential = parser();
  sequential.workers = 1;
  EXPECT_EQ(names(sequential.parse_text(numbered_lines(90))), numbered_names(90));
  EXPECT_EQ(service_.peak_concurrency(), 1);
}

TEST_F(AiBatchTest, ReadsAnswersAsModelsWriteThem) {
  struct Case {
    const char* why;
    std::string content;
    std::vector<std::string> names;  // of the items, in order
    std::vector<std::string> raws;
  };
  // The input is always l0, l1, l2, so only indexes 0 to 2 name a line. In the last case "2" gives
  // l2 and 1.9 is cut to 1, giving l1; 3, -1, a missing index and the text "1.5" give an empty
  // raw, but the item itself is kept.
  const Case cases[] = {
      {"bare array", R"([{"index": 0, "name": "A"}, {"index": 1, "name": "B"}])", {"A", "B"}, {"l0", "l1"}},
      {"fenced with json", "```json\n[{\"index\": 1, \"name\": \"B\"}]\n```", {"B"}, {"l1"}},
      {"prose around", "解析结果：[{\"index\": 0, \"name\": \"A\"}] 以上。", {"A"}, {"l0"}},
      {"object with items", R"({"items": [{"index": 0, "name": "A"}]})", {"A"}, {"l0"}},
      {"object with data", R"({"data": [{"index": 2, "name": "C"}]})", {"C"}, {"l2"}},
      {"object with neither", R"({"result": [{"index": 0, "name": "A"}]})", {}, {}},
      {"cut off inside a wrapping object",
       R"({"items": [{"index": 0, "name": "A"}, {"index": 1, "name": "B"}, {"index": 2, "na)",
       {"A", "B"}, {"l0", "l1"}},
      {"elements that are not objects skipped", R"([1, "x", null, {"index": 0, "name": "A"}])",
       {"A"}, {"l0"}},
      {"index as text, as a cut number, out of range, missing",
       R"([{"index": "2", "name": "C"}, {"index": 1.9, "name": "B"}, {"index": 3, "name": "X"},
           {"index": -1, "name": "Y"}, {"name": "Z"}, {"index": "1.5", "name": "W"}])",
       {"C", "B", "X", "Y", "Z", "W"}, {"l2", "l1", "", "", "", ""}},
  };
  for (const Case& c : cases) {
    // Capturing the case by reference works because the parse ends within this iteration and the
    // next one installs a new script.
    service_.script([&](const ChatDouble::Recorded&) { return ChatDouble::content(c.content); });
    std::vector<ParsedItem> items = parser().parse_text("l0\nl1\nl2");
    std::vector<std::string> raws;
    for (const ParsedItem& item : items) raws.push_back(item.raw);
    EXPECT_EQ(names(items), c.names) << c.why;
    EXPECT_EQ(raws, c.raws) << c.why;
  }
}

TEST_F(AiBatchTest, FieldsAreTrimmedTextAndTheCategoryIsMatched) {
  service_.script([](const ChatDouble::Recorded&) {
    // One answer covers the conversions: a number becomes text, null becomes empty, "1,000 pcs"
    // loses its comma and unit, and an unknown member such as "evil" has no effect.
    return ChatDouble::content(R"([
      {"index": 0, "name": " 10k ", "brand": 7, "package": null, "qty": "1,000 pcs",
       "spec": "1% ", "cat": "电阻", "subcat": "贴片电阻", "evil": "dropped"},
      {"index": 1, "name": "STM32F103C8T6", "cat": "不存在的分类xyz", "subcat": "x"},
      {"index": 2, "name": "NE555", "qty": "很多"}])");
  });
  std::vector<ParsedItem> items = parser().parse_text("a\nb\nc");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name, "10k");
  EXPECT_EQ(items[0].brand, "7");
  EXPECT_EQ(items[0].package, "");
  EXPECT_EQ(items[0].qty, "1000");
  EXPECT_EQ(items[0].spec, "1%");
  // The model answers with the category's label, 电阻, while the item stores the key.
  EXPECT_EQ(items[0].cat_key, "resistor");
  EXPECT_EQ(items[0].subcat, "贴片电阻");
  // An unknown category leaves the key unset, and the subcategory "x" that came with it is dropped
  // rather than kept without a parent.
  EXPECT_EQ(items[1].cat_key, std::nullopt);
  EXPECT_EQ(items[1].subcat, "");
  // Missing and unreadable quantities take the default; the review table
  // still lets the user correct them.
  EXPECT_EQ(items[1].qty, "10");
  EXPECT_EQ(items[2].qty, "10");
}

TEST_F(AiBatchTest, CleanUpPassesRunOverAllBatches) {
  service_.script([](const ChatDouble::Recorded& r) {
    bool first = r.prompt.find("\n[0] R1 ") != std::string::npos;
    return ChatDouble::content(first ? R"([{"index": 0, "name": "R1", "spec": "10k 1%"}])"
                                     : R"([{"index": 0, "name": "C5", "spec": "NC"}])");
  });
  std::string text = "R1 10k 1%\n";
  // R1 and 39 fillers make exactly 40 lines, which pushes "C5 NC" into a second batch. The passes
  // then have work in both batches.
  for (int i = 1; i < 40; ++i) text += "filler " + std::to_string(i) + "\n";
  text += "C5 NC\n";
  BatchParser p = parser();
  std::vector<ParsedItem> items = p.parse_text(text);
  // C5 has the spec NC, so it is dropped and counted in dropped_nc. R1 stays and takes its spec as
  // its name.
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "10k 1%");  // a designator is no name
  EXPECT_EQ(p.dropped_nc, 1);
}

TEST_F(AiBatchTest, AFailedBatchFailsTheWholeParse) {
  struct Case {
    const char* why;
    ChatDouble::Reply bad;
    std::string message;
  };
  // Each message carries the service's own body or answer text, so the user can see what came back
  // and not just that the call failed.
  const Case cases[] = {
      {"HTTP 500", {500, "upstream overloaded"}, "AI 接口返回 HTTP 500: upstream overloaded"},
      {"not JSON at all", ChatDouble::content("抱歉，我做不到。"),
       "AI 返回的内容不是有效的 JSON: 抱歉，我做不到。"},
      {"empty choices", {200, R"({"choices": []})"},
       R"(AI 服务的应答中没有任何结果 (choices 为空): {"choices": []})"},
  };
  for (const Case& c : cases) {
    service_.script([&](const ChatDouble::Recorded& r) {
      if (r.prompt.find("\n[0] 第80行") != std::string::npos) return c.bad;
      return ChatDouble::content(ChatDouble::echo_items(r.prompt));
    });
    BatchParser p = parser();
    // Declared outside the lambda so it can be checked after the error: the exception leaves
    // parse_text before the assignment, and the list stays empty.
    std::vector<ParsedItem> items;
    EXPECT_EQ(error_of([&] { items = p.parse_text(numbered_lines(200)); }), c.message) << c.why;
    EXPECT_TRUE(items.empty()) << c.why;
  }
}

TEST_F(AiBatchTest, ProgressCountsBatchesAndCancelStopsTheParse) {
  service_.script([](const ChatDouble::Recorded& r) {
    ChatDouble::Reply reply = ChatDouble::content(ChatDouble::echo_items(r.prompt));
    reply.delay_ms = 100;
    return reply;
  });
  BatchParser done = parser();
  done.progress = std::make_shared<ParseProgress>();
  done.parse_text(numbered_lines(200));
  // Progress counts batches, not lines: 200 lines give a total of 5.
  EXPECT_EQ(done.progress->total, 5);
  EXPECT_EQ(done.progress->done, 5);

  service_.script([](const ChatDouble::Recorded&) {
    return ChatDouble::Reply{200, "", ChatDouble::Mode::kNever};
  });
  // The service still holds the requests of the first parse, so the later count is taken relative
  // to this one.
  size_t before = service_.requests().size();
  BatchParser cancelled = parser();
  cancelled.progress = std::make_shared<ParseProgress>();
  // parse_text blocks this thread, so the flag has to be set from another. The pause lets the pool
  // send its first calls, which makes this a cancel of calls already waiting for an answer.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancelled.progress->cancelled = true;
  });
  std::string message = error_of([&] { cancelled.parse_text(numbered_lines(400)); });
  canceller.join();
  EXPECT_EQ(message, "已取消");
  // Only the first few calls went out; the other batches were never sent.
  EXPECT_EQ(service_.requests().size() - before, AI_BATCH_WORKERS);
}

TEST_F(AiBatchTest, UnrecognisedSheetGoesOutFortyRowsPerCall) {
  // These headings are not recognised as a parts list, which sends the sheet to the service. Row i
  // holds C<i> and the quantity i + 1, so a raw text shows exactly which row it came from.
  std::vector<xlsx::Row> rows = {{"位置", "说明", "个数"}};
  for (int i = 0; i < 45; ++i) rows.push_back({"C" + std::to_string(i), "电容 " + std::to_string(i), i + 1});
  std::string book = workbook(rows);

  service_.script([](const ChatDouble::Recorded& r) {
    bool first = r.prompt.find("(共 40 行, 全部列出)") != std::string::npos;
    // row 1: the batch's second row; row == batch size: its last row;
    // a row outside the batch and a missing row: no raw text.
    std::string answer = first ? R"json({"columns": {}, "items": [
        {"row": 1, "name": "10uF", "qty": 2, "cat": "电容", "subcat": "贴片电容(MLCC)"},
        {"row": 40, "name": "1uF"}, {"row": 99, "name": "X"}, {"name": "Y"}, "junk"]})json"
                               : R"({"items": [{"row": "0", "name": "100nF"}]})";
    return ChatDouble::content(answer, 10, 5);
  });
  BatchParser p = parser();
  auto [items, preview] = p.parse_excel(book, "bom.xlsx");

  auto seen = service_.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_NE(r.prompt.find("表头: [\"位置\", \"说明\", \"个数\"]\n"), std::string::npos);
  }
  // The two calls can arrive in either order, so the second batch is found by its row count.
  const std::string& second = seen[0].prompt.find("(共 5 行") != std::string::npos ? seen[0].prompt
                                                                                   : seen[1].prompt;
  // Cells go into the prompt as text, so the quantity 41 is quoted here, while the preview below
  // keeps its numbers as numbers.
  EXPECT_NE(second.find("\n[[\"C40\", \"电容 40\", \"41\"], [\"C41\", "), std::string::npos);

  // Four items come from the first batch, where "junk" is skipped because it is not an object, and
  // one from the second.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].name, "10uF");
  EXPECT_EQ(items[0].qty, "2");
  EXPECT_EQ(items[0].cat_key, "capacitor");
  // Rows count from zero below the header, so row 1 is the line of C1. Row 40 does not exist in
  // that count and is taken as the last of 40 rows, C39.
  EXPECT_EQ(items[0].raw, "C1 电容 1 2");
  EXPECT_EQ(items[1].raw, "C39 电容 39 40");
  EXPECT_EQ(items[2].raw, "");
  EXPECT_EQ(items[3].raw, "");
  EXPECT_EQ(items[4].name, "100nF");
  // Row "0" is text and relative to its own batch: the second batch starts at C40.
  EXPECT_EQ(items[4].raw, "C40 电容 40 41");
  EXPECT_EQ(preview, Json::parse(R"([["位置", "说明", "个数"], ["C0", "电容 0", 1], ["C1", "电容 1", 2]])"));
  EXPECT_EQ(p.usage.total, 30);
}

TEST_F(AiBatchTest, SheetAnswerMustBeAnObject) {
  std::string book = workbook({{"位置", "说明"}, {"C1", "电容"}});
  service_.script([](const ChatDouble::Recorded&) {
    // The same bare array is accepted for text batches; a sheet answer has to be an object with
    // the items inside.
    return ChatDouble::content(R"([{"row": 0, "name": "10uF"}])");
  });
  EXPECT_TRUE(error_of([&] { parser().parse_excel(book, "bom.xlsx"); })
                  .starts_with("AI 返回的内容不是 JSON 对象"));
}

TEST_F(AiBatchTest, StructuredSheetNeverReachesTheService) {
  // A model column and a quantity column are enough for the rows to be read directly, without a
  // call.
  std::string book = workbook({{"型号", "数量"}, {"NE555", 3}});
  auto [items, preview] = parser().parse_excel(book, "bom.xlsx");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace qb::warehouse::intake
