// AI single-item fill: the prompt, reading the answer the way models really
// write it, and one fill against a stand-in service.

#include "warehouse/intake/ai_fill.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text.h"
#include "support/chat_double.h"
#include "support/intake_support.h"
#include "warehouse/store/settings.h"

namespace qb::warehouse {
namespace {

using test::ChatDouble;
using test::error_of;

// The lines are copied into strings because split_lines yields views into s, and callers pass a
// temporary prompt that is gone once the statement ends.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  for (std::string_view line : text::split_lines(s)) out.emplace_back(line);
  return out;
}

TEST(AiFillPromptTest, NamesTheCategoryTheFieldLabelsAndTheDescription) {
  // The checks below address lines by position, so the count is asserted first; a shorter prompt
  // would otherwise be read past its end.
  std::vector<std::string> lines =
      lines_of(ai_fill_prompt("贴片电阻", "0603 10k 1% 100个", COMMON_FIELDS));
  // 18 lines; the two empty lines after the field list stay.
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(lines[2], "分类: 贴片电阻");
  // The prompt lists the labels although it asks for keys, so answers may use either. The reading
  // tests below cover both.
  EXPECT_EQ(lines[3],
            R"(可用字段(键名用英文 key): ["名称/型号", "品牌", "封装", "数量", "库位", "子分类", )"
            R"("规格参数", "数据手册链接", "备注"])");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "用户描述: 0603 10k 1% 100个");
  EXPECT_TRUE(lines[12].ends_with(R"(格式如 "50V X7R"。)")) << lines[12];
  EXPECT_EQ(lines[16], R"(5. 描述中类别明显不属于本分类时，在 note 字段注明"疑似分类:xx"。)");
  EXPECT_EQ(lines[17], "6. 数量默认 10。");
}

TEST(AiFillAnswerTest, ReadsAnswersAsModelsWriteThem) {
  struct Case {
    const char* why;
    const char* content;
    Json item;
  };
  // Expected items list their members in the order of the fields, not of the answer: 备注, 品牌, 名称/型号
  // come back as name, brand, note. A label and its key are one field, so "brand" followed by "品牌"
  // leaves only the later value. All values end up as text: 2.5 becomes "2.5", true becomes
  // "True", and a nested object its compact JSON.
  const Case cases[] = {
      {"plain object", R"({"name": "RC0603FR-0710KL", "qty": "100"})",
       {{"name", "RC0603FR-0710KL"}, {"qty", "100"}}},
      {"fenced with json", "```json\n{\"name\": \"10uF\", \"spec\": \"50V X7R\"}\n```",
       {{"name", "10uF"}, {"spec", "50V X7R"}}},
      {"sentences around it", "好的，结果如下：\n{\"brand\": \"国巨\"}\n希望对你有帮助。",
       {{"brand", "国巨"}}},
      {"labels as keys, field order kept",
       R"({"备注": "疑似分类:电容", "品牌": "TI", "名称/型号": "TPS5430"})",
       {{"name", "TPS5430"}, {"brand", "TI"}, {"note", "疑似分类:电容"}}},
      {"unknown keys and nulls dropped", R"({"foo": "bar", "brand": null, "package": "0805"})",
       {{"package", "0805"}}},
      {"numbers and booleans become text", R"({"qty": 100, "location": 2.5, "note": true})",
       {{"qty", "100"}, {"location", "2.5"}, {"note", "True"}}},
      {"a later member for the same key wins", R"({"brand": "A", "品牌": "B"})", {{"brand", "B"}}},
      {"nested values are text too", R"({"spec": {"v": 50}})", {{"spec", R"({"v":50})"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_fill_answer(c.content, COMMON_FIELDS), c.item) << c.why;
  }
}

TEST(AiFillAnswerTest, AnswersWithoutAnObjectFail) {
  // The array is valid JSON and still fails, because a fill needs named members. Prose, a cut-off
  // object and an empty answer end in the same message.
  for (const char* content : {"[1, 2]", "抱歉，我无法解析。", "{\"name\": ", ""}) {
    EXPECT_TRUE(error_of([&] { read_fill_answer(content, COMMON_FIELDS); })
                    .starts_with("AI 返回的内容不是 JSON 对象"))
        << content;
  }
}

TEST(AiFillerTest, EmptyAddressAndModelFallBackToTheDefaults) {
  AIFiller filler("k", "", "");
  EXPECT_EQ(filler.base_url, DEFAULT_AI_BASE_URL);
  EXPECT_EQ(filler.model, DEFAULT_AI_MODEL);
  // Values that are given stay as they are; only empty ones are replaced.
  AIFiller kept("k", "http://example.test/v1", "m");
  EXPECT_EQ(kept.base_url, "http://example.test/v1");
  EXPECT_EQ(kept.model, "m");
}

TEST(AiFillerTest, FillsFromOneCallWithTheFillLimits) {
  ChatDouble service;
  service.script([](const ChatDouble::Recorded&) {
    // This reply mixes a code fence, a numeric quantity and a label used as key, so the whole path
    // from the request to the finished item is run once.
    return ChatDouble::content("```json\n{\"name\": \"10uF\", \"qty\": 50, \"封装\": \"0805\"}\n```");
  });
  AIFiller filler("sk-fill", service.root(), "m");
  Json item = filler.parse("贴片电容(MLCC)", "50个 0805 10uF", COMMON_FIELDS);
  EXPECT_EQ(item, (Json{{"name", "10uF"}, {"package", "0805"}, {"qty", "50"}}));

  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A single fill has its own limits, 0.1 and 1024, where the batch calls send 0.05 and 8192.
  EXPECT_DOUBLE_EQ(seen[0].body["temperature"].get<double>(), 0.1);
  EXPECT_EQ(seen[0].body["max_tokens"], 1024);
  // The request must carry the built prompt unchanged, which ties the prompt test above to what is
  // really sent.
  EXPECT_EQ(seen[0].prompt, ai_fill_prompt("贴片电容(MLCC)", "50个 0805 10uF", COMMON_FIELDS));
}

}  // namespace
}  // namespace qb::warehouse
