/*
 * Checks the category table and the lookups built on it against literal copies of the expected
 * data. The table is compared by order, entry counts and the end labels of each list; the labels
 * that belong to several categories are written out in full, because the first owner in table
 * order is the primary one. Further tests pin exact matching of keys and labels, the nine common
 * fields, and the conversion of labels into file names, which must stay distinct. The table is
 * only read, so the tests can run in any order.
 */
#include "warehouse/store/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qb::warehouse {
namespace {

// One expected category. Checking the count together with both end labels catches most list damage
// without repeating all the labels here.
struct CategoryRow {
  const char* key;
  const char* label;
  size_t entries;
  const char* first;
  const char* last;
};

// The published category table, in display order, with each list's first and
// last label to catch a shifted, truncated or reordered list.
// clang-format off
const CategoryRow CATEGORY_ROWS[] = {
    {"capacitor", "电容", 22, "贴片电容(MLCC)", "盘式电容"},
    {"resistor", "电阻", 10, "贴片电阻", "压敏电阻"},
    {"inductor", "电感 / 线圈 / 变压器", 14, "贴片电感", "磁珠"},
    {"mcu", "单片机 / 微控制器", 4, "单片机(MCU / MPU / SOC)", "预售MCU"},
    {"logic", "逻辑器件", 14, "逻辑门", "特殊逻辑IC"},
    {"diode", "二极管", 17, "稳压二极管", "碳化硅二极管"},
    {"transistor", "三极管 / MOS管 / 晶体管", 12, "场效应管(MOSFET)", "预售晶体管"},
    {"sic", "碳化硅(SiC)器件", 4, "碳化硅二极管", "碳化硅晶闸管(可控硅)"},
    {"gan", "氮化镓(GaN)器件", 1, "氮化镓晶体管(GaN HEMT)", "氮化镓晶体管(GaN HEMT)"},
    {"protection", "TVS / 保险丝 / 板级保护", 13, "压敏电阻", "LED保护"},
    {"power_mgmt", "电源管理", 31, "功率因数校正(PFC)控制器", "继电器/线圈驱动芯片"},
    {"comm_ic", "通信接口芯片", 30, "RS-485 / RS-422芯片", "隔离式USB芯片(带电源)"},
    {"clock", "时钟和定时", 12, "实时时钟(RTC)", "数控振荡器(DCO)"},
    {"connector", "连接器", 56, "线对板针座", "射频连接线"},
    {"terminal", "端子", 18, "圆形端子", "方形铜端子"},
    {"switch", "按键 / 开关", 19, "轻触开关", "多功能开关"},
    {"adc_dac", "ADC / DAC / 数据转换", 12, "模数转换芯片ADC", "隔离式ADC(带电源)"},
    {"rf", "射频芯片 / 天线", 23, "RF调制器和解调器", "RF滤波器"},
    {"opto", "光电器件", 16, "发光二极管 / LED", "槽型光电开关(逻辑输出)"},
    {"led_driver", "数码管驱动 / LED驱动", 7, "LED驱动", "激光驱动"},
    {"optocoupler", "光耦", 6, "栅极驱动光耦", "固态继电器(可控硅输出)"},
    {"display", "显示屏", 6, "OLED显示屏", "墨水屏"},
    {"emi", "磁珠 / 滤波器 / EMI优化", 14, "磁珠", "可调谐滤波器"},
    {"oscillator", "振荡器 / 谐振器", 14, "扩频振荡器", "预编程振荡器"},
    {"memory", "存储器", 20, "EEPROM", "多芯片封装存储器"},
    {"sensor", "传感器", 36, "压力传感器", "干簧管"},
    {"isolator", "信号隔离器件", 26, "数字隔离器", "变压器驱动器"},
    {"relay", "继电器", 7, "功率继电器", "高频 / RF继电器"},
    {"audio", "音频器件 / 振动马达", 6, "蜂鸣片", "振动马达"},
    {"module", "功能模块", 9, "音视频模块", "DC-AC模块(逆变器)"},
    {"iot_module", "物联网 / 通信模块", 13, "USB转换模块", "射频模块"},
    {"opamp", "运算放大器 / 比较器", 18, "运算放大器", "隔离式放大器(带电源)"},
    {"devkit", "开发板 / 开发工具", 6, "开发板", "创客教育套件"},
    {"tool", "工具", 30, "焊台", "抛光机 / 磨..."},
    {"instrument", "仪器仪表", 24, "电桥", "转速表 / 转..."},
    {"consumable", "耗材", 15, "焊锡球", "晶体管垫片 / ..."},
};
// clang-format on

TEST(ConfigTest, CategoriesMatchTheTableInOrder) {
  // Fatal, because the loop reads both tables with one index.
  ASSERT_EQ(CATEGORIES.size(), std::size(CATEGORY_ROWS));
  // Sums the entries per category, so a label listed under two categories counts twice. The 585
  // entries hold 545 distinct labels: 38 shared labels add one extra entry each and the one with
  // three owners adds two, 40 in all.
  size_t total = 0;
  for (size_t i = 0; i < CATEGORIES.size(); ++i) {
    const CategoryRow& row = CATEGORY_ROWS[i];
    const Category& c = CATEGORIES[i];
    SCOPED_TRACE(row.key);
    EXPECT_EQ(c.key, row.key);
    EXPECT_EQ(c.label, row.label);
    // Has to stop the test on a mismatch, since front() and back() on an empty list are undefined.
    ASSERT_EQ(c.subcats.size(), row.entries);
    EXPECT_EQ(c.subcats.front(), row.first);
    EXPECT_EQ(c.subcats.back(), row.last);
    // Compares addresses: the lookup hands out the table's own element and not a copy.
    EXPECT_EQ(find_category(row.key), &c);
    std::vector<std::string> labels = subcats(row.key);
    // The form of std::equal with four iterators also compares the lengths, so a list that is
    // merely a prefix does not pass.
    EXPECT_TRUE(std::equal(labels.begin(), labels.end(), c.subcats.begin(), c.subcats.end()));
    total += c.subcats.size();
  }
  EXPECT_EQ(total, 585u);
}

TEST(ConfigTest, UnknownCategoryKeys) {
  // Keys are matched as they are, without folding case or trimming, and a category's label is not
  // accepted as its key. A miss yields a null pointer from one lookup and an empty list from the
  // other, so a caller must check before dereferencing.
  for (const char* key : {"", "Capacitor", "capacitor ", "电容", "unclassified"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(find_category(key), nullptr);
    EXPECT_TRUE(subcats(key).empty());
  }
}

// The order of the owners matters: the front one is expected as the primary owner.
struct SharedRow {
  const char* label;
  std::vector<std::string> owners;
};

// Every label listed under more than one key, owners in table order.
// clang-format off
const SharedRow SHARED_ROWS[] = {
    {"NTC热敏电阻", {"resistor", "sensor"}},
    {"PTC热敏电阻", {"resistor", "sensor"}},
    {"光敏电阻", {"resistor", "sensor"}},
    {"压敏电阻", {"resistor", "protection"}},
    {"磁珠", {"inductor", "emi"}},
    {"静电和浪涌保护(TVS/ESD)", {"diode", "protection"}},
    {"气体放电管(GDT)", {"diode", "protection"}},
    {"半导体放电管(TSS)", {"diode", "transistor", "protection"}},
    {"玻璃放电管", {"diode", "protection"}},
    {"碳化硅二极管", {"diode", "sic"}},
    {"浪涌保护器", {"protection", "power_mgmt"}},
    {"LED保护", {"protection", "power_mgmt"}},
    {"隔离式栅极驱动器", {"power_mgmt", "isolator"}},
    {"变压器驱动器", {"power_mgmt", "isolator"}},
    {"电流感应放大器", {"power_mgmt", "opamp"}},
    {"LED驱动", {"power_mgmt", "led_driver"}},
    {"隔离式CAN收发器", {"comm_ic", "isolator"}},
    {"隔离式CAN收发器(带电源)", {"comm_ic", "isolator"}},
    {"隔离式RS-232收发器", {"comm_ic", "isolator"}},
    {"隔离式RS-232收发器(带...)", {"comm_ic", "isolator"}},
    {"隔离式USB芯片", {"comm_ic", "isolator"}},
    {"隔离式USB芯片(带电源)", {"comm_ic", "isolator"}},
    {"数控振荡器(DCO)", {"clock", "oscillator"}},
    {"RF射频同轴连接器", {"connector", "rf"}},
    {"射频连接线", {"connector", "rf"}},
    {"隔离式ADC", {"adc_dac", "isolator"}},
    {"隔离式ADC(带电源)", {"adc_dac", "isolator"}},
    {"射频功率放大器", {"rf", "opamp"}},
    {"可调谐滤波器", {"rf", "emi"}},
    {"RF放大器", {"rf", "opamp"}},
    {"射频低噪声放大器", {"rf", "opamp"}},
    {"压控振荡器(VCO)", {"rf", "oscillator"}},
    {"声表面波滤波器(SAW)", {"rf", "emi"}},
    {"RF滤波器", {"rf", "emi"}},
    {"槽型光电开关(逻辑输出)", {"opto", "sensor"}},
    {"LED数码管", {"display", "module"}},
    {"传感器模块", {"sensor", "module"}},
    {"隔离式放大器", {"isolator", "opamp"}},
    {"隔离式放大器(带电源)", {"isolator", "opamp"}},
};
// clang-format on

TEST(ConfigTest, SharedLabelsBelongToTheirFirstOwner) {
  // Pins the size of the list above, so a row lost from it is noticed here and not just through
  // the owner check below.
  ASSERT_EQ(std::size(SHARED_ROWS), 39u);
  std::set<std::string> shared;
  for (const SharedRow& row : SHARED_ROWS) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(subcat_owners(row.label), row.owners);
    EXPECT_EQ(primary_owner(row.label), row.owners.front());
    shared.insert(row.label);
  }
  // Every other label has exactly one owner.
  for (const std::string& label : all_subcat_labels()) {
    // Closes the gap left by the rows above: a label newly listed under a second category fails
    // here until it gets a row of its own in SHARED_ROWS.
    if (shared.count(label) == 0) {
      EXPECT_EQ(subcat_owners(label).size(), 1u) << label;
    }
  }
}

TEST(ConfigTest, LabelsMatchExactly) {
  // An empty owner means that the text is no subcategory at all.
  struct Case {
    const char* label;
    std::optional<std::string> owner;
  };
  // Spacing twins are separate subcategories; near-misses are not subcategories.
  const Case cases[] = {
      {"静电和浪涌保护(TVS/ESD)", "diode"},
      {"静电和浪涌保护(TVS / ESD)", "transistor"},
      {"发光二极管/LED", "diode"},
      {"发光二极管 / LED", "opto"},
      {"隔离式DC / DC转换器", "power_mgmt"},
      {"隔离式DC/DC转换器", "isolator"},
      {"未分类", std::nullopt},
      {"", std::nullopt},
      {"磁珠 ", std::nullopt},
      {" 磁珠", std::nullopt},
      {"eeprom", std::nullopt},
      {"贴片电容（MLCC）", std::nullopt},  // full-width parentheses
      {"电容", std::nullopt},              // a category label, not a subcategory
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(primary_owner(c.label), c.owner);
    // The two lookups have to agree: there is no primary owner exactly when the list of owners is
    // empty.
    EXPECT_EQ(subcat_owners(c.label).empty(), !c.owner.has_value());
  }
}

TEST(ConfigTest, EveryCategoryHasTheNineCommonFields) {
  const std::pair<std::string, std::string> expected[] = {
      {"name", "名称/型号"}, {"brand", "品牌"},
      {"package", "封装"},   {"qty", "数量"},
      {"location", "库位"},  {"subcat", "子分类"},
      {"spec", "规格参数"},  {"datasheet", "数据手册链接"},
      {"note", "备注"},
  };
  // The argument makes no difference: no category, a real key, a subcategory label and an unknown
  // name all yield the same nine fields, and none is an error.
  for (const char* arg : {"", "capacitor", "磁珠", "no such thing"}) {
    SCOPED_TRACE(arg);
    std::vector<Field> fields = fields_for(arg);
    ASSERT_EQ(fields.size(), std::size(expected));
    for (size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(fields[i].key, expected[i].first);
      EXPECT_EQ(fields[i].label, expected[i].second);
    }
  }
  // The caller gets a list of its own. Renaming and removing entries in it must not reach
  // COMMON_FIELDS or the result of the next call.
  std::vector<Field> mine = fields_for();
  mine[0].label = "changed";
  mine.pop_back();
  EXPECT_EQ(fields_for().size(), 9u);
  EXPECT_EQ(COMMON_FIELDS[0].label, "名称/型号");

  // The header follows the field order, which fixes the columns of a stored row: the name is
  // column 0 and the quantity column 3.
  std::vector<std::string> header = header_labels();
  ASSERT_EQ(header.size(), std::size(expected));
  for (size_t i = 0; i < header.size(); ++i) EXPECT_EQ(header[i], expected[i].second);
}

// Each forbidden character becomes one hyphen, so "2G / 3G" turns into "2G - 3G" with its spaces
// kept. Parentheses, spaces and a final dot stay, nothing is trimmed, and an empty name stays
// empty.
TEST(ConfigTest, SafeFilenameReplacesOnlyForbiddenCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"2G / 3G / 4G / 5G模块", "2G - 3G - 4G - 5G模块"},
      {"电感 / 线圈 / 变压器", "电感 - 线圈 - 变压器"},
      {"a\\b/c:d*e?f\"g<h>i|j", "a-b-c-d-e-f-g-h-i-j"},
      {"金属制品*S...", "金属制品-S..."},
      {"云母和PTFE电容 (x).", "云母和PTFE电容 (x)."},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_filename(in), out) << in;
}

