// Writes the sample stock that a packaged first run is seeded with: about 200
// items of a small electronics lab over 20 subcategories, with brands,
// packages, drawer locations, specs and a few rows low on stock, so that the
// home page opens on living figures. Deterministic: the same input gives the
// same rows on every build.
//
//   qb-sample-data OUT_DIR      (OUT_DIR is emptied first)

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "warehouse/journal/activity.h"
#include "warehouse/store/config.h"
#include "warehouse/store/excel_store.h"

namespace {

namespace fs = std::filesystem;
namespace wh = qb::warehouse;

// name, brand, package, spec, note
struct Part {
  // All five fields are views that own no text. The table below fills them from string literals,
  // which live as long as the program; a Part filled from a temporary std::string would be left
  // pointing at freed memory. Since the fields share one type, two values swapped in a table row
  // still compile and simply land in the wrong column.
  std::string_view name, brand, package, spec, note;
};

// One subcategory with its stock. The label does more than name the drawer: run() looks up its
// owner by it, saves and journals under it, and writes it into each row. A label that
// wh::primary_owner does not know ends the run with exit code 1.
struct Drawer {
  std::string_view label;
  // Several drawers may share a letter, as both capacitor drawers do with 'A', so the letter alone
  // does not identify a drawer.
  char cabinet;  // first letter of the location
  // Order matters here: a part's index gives the last number of its location and decides whether
  // it becomes a low-stock row, so inserting a part in the middle renumbers the ones after it.
  std::vector<Part> parts;
};

// Value series of passives: the drawers that hold many values of one kind.
std::vector<Part> series(std::initializer_list<std::string_view> values, std::string_view brand,
                         std::string_view package, std::string_view spec_tail) {
  // Each value becomes the name of one part, while brand, package and spec are shared and the note
  // stays empty. The spec is only the tail, such as "±1% 1/10W"; run() later puts the value in
  // front of it for resistors. The views copied here outlive the initializer list because they
  // point at literals.
  std::vector<Part> parts;
  for (std::string_view v : values) parts.push_back({v, brand, package, spec_tail, ""});
  return parts;
}

// Takes the first list by value so that it can grow in place and be moved out, leaving the
// caller's second list untouched. The order is kept: the 17 resistors in 0603 hold indexes 0 to
// 16, so the first 0402 part gets index 17 and a location ending in 18.
std::vector<Part> join(std::vector<Part> a, const std::vector<Part>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The table is built on the first call and the same object is returned after that, so run() can
// call this for the loop and again for the final count at no cost. All drawers draw from one
// generator in turn, so adding, removing or moving a drawer or part also changes the random
// figures of what follows it.
const std::vector<Drawer>& drawers() {
  static const std::vector<Drawer> kDrawers = {
      {"贴片电容(MLCC)",
       'A',
       {{"100nF", "三星(Samsung)", "0603", "50V X7R ±10%", "常用"},
        {"1uF", "村田(Murata)", "0603", "25V X5R ±10%", ""},
        {"10uF", "三星(Samsung)", "0805", "25V X5R ±10%", "常用"},
        {"22uF", "村田(Murata)", "0805", "10V X5R ±20%", ""},
        {"4.7uF", "国巨(Yageo)", "0603", "16V X5R ±10%", ""},
        {"10nF", "风华(FH)", "0402", "50V X7R ±10%", ""},
        {"22pF", "风华(FH)", "0402", "50V C0G ±5%", "晶振负载"},
        {"1nF", "国巨(Yageo)", "0603", "50V X7R ±10%", ""},
        {"47uF", "TDK", "1206", "6.3V X5R ±20%", ""},
        {"100pF", "村田(Murata)", "0402", "50V C0G ±5%", ""},
        {"2.2uF", "三星(Samsung)", "0603", "16V X5R ±10%", ""},
        {"470nF", "风华(FH)", "0603", "25V X7R ±10%", ""},
        {"100nF", "村田(Murata)", "0402", "16V X7R ±10%", "常用"},
        {"1uF", "三星(Samsung)", "0402", "10V X5R ±10%", ""},
        {"4.7nF", "风华(FH)", "0402", "50V X7R ±10%", ""},
        {"10pF", "村田(Murata)", "0402", "50V C0G ±5%", ""},
        {"33pF", "风华(FH)", "0603", "50V C0G ±5%", ""},
        {"10uF", "TDK", "1206", "50V X7R ±10%", "电源输入"},
        {"220nF", "国巨(Yageo)", "0603", "25V X7R ±10%", ""},
        {"2.2nF", "国巨(Yageo)", "0603", "50V X7R ±10%", ""}}},
      {"贴片型铝电解电容",
       'A',
       {{"100uF", "RUBYCON", "6.3x7.7mm", "25V ±20% 105℃", ""},
        {"220uF", "松下(Panasonic)", "8x10.5mm", "16V ±20% 105℃", ""},
        {"47uF", "RUBYCON", "5x5.4mm", "35V ±20%", ""},
        {"10uF", "松下(Panasonic)", "4x5.4mm", "50V ±20%", ""},
        {"470uF", "NICHICON", "10x10mm", "25V ±20% 105℃", "电源输入"},
        {"330uF", "NICHICON", "8x10.5mm", "6.3V ±20%", ""},
        {"22uF", "RUBYCON", "5x5.4mm", "50V ±20%", ""},
        {"1000uF", "松下(Panasonic)", "10x10mm", "16V ±20%", ""}}},
      {"贴片电阻", 'B',
       join(series({"0Ω", "10Ω", "22Ω", "47Ω", "100Ω", "220Ω", "330Ω", "470Ω", "1kΩ", "2.2kΩ",
                    "4.7kΩ", "5.1kΩ", "10kΩ", "22kΩ", "47kΩ", "100kΩ", "1MΩ"},
                   "厚声(UniOhm)", "0603", "±1% 1/10W"),
            series({"0Ω", "33Ω", "120Ω", "1kΩ", "1.5kΩ", "2kΩ", "3.3kΩ", "4.7kΩ", "6.8kΩ", "10kΩ",
                    "15kΩ", "20kΩ", "33kΩ", "68kΩ", "100kΩ", "470kΩ"},
                   "国巨(Yageo)", "0402", "±1% 1/16W"))},
      {"电流采样电阻 / 分流器",
       'B',
       {{"10mΩ", "国巨(Yageo)", "2512", "±1% 2W", ""},
        {"50mΩ", "国巨(Yageo)", "1206", "±1% 1/2W", ""},
        {"100mΩ", "威世(Vishay)", "1206", "±1% 1/2W", ""},
        {"5mΩ", "BOURNS", "2512", "±1% 3W", "电机驱动"},
        {"20mΩ", "厚声(UniOhm)", "2010", "±1% 1W", ""},
        {"1mΩ", "威世(Vishay)", "2512", "±1% 3W", "样品"}}},
      {"可调电阻 / 电位器",
       'B',
       {{"3296W-103", "BOURNS", "插件", "10kΩ 多圈精密", ""},
        {"3296W-502", "BOURNS", "插件", "5kΩ 多圈精密", ""},
        {"RV09-10K", "ALPS", "插件", "10kΩ 单联 带开关", ""},
        {"3362P-104", "BOURNS", "插件", "100kΩ 单圈", ""},
        {"EC11E", "ALPS", "插件", "旋转编码器 20脉冲", ""},
        {"RK097-B50K", "ALPS", "插件", "50kΩ 线性", ""},
        {"TC33X-2-103E", "BOURNS", "SMD", "10kΩ 贴片微调", ""}}},
      {"功率电感",
       'C',
       {{"4.7uH", "顺络(Sunlord)", "4x4mm", "3A 屏蔽", ""},
        {"10uH", "顺络(Sunlord)", "5x5mm", "2.2A 屏蔽", ""},
        {"22uH", "TDK", "6x6mm", "1.5A 屏蔽", ""},
        {"2.2uH", "村田(Murata)", "3x3mm", "3.5A 一体成型", ""},
        {"33uH", "BOURNS", "CD54", "1A 非屏蔽", ""},
        {"1uH", "顺络(Sunlord)", "2520", "3A", ""},
        {"47uH", "TDK", "7x7mm", "1.2A 屏蔽", ""},
        {"100uH", "BOURNS", "CD54", "0.52A", ""},
        {"6.8uH", "顺络(Sunlord)", "4x4mm", "2.5A 屏蔽", ""},
        {"3.3uH", "村田(Murata)", "2520", "2.6A", ""},
        {"15uH", "TDK", "5x5mm", "1.8A 屏蔽", ""}}},
      {"磁珠",
       'C',
       {{"BLM18PG121SN1D", "村田(Murata)", "0603", "120Ω@100MHz 2A", ""},
        {"BLM18AG601SN1D", "村田(Murata)", "0603", "600Ω@100MHz 0.5A", "常用"},
        {"GZ1608D601TF", "顺络(Sunlord)", "0603", "600Ω@100MHz", ""},
        {"BLM21PG221SN1D", "村田(Murata)", "0805", "220Ω@100MHz 2A", ""},
        {"GZ2012D101TF", "顺络(Sunlord)", "0805", "100Ω@100MHz 3A", ""}}},
      {"单片机(MCU / MPU / SOC)",
       'D',
       {{"STM32F103C8T6", "意法半导体(ST)", "LQFP-48", "72MHz 64KB Flash", "常用"},
        {"STM32G030F6P6", "意法半导体(ST)", "TSSOP-20", "64MHz 32KB Flash", ""},
        {"GD32F303CCT6", "兆易创新(GigaDevice)", "LQFP-48", "120MHz 256KB Flash", ""},
        {"ESP32-C3-MINI-1", "乐鑫(Espressif)", "模块", "Wi-Fi + BLE 4MB Flash", ""},
        {"ESP32-S3-WROOM-1-N16R8", "乐鑫(Espressif)", "模块", "Wi-Fi + BLE 16MB Flash 8MB PSRAM",
         ""},
        {"CH32V003F4P6", "沁恒(WCH)", "TSSOP-20", "RISC-V 48MHz 16KB Flash", ""},
        {"RP2040", "RASPBERRY PI", "QFN-56", "双核 M0+ 133MHz", ""},
        {"ATMEGA328P-AU", "微芯(Microchip)", "TQFP-32", "20MHz 32KB Flash", "余料，待核对"},
        {"STM32H743VIT6", "意法半导体(ST)", "LQFP-100", "480MHz 2MB Flash", "样品"},
        {"NRF52832-QFAA", "NORDIC", "QFN-48", "BLE 512KB Flash", ""},
        {"STM32F030F4P6", "意法半导体(ST)", "TSSOP-20", "48MHz 16KB Flash", ""},
        {"STM32F407VET6", "意法半导体(ST)", "LQFP-100", "168MHz 512KB Flash", ""},
        {"ATTINY85-20SU", "微芯(Microchip)", "SOIC-8", "20MHz 8KB Flash", ""},
        {"CH32V203C8T6", "沁恒(WCH)", "LQFP-48", "RISC-V 144MHz 64KB Flash", ""}}},
      {"稳压二极管",
       'E',
       {{"BZT52C3V3", "长电(JCET)", "SOD-123", "3.3V 500mW", ""},
        {"BZT52C5V1", "长电(JCET)", "SOD-123", "5.1V 500mW", ""},
        {"MMSZ5231B", "安森美(onsemi)", "SOD-123", "5.1V 500mW", ""},
        {"BZX84C12", "NEXPERIA", "SOT-23", "12V 250mW", ""},
        {"1N4742A", "威世(Vishay)", "DO-41", "12V 1W", ""},
        {"BZT52C15", "长电(JCET)", "SOD-123", "15V 500mW", ""},
        {"BZT52C3V6", "长电(JCET)", "SOD-123", "3.6V 500mW", ""},
        {"MM3Z5V6", "安森美(onsemi)", "SOD-323", "5.6V 300mW", ""}}},
      {"肖特基二极管",
       'E',
       {{"SS34", "长电(JCET)", "SMA", "40V 3A", "常用"},
        {"SS54", "MDD", "SMC", "40V 5A", ""},
        {"B5819W", "长电(JCET)", "SOD-123", "40V 1A", ""},
        {"BAT54C", "NEXPERIA", "SOT-23", "30V 200mA 共阴", ""},
        {"SS14", "MDD", "SMA", "40V 1A", ""},
        {"MBR20100CT", "安森美(onsemi)", "TO-220", "100V 20A", ""},
        {"1N5819", "MDD", "DO-41", "40V 1A", ""},
        {"SS36", "MDD", "SMA", "60V 3A", ""},
        {"RB751V40", "罗姆(ROHM)", "SOD-323", "40V 30mA", ""}}},
      {"发光二极管/LED",
       'E',
       {{"0603红灯", "亿光(Everlight)", "0603", "红 620nm 20mA", ""},
        {"0603绿灯", "亿光(Everlight)", "0603", "绿 520nm 20mA", ""},
        {"0603蓝灯", "亿光(Everlight)", "0603", "蓝 470nm 20mA", ""},
        {"0805白灯", "亿光(Everlight)", "0805", "白 6000K", ""},
        {"WS2812B-2020", "WORLDSEMI", "2020", "RGB 内置驱动", ""},
        {"5mm红色LED", "亿光(Everlight)", "插件", "红 直插 5mm", ""},
        {"XL-1608UGC", "XINGLIGHT", "0603", "翠绿", ""},
        {"0603黄灯", "亿光(Everlight)", "0603", "黄 590nm 20mA", ""},
        {"3mm绿色LED", "亿光(Everlight)", "插件", "绿 直插 3mm", ""}}},
      {"场效应管(MOSFET)",
       'F',
       {{"AO3400A", "AOS", "SOT-23", "N沟道 30V 5.7A", "常用"},
        {"AO3401A", "AOS", "SOT-23", "P沟道 -30V -4A", ""},
        {"2N7002", "长电(JCET)", "SOT-23", "N沟道 60V 300mA", ""},
        {"SI2302", "威世(Vishay)", "SOT-23", "N沟道 20V 2.6A", ""},
        {"IRF540N", "英飞凌(Infineon)", "TO-220", "N沟道 100V 33A", ""},
        {"AON7410", "AOS", "DFN-8", "N沟道 30V 24A", ""},
        {"BSS138", "安森美(onsemi)", "SOT-23", "N沟道 50V 220mA 电平转换", ""},
        {"IRLML6402", "英飞凌(Infineon)", "SOT-23", "P沟道 -20V -3.7A", ""},
        {"AO4407A", "AOS", "SOIC-8", "P沟道 -30V -12A", ""},
        {"NCE6005AS", "新洁能(NCE)", "SOP-8", "N沟道 60V 5A", ""},
        {"CSD17483F4", "德州仪器(TI)", "PICOSTAR", "N沟道 30V 1.5A", "样品"},
        {"IRLZ44N", "英飞凌(Infineon)", "TO-220", "N沟道 55V 47A 逻辑电平", ""}}},
      {"三极管(BJT)",
       'F',
       {{"S8050", "长电(JCET)", "SOT-23", "NPN 25V 500mA", ""},
        {"S8550", "长电(JCET)", "SOT-23", "PNP 25V 500mA", ""},
        {"MMBT3904", "安森美(onsemi)", "SOT-23", "NPN 40V 200mA", "常用"},
        {"MMBT3906", "安森美(onsemi)", "SOT-23", "PNP 40V 200mA", ""},
        {"SS8050", "长电(JCET)", "TO-92", "NPN 直插", ""},
        {"TIP122", "意法半导体(ST)", "TO-220", "NPN 达林顿 100V 5A", ""}}},
      {"自恢复保险丝",
       'G',
       {{"SMD1206P050TF", "力特(Littelfuse)", "1206", "0.5A 6V", ""},
        {"SMD0805P020TF", "力特(Littelfuse)", "0805", "0.2A 6V", ""},
        {"MF-MSMF110", "BOURNS", "1812", "1.1A 6V", ""},
        {"SMD1812P200TF", "力特(Littelfuse)", "1812", "2A 8V", "USB口"},
        {"MF-R050", "BOURNS", "插件", "0.5A 60V", ""}}},
      {"线性稳压器(LDO)",
       'G',
       {{"AMS1117-3.3", "AMS", "SOT-223", "3.3V 1A", "常用"},
        {"ME6211C33M5G", "微盏(Microne)", "SOT-23-5", "3.3V 500mA", ""},
        {"RT9013-33GB", "立锜(Richtek)", "SOT-23-5", "3.3V 500mA 低噪声", ""},
        {"XC6206P332MR", "特瑞仕(Torex)", "SOT-23", "3.3V 200mA", ""},
        {"LM1117-5.0", "德州仪器(TI)", "SOT-223", "5V 800mA", ""},
        {"TPS7A2033PDBVR", "德州仪器(TI)", "SOT-23-5", "3.3V 300mA", "样品"},
        {"HT7333-A", "合泰(Holtek)", "SOT-89", "3.3V 250mA", ""},
        {"AMS1117-1.8", "AMS", "SOT-223", "1.8V 1A", ""},
        {"LP5907MFX-3.3", "德州仪器(TI)", "SOT-23-5", "3.3V 250mA 超低噪声", ""},
        {"SPX3819M5-L-3-3", "MAXLINEAR", "SOT-23-5", "3.3V 500mA", ""}}},
      {"DC-DC电源芯片",
       'G',
       {{"MP1584EN-LF-Z", "芯源(MPS)", "SOIC-8", "降压 3A 28V", ""},
        {"TPS54331DR", "德州仪器(TI)", "SOIC-8", "降压 3A 28V", ""},
        {"SY8089AAAC", "矽力杰(Silergy)", "SOT-23-5", "降压 2A 5.5V", "常用"},
        {"MT3608", "AEROSEMI", "SOT-23-6", "升压 2A", ""},
        {"LM2596S-5.0", "德州仪器(TI)", "TO-263-5", "降压 3A 5V", ""},
        {"TPS63020DSJR", "德州仪器(TI)", "VSON-14", "升降压 4A", ""},
        {"XL1509-5.0E1", "芯龙(XLSEMI)", "SOP-8", "降压 2A 5V", ""},
        {"TPS62160DSGR", "德州仪器(TI)", "WSON-8", "降压 1A 17V", ""},
        {"SY8120B1ABC", "矽力杰(Silergy)", "SOT-23-6", "降压 2A 18V", ""},
        {"TLV62569DBVR", "德州仪器(TI)", "SOT-23-5", "降压 2A 5.5V", ""}}},
      {"USB转换芯片",
       'H',
       {{"CH340C", "沁恒(WCH)", "SOP-16", "USB转串口 内置晶振", "常用"},
        {"CH340G", "沁恒(WCH)", "SOP-16", "USB转串口", ""},
        {"CP2102N-A02-GQFN28", "芯科(Silicon Labs)", "QFN-28", "USB转UART", ""},
        {"FT232RL", "FTDI", "SSOP-28", "USB转UART", ""},
        {"CH343P", "沁恒(WCH)", "ESSOP-10", "USB转高速串口", ""}}},
      {"CAN收发器",
       'H',
       {{"TJA1050T", "恩智浦(NXP)", "SOIC-8", "高速CAN 1Mbps", ""},
        {"SN65HVD230DR", "德州仪器(TI)", "SOIC-8", "3.3V CAN", "常用"},
        {"MCP2551-I/SN", "微芯(Microchip)", "SOIC-8", "高速CAN", ""},
        {"TJA1042T/3", "恩智浦(NXP)", "SOIC-8", "CAN FD 5Mbps", ""},
        {"SIT1050T", "芯力特(SIT)", "SOP-8", "高速CAN", ""}}},
      {"无源晶振",
       'H',
       {{"8MHz", "扬兴(YXC)", "3225", "20pF ±20ppm", ""},
        {"12MHz", "扬兴(YXC)", "3225", "20pF ±20ppm", ""},
        {"16MHz", "爱普生(Epson)", "3225", "12pF ±10ppm", ""},
        {"25MHz", "扬兴(YXC)", "3225", "18pF ±10ppm 以太网", ""},
        {"32.768kHz", "爱普生(Epson)", "2012", "12.5pF ±20ppm", "RTC"},
        {"40MHz", "扬兴(YXC)", "2016", "10pF ±10ppm", ""}}},
      {"运算放大器",
       'H',
       {{"LM358DR", "德州仪器(TI)", "SOIC-8", "双路 通用", "常用"},
        {"OPA2333AIDR", "德州仪器(TI)", "SOIC-8", "双路 零漂移 轨到轨", ""},
        {"LMV321IDBVR", "德州仪器(TI)", "SOT-23-5", "单路 轨到轨输出", ""},
        {"SGM8552XS8G", "圣邦微(SGMICRO)", "SOIC-8", "双路 零漂移", ""},
        {"TL072CDR", "德州仪器(TI)", "SOIC-8", "双路 JFET 输入", ""},
        {"MCP6002T-I/SN", "微芯(Microchip)", "SOIC-8", "双路 1MHz 轨到轨", ""},
        {"NE5532DR", "德州仪器(TI)", "SOIC-8", "双路 低噪声音频", ""},
        {"LM324DR", "德州仪器(TI)", "SOIC-14", "四路 通用", ""},
        {"OPA350UA", "德州仪器(TI)", "SOIC-8", "单路 38MHz 轨到轨", ""},
        {"AD8605ARTZ", "亚德诺(ADI)", "SOT-23-5", "单路 精密 CMOS", "样品"}}},
  };
  return kDrawers;
}

// A small deterministic sequence (no <random>: its distributions differ
// between standard libraries, and the sample should not).
struct Lcg {
  // The whole state of the generator; two instances started with the same value give the same
  // sequence.
  uint32_t state;
  uint32_t next() {
    // Unsigned arithmetic wraps modulo 2^32, which is intended here. The increment is odd and the
    // multiplier is one more than a multiple of 4, so the state passes through all 2^32 values
    // before repeating; other constants must keep both properties.
    state = state * 1664525u + 1013904223u;
    // The low bits of such a sequence repeat quickly, the lowest one just alternating between 0
    // and 1, so eight of them are dropped before between() takes a remainder. Results are below
    // 2^24.
    return state >> 8;
  }
  // Both ends are included: between(1, 6) takes a remainder of 0 to 5 and adds 1. Needs lo <= hi;
  // with hi one below lo the divisor would be zero. The spans used here are at most 58 wide, so
  // the unevenness a remainder brings is negligible against 2^24 values.
  int between(int lo, int hi) { return lo + static_cast<int>(next() % (hi - lo + 1)); }
};

// Typical on-hand amounts: reels of passives, trays of ICs, a few almost
// gone so that the low-stock list has something to say.
std::string quantity(Lcg& rng, std::string_view owner, size_t index) {
  // Picks indexes 4, 13, 22, 31 and so on, whatever the owner, so this test must come before the
  // others. A drawer needs at least five parts to get such a row, and every drawer in the table
  // has them. The amount can be 0, meaning out of stock.
  if (index % 9 == 4) return std::to_string(rng.between(0, 6));
  bool passive = owner == "capacitor" || owner == "resistor" || owner == "inductor";
  // Whole multiples of 50, from 100 to 2000.
  if (passive) return std::to_string(rng.between(2, 40) * 50);
  // A base of 3 to 60, multiplied by ten in about one case out of four, so the amounts run from 3
  // to 600. This branch uses two draws where the others use one, so a change of owner also shifts
  // the figures of later items.
  return std::to_string(rng.between(3, 60) * (rng.between(0, 3) == 0 ? 10 : 1));
}

// Returns the exit code of the program: 0 once every drawer is written, 1 for an unknown label.
// Failures reported as exceptions pass through to main().
int run(const fs::path& out) {
  // Deletes whatever stands at the path, with everything below it, not only earlier sample data. A
  // path that does not exist is no error. It has to happen before the store is opened on the
  // directory.
  fs::remove_all(out);
  fs::create_directories(out);
  wh::ExcelStore store(out);
  const std::vector<std::string> headers = wh::header_labels();
  // One generator with a fixed seed serves all drawers. Its first draw is 8709351; the remainder
  // by 6 is 3, so the first part of drawer 'A' is placed at A-4-1.
  Lcg rng{20261215u};
  size_t items = 0;
  for (const Drawer& drawer : drawers()) {
    // Tested before the result is dereferenced below. The check runs drawer by drawer, so drawers
    // ahead of the unknown one are already on disk when the run stops.
    if (!wh::primary_owner(drawer.label)) {
      // A string_view need not end in a zero byte, so the length is passed along; the * in the
      // format takes an int, hence the cast.
      std::fprintf(stderr, "qb-sample-data: unknown subcategory %.*s\n",
                   static_cast<int>(drawer.label.size()), drawer.label.data());
      return 1;
    }
    const std::string owner = *wh::primary_owner(drawer.label);
    std::vector<wh::Row> rows;
    for (size_t i = 0; i < drawer.parts.size(); ++i) {
      const Part& p = drawer.parts[i];
      std::string spec(p.spec);
      // Comparing rfind at position 0 with 0 asks whether the spec starts with "±". The part
      // "10kΩ" with "±1% 1/10W" becomes "10kΩ ±1% 1/10W", while a spec such as "10kΩ 多圈精密" already
      // opens with its value and stays as it is.
      if (owner == "resistor" && spec.rfind("±", 0) == 0) spec = std::string(p.name) + " " + spec;
      // Cabinet letter, a random number from 1 to 6, then the position counted from 1, which keeps
      // locations distinct within a drawer. This draw is made before the one for the quantity;
      // swapping them would change the figures.
      std::string location = std::string(1, drawer.cabinet) + "-" +
                             std::to_string(rng.between(1, 6)) + "-" +
                             std::to_string(static_cast<int>(i) + 1);
      // The values are matched to the fields of Row by position, so their order here must follow
      // its declaration.
      rows.push_back(wh::Row{std::string(p.name), std::string(p.brand), std::string(p.package),
                             quantity(rng, owner, i), location, std::string(drawer.label), spec, "",
                             std::string(p.note)});
    }
    items += rows.size();
    // Saved first and journaled second: if saving throws, no activity is recorded for a drawer
    // that was not stored. Both calls use the same rows, so they must not be moved into the first.
    store.save(drawer.label, headers, rows);
    wh::activity::record(out, drawer.label, {}, rows);
  }
  std::printf("%zu subcategories, %zu items in %s\n", drawers().size(), items, out.c_str());
  return 0;
}

}  // namespace

// Exit codes: 0 for success, 1 for a failed run, 2 for wrong usage. The argument count is checked
// before run() because run() starts by deleting its target.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR\n", argv[0]);
    return 2;
  }
  try {
    return run(argv[1]);
  } catch (const std::exception& e) {
    // Filesystem errors thrown in run() end up here as a message and exit code 1. Nothing is
    // rolled back, so OUT_DIR may hold only part of the sample.
    std::fprintf(stderr, "qb-sample-data: %s\n", e.what());
    return 1;
  }
}