TEST(ConfigTest, SafeFilenamesNeverCollide) {
  // insert() reports false when the name is already taken. Replacement could merge two labels: the
  // twins "(TVS/ESD)" and "(TVS / ESD)" stay apart only because their spaces survive, as
  // "(TVS-ESD)" and "(TVS - ESD)". If they merged within one folder, two subcategories would use
  // the same workbook.
  std::set<std::string> files;
  for (const std::string& label : all_subcat_labels()) {
    EXPECT_TRUE(files.insert(safe_filename(label)).second) << label;
  }
  std::set<std::string> folders;
  // Category labels become folder names by the same conversion, so they need the same guarantee.
  for (const Category& c : CATEGORIES) {
    EXPECT_TRUE(folders.insert(safe_filename(c.label)).second) << c.label;
  }
}

TEST(ConfigTest, AllSubcatLabelsAreDistinctSortedAndComplete) {
  const std::vector<std::string>& labels = all_subcat_labels();
  EXPECT_EQ(labels.size(), 545u);
  // Equal addresses show that repeated calls return one shared list and do not build a new one.
  EXPECT_EQ(&labels, &all_subcat_labels());
  // UTF-8 byte order, compared unsigned, is code-point order.
  auto byte_less = [](const std::string& a, const std::string& b) {
    // Plain char may be signed, and then the first byte of a Chinese character, 0xE7 for example,
    // would be negative and sort before ASCII letters.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  };
  // Strictly less between neighbours proves two things at once: the list is sorted and it holds no
  // duplicates.
  for (size_t i = 1; i < labels.size(); ++i) {
    EXPECT_TRUE(byte_less(labels[i - 1], labels[i])) << labels[i - 1] << " | " << labels[i];
  }
  for (const Category& c : CATEGORIES) {
    for (std::string_view label : c.subcats) {
      // The search must use the order the list was checked against; with a different comparison it
      // could miss labels that are present.
      EXPECT_TRUE(std::binary_search(labels.begin(), labels.end(), std::string(label), byte_less))
          << label;
    }
  }
}

}  // namespace
}  // namespace qb::warehouse
