/*
 * Turns free text, one part per line, into ParsedItem records using fixed tables and regular
 * expressions instead of a chat service. parse_text walks the lines and hands each to parse_line,
 * which peels off the sequence mark and the quantity, then looks for a value, a brand, a package
 * and a category; whatever is left becomes the spec. The tables are scanned from the top, and
 * their compiled forms sit in one shared Patterns object indexed like the tables. List-wide fixes
 * run after the last line is parsed. parse_text resets dropped_nc and parse_line adds to it, so
 * direct parse_line calls accumulate.
 */
#include "warehouse/batch_import/rules.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <iterator>
#include <string>

#include "platform/regex.h"
#include "platform/text.h"
#include "warehouse/batch_import/batch_parser.h"

namespace qb::warehouse {

namespace {

// ---------------------------------------------------------------------------
// Tables. Order matters everywhere: the first matching row wins.

struct BrandRow {
  // Compared in lower case as a plain substring of the line, so it also hits inside a longer
  // token: "STM32F103" gives the ST row. The same text is later cut out of the spec.
  std::string_view keyword;
  // The label stored in the item, shared by the rows that spell one maker differently.
  std::string_view brand;
};

// Row order decides, not position in the line: a line naming two makers gets the one listed first
// here.
constexpr BrandRow BRANDS[] = {
    {"村田", "村田(Murata)"},
    {"muRata", "村田(Murata)"},
    {"murata", "村田(Murata)"},
    {"三星", "三星(Samsung)"},
    {"samsung", "三星(Samsung)"},
    {"厚声", "厚声(UniOhm)"},
    {"uniohm", "厚声(UniOhm)"},
    {"国巨", "国巨(Yageo)"},
    {"yageo", "国巨(Yageo)"},
    {"风华", "风华(FH)"},
    {"FH", "风华(FH)"},
    {"TDK", "TDK"},
    {"AVX", "AVX"},
    {"KEMET", "KEMET"},
    {"基美", "基美(KEMET)"},
    {"松下", "松下(Panasonic)"},
    {"panasonic", "松下(Panasonic)"},
    {"威世", "威世(Vishay)"},
    {"vishay", "威世(Vishay)"},
    {"长电", "长电(JCET)"},
    {"长晶", "长晶(Changjing)"},
    {"ST", "意法半导体(ST)"},
    {"意法", "意法半导体(ST)"},
    {"TI", "德州仪器(TI)"},
    {"德州仪器", "德州仪器(TI)"},
    {"NXP", "恩智浦(NXP)"},
    {"恩智浦", "恩智浦(NXP)"},
    {"ADI", "亚德诺(ADI)"},
    {"亚德诺", "亚德诺(ADI)"},
    {"微芯", "微芯(Microchip)"},
    {"microchip", "微芯(Microchip)"},
    {"英飞凌", "英飞凌(Infineon)"},
    {"infineon", "英飞凌(Infineon)"},
    {"兆易", "兆易创新(GigaDevice)"},
    {"gigadevice", "兆易创新(GigaDevice)"},
    {"瑞萨", "瑞萨(Renesas)"},
    {"renesas", "瑞萨(Renesas)"},
    {"华润", "华润微(CRM)"},
    {"士兰微", "士兰微(Silan)"},
    {"乐山", "乐山无线电(LRC)"},
    {"LRC", "乐山无线电(LRC)"},
    {"先科", "先科(SEMTECH)"},
    {"SEMTECH", "先科(SEMTECH)"},
    {"永铭", "永铭(Yongming)"},
    {"江海", "江海(Jianghai)"},
    {"尼吉康", "尼吉康(Nichicon)"},
    {"nichicon", "尼吉康(Nichicon)"},
    {"红宝石", "红宝石(Rubycon)"},
    {"rubycon", "红宝石(Rubycon)"},
    {"艾华", "艾华(AiSHi)"},
    {"立隆", "立隆(Lelon)"},
    {"顺络", "顺络(Sunlord)"},
    {"sunlord", "顺络(Sunlord)"},
    {"三环", "三环(CCTC)"},
    {"宇阳", "宇阳(EYANG)"},
    {"微盟", "微盟(MicrOne)"},
    {"矽力杰", "矽力杰(Silergy)"},
    {"芯朋", "芯朋(Chipown)"},
    {"晶丰明源", "晶丰明源(Bright)"},
    {"圣邦", "圣邦微(SGMICRO)"},
    {"sgmicro", "圣邦微(SGMICRO)"},
    {"思瑞浦", "思瑞浦(3PEAK)"},
    {"3peak", "思瑞浦(3PEAK)"},
    {"纳芯微", "纳芯微(Novosense)"},
    {"novosense", "纳芯微(Novosense)"},
};
// Adding or losing a row stops the build until this count is changed with it, so an accidental
// table edit can't pass unnoticed.
static_assert(std::size(BRANDS) == 65);

// A row without a standard name names the package "<family>-<digits>".
struct PackageRow {
  // Searched without regard to case and anywhere in the line. Where a row lists alternatives, the
  // longest comes first, so the whole typed text is captured and can be cut out of the spec.
  std::string_view pattern;
  std::string_view standard;
  std::string_view family;
};

// LQFP stands above QFP, and TSSOP and MSOP above SOP, because the search is unanchored: "LQFP-48"
// also contains "QFP-48" and would lose its family if the shorter row came first. Sizes written in
// metric map to the inch name, as 1608 to 0603. With "0805 / 0603" the result is 0603, whose row
// is higher.
constexpr PackageRow PACKAGES[] = {
    {R"(C?0402)", "0402", ""},
    {R"(C?0603)", "0603", ""},
    {R"(C?0805)", "0805", ""},
    {R"(C?1206)", "1206", ""},
    {R"(C?1210)", "1210", ""},
    {R"(C?2512)", "2512", ""},
    {R"(C?0201)", "0201", ""},
    {R"(C?1005)", "0402", ""},
    {R"(C?1608)", "0603", ""},
    {R"(C?2012)", "0805", ""},
    {R"(C?3216)", "1206", ""},
    {R"(C?3225)", "1210", ""},
    {R"(SOT-?23[-\d]*)", "SOT-23", ""},
    {R"(SOT-?89)", "SOT-89", ""},
    {R"(SOT-?223)", "SOT-223", ""},
    {R"(SOT-?363)", "SOT-363", ""},
    {R"(SOD-?123)", "SOD-123", ""},
    {R"(SOD-?323)", "SOD-323", ""},
    {R"(SOD-?523)", "SOD-523", ""},
    {R"(SMA\(DO-214AC\)|DO-214AC|SMA)", "SMA(DO-214AC)", ""},
    {R"(SMB\(DO-214AA\)|DO-214AA|SMB)", "SMB(DO-214AA)", ""},
    {R"(SMC\(DO-214AB\)|DO-214AB|SMC)", "SMC(DO-214AB)", ""},
    {R"(LQFP-?\d+)", "", "LQFP"},
    {R"(QFN-?\d+)", "", "QFN"},
    {R"(TSSOP-?\d+)", "", "TSSOP"},
    {R"(MSOP-?\d+)", "", "MSOP"},
    {R"(SOP-?\d+)", "", "SOP"},
    {R"(DFN-?\d+)", "", "DFN"},
    {R"(TO-?92)", "TO-92", ""},
    {R"(TO-?220)", "TO-220", ""},
    {R"(TO-?252)", "TO-252(DPAK)", ""},
    {R"(TO-?263)", "TO-263(D2PAK)", ""},
    {R"(TO-?247)", "TO-247", ""},
    {R"(DIP-?\d+)", "", "DIP"},
    {R"(插件)", "插件", ""},
    {R"(贴片)", "贴片", ""},
    {R"(BGA-?\d+)", "", "BGA"},
    {R"(QFP-?\d+)", "", "QFP"},
    {R"(PLCC)", "PLCC", ""},
};
static_assert(std::size(PACKAGES) == 39);

struct CategoryRow {
  std::string_view word;  // keyword or model prefix
  std::string_view cat_key;
  std::string_view subcat;
};

// Serves two steps: category_by_words takes the first word found in a line without a value, and
// parse_line removes these words from the spec. 压敏电阻 stands above 电阻 and 发光二极管 above 二极管, since
// the reverse order would file a varistor as a chip resistor and an LED as a plain diode.
constexpr CategoryRow NAME_KEYWORDS[] = {
    {"钽电容", "capacitor", "钽电容"},
    {"钽", "capacitor", "钽电容"},
    {"铝电解", "capacitor", "贴片型铝电解电容"},
    {"电解电容", "capacitor", "贴片型铝电解电容"},
    {"独石", "capacitor", "直插独石电容(MLCC)"},
    {"安规电容", "capacitor", "安规电容"},
    {"CBB", "capacitor", "CBB电容"},
    {"薄膜电容", "capacitor", "薄膜电容"},
    {"瓷片", "capacitor", "瓷片电容"},
    {"超级电容", "capacitor", "超级电容 / 法拉电容"},
    {"电容", "capacitor", "贴片电容(MLCC)"},
    {"采样电阻", "resistor", "电流采样电阻 / 分流器"},
    {"分流器", "resistor", "电流采样电阻 / 分流器"},
    {"排阻", "resistor", "排阻"},
    {"电位器", "resistor", "可调电阻 / 电位器"},
    {"可调电阻", "resistor", "可调电阻 / 电位器"},
    {"铝壳电阻", "resistor", "铝壳 / 瓷管电阻"},
    {"瓷管电阻", "resistor", "铝壳 / 瓷管电阻"},
    {"水泥电阻", "resistor", "水泥电阻"},
    {"插件电阻", "resistor", "插件电阻"},
    {"压敏电阻", "protection", "压敏电阻"},
    {"电阻", "resistor", "贴片电阻"},
    {"色环电感", "inductor", "色环 / 插件电感"},
    {"一体成型", "inductor", "一体成型电感"},
    {"功率电感", "inductor", "功率电感"},
    {"共模电感", "inductor", "共模电感"},
    {"变压器", "inductor", "网口变压器"},
    {"电感", "inductor", "贴片电感"},
    {"稳压二极管", "diode", "稳压二极管"},
    {"稳压管", "diode", "稳压二极管"},
    {"肖特基", "diode", "肖特基二极管"},
    {"快恢复", "diode", "快恢复 / 高效率二极管"},
    {"整流桥", "diode", "整流桥"},
    {"整流", "diode", "通用二极管"},
    {"TVS", "transistor", "静电和浪涌保护(TVS / ESD)"},
    {"ESD", "transistor", "静电和浪涌保护(TVS / ESD)"},
    {"发光二极管", "opto", "发光二极管 / LED"},
    {"二极管", "diode", "通用二极管"},
    {"MOS管", "transistor", "场效应管(MOSFET)"},
    {"MOSFET", "transistor", "场效应管(MOSFET)"},
    {"场效应", "transistor", "场效应管(MOSFET)"},
    {"IGBT", "transistor", "IGBT管 / 模块"},
    {"晶闸管", "transistor", "晶闸管(可控硅) / 模块"},
    {"可控硅", "transistor", "晶闸管(可控硅) / 模块"},
    {"三极管", "transistor", "三极管(BJT)"},
    {"晶体管", "transistor", "三极管(BJT)"},
    {"保险丝", "protection", "一次性保险丝"},
    {"自恢复", "protection", "自恢复保险丝"},
    {"气体放电", "protection", "气体放电管(GDT)"},
    {"单片机", "mcu", "单片机(MCU / MPU / SOC)"},
    {"微控制器", "mcu", "单片机(MCU / MPU / SOC)"},
    {"MCU", "mcu", "单片机(MCU / MPU / SOC)"},
    {"SOC", "mcu", "单片机(MCU / MPU / SOC)"},
    {"DSP", "mcu", "数字信号处理器(DSP / DSC)"},
    {"CPLD", "mcu", "可编程逻辑器件(CPLD / FPGA)"},
    {"FPGA", "mcu", "可编程逻辑器件(CPLD / FPGA)"},
    {"逻辑门", "logic", "逻辑门"},
    {"反相器", "logic", "反相器"},
    {"运放", "logic", "运算放大器 / 比较器"},
    {"比较器", "logic", "运算放大器 / 比较器"},
    {"存储器", "memory", "EEPROM"},
    {"FLASH", "memory", "NOR FLASH"},
    {"EEPROM", "memory", "EEPROM"},
    {"RAM", "memory", "随机存取存储器(RAM)"},
    {"晶振", "oscillator", "无源晶振"},
    {"谐振器", "oscillator", "陶瓷谐振器(无源)"},
    {"振荡器", "oscillator", "有源晶振"},
    {"LDO", "power_mgmt", "线性稳压器(LDO)"},
    {"稳压器", "power_mgmt", "线性稳压器(LDO)"},
    {"DC-DC", "power_mgmt", "DC-DC电源芯片"},
    {"DC/DC", "power_mgmt", "DC-DC电源芯片"},
    {"升压", "power_mgmt", "升压芯片"},
    {"降压", "power_mgmt", "降压芯片"},
    {"充电管理", "power_mgmt", "电池充电管理芯片"},
    {"电源管理", "power_mgmt", "线性稳压器(LDO)"},
    {"CAN收发器", "comm_ic", "CAN收发器"},
    {"CAN", "comm_ic", "CAN收发器"},
    {"RS485", "comm_ic", "RS-485 / RS-422芯片"},
    {"RS232", "comm_ic", "RS232芯片"},
    {"USB转", "comm_ic", "USB转换芯片"},
    {"网卡", "comm_ic", "以太网芯片"},
    {"以太网", "comm_ic", "以太网芯片"},
    {"无线", "comm_ic", "无线收发芯片"},
    {"蓝牙", "rf", "蓝牙芯片"},
    {"WiFi", "rf", "WiFi模块"},
    {"WIFI", "rf", "WiFi模块"},
    {"LED", "opto", "发光二极管 / LED"},
    {"红外发射", "opto", "红外发射管"},
    {"光电", "opto", "光电晶体管"},
    {"数码管", "display", "LED数码管"},
    {"显示屏", "display", "LCD显示屏"},
    {"OLED", "display", "OLED显示屏"},
    {"LCD", "display", "LCD显示屏"},
    {"连接器", "connector", "线对板针座"},
    {"针座", "connector", "线对板针座"},
    {"排针", "connector", "排针"},
    {"排母", "connector", "排母"},
    {"胶壳", "connector", "胶壳(线对板 / 线对线)"},
    {"端子", "terminal", "针型端子"},
    {"USB接口", "connector", "USB连接器"},
    {"Type-C", "connector", "USB连接器"},
    {"TYPE-C", "connector", "USB连接器"},
    {"按键", "switch", "轻触开关"},
    {"开关", "switch", "轻触开关"},
    {"继电器", "relay", "功率继电器"},
    {"蜂鸣器", "audio", "蜂鸣器"},
    {"蜂鸣片", "audio", "蜂鸣片"},
    {"喇叭", "audio", "扬声器 / 喇叭"},
    {"磁珠", "emi", "磁珠"},
    {"滤波器", "emi", "EMC滤波器"},
    {"EMI", "emi", "EMC滤波器"},
    {"光耦", "optocoupler", "晶体管输出光耦"},
    {"传感器", "sensor", "传感器模块"},
    {"模块", "module", "其他模块"},
};
static_assert(std::size(NAME_KEYWORDS) == 114);

// Consulted after NAME_KEYWORDS has found nothing. A row applies when the line starts with the
// prefix or when the prefix stands alone as a token further in.
constexpr CategoryRow MODEL_PREFIXES[] = {
    {"STM32", "mcu", "单片机(MCU / MPU / SOC)"},
    {"STM8", "mcu", "单片机(MCU / MPU / SOC)"},
    {"GD32", "mcu", "单片机(MCU / MPU / SOC)"},
    {"AT32", "mcu", "单片机(MCU / MPU / SOC)"},
    {"CH32", "mcu", "单片机(MCU / MPU / SOC)"},
    {"CH57", "mcu", "单片机(MCU / MPU / SOC)"},
    {"ESP32", "mcu", "单片机(MCU / MPU / SOC)"},
    {"ESP8266", "mcu", "单片机(MCU / MPU / SOC)"},
    {"PIC16", "mcu", "单片机(MCU / MPU / SOC)"},
    {"AVR", "mcu", "单片机(MCU / MPU / SOC)"},
    {"MSP430", "mcu", "单片机(MCU / MPU / SOC)"},
    {"KL", "mcu", "单片机(MCU / MPU / SOC)"},
    {"AMS1117", "power_mgmt", "线性稳压器(LDO)"},
    {"LM78", "power_mgmt", "线性稳压器(LDO)"},
    {"LM317", "power_mgmt", "线性稳压器(LDO)"},
    {"ME62", "power_mgmt", "线性稳压器(LDO)"},
    {"RT9013", "power_mgmt", "线性稳压器(LDO)"},
    {"XC6206", "power_mgmt", "线性稳压器(LDO)"},
    {"MP23", "power_mgmt", "DC-DC电源芯片"},
    {"MP14", "power_mgmt", "DC-DC电源芯片"},
    {"LM2596", "power_mgmt", "DC-DC电源芯片"},
    {"TPS", "power_mgmt", "DC-DC电源芯片"},
    {"XL70", "power_mgmt", "DC-DC电源芯片"},
    {"XL40", "power_mgmt", "DC-DC电源芯片"},
    {"SY8", "power_mgmt", "DC-DC电源芯片"},
    {"MCP2515", "comm_ic", "CAN控制器"},
    {"TJA10", "comm_ic", "CAN收发器"},
    {"SN65HVD", "comm_ic", "CAN收发器"},
    {"MAX485", "comm_ic", "RS-485 / RS-422芯片"},
    {"MAX3485", "comm_ic", "RS-485 / RS-422芯片"},
    {"CH340", "comm_ic", "USB转换芯片"},
    {"CP210", "comm_ic", "USB转换芯片"},
    {"FT232", "comm_ic", "USB转换芯片"},
    {"W25Q", "memory", "NOR FLASH"},
    {"AT24C", "memory", "EEPROM"},
    {"24C0", "memory", "EEPROM"},
    {"24C1", "memory", "EEPROM"},
    {"24C2", "memory", "EEPROM"},
    {"24C3", "memory", "EEPROM"},
    {"24C4", "memory", "EEPROM"},
    {"24C5", "memory", "EEPROM"},
    {"NE555", "clock", "555定时器 / 计时器"},
    {"DS1302", "clock", "实时时钟(RTC)"},
    {"DS3231", "clock", "实时时钟(RTC)"},
    {"PCF8563", "clock", "实时时钟(RTC)"},
    {"SS3", "diode", "肖特基二极管"},
    {"SS1", "diode", "肖特基二极管"},
    {"SS5", "diode", "肖特基二极管"},
    {"1N400", "diode", "通用二极管"},
    {"1N4148", "diode", "开关二极管"},
    {"1N5819", "diode", "肖特基二极管"},
    {"MM1Z", "diode", "稳压二极管"},
    {"BZT52", "diode", "稳压二极管"},
    {"SMAJ", "transistor", "静电和浪涌保护(TVS / ESD)"},
    {"SMBJ", "transistor", "静电和浪涌保护(TVS / ESD)"},
    {"SMA6", "transistor", "静电和浪涌保护(TVS / ESD)"},
    {"2N2222", "transistor", "三极管(BJT)"},
    {"2N3904", "transistor", "三极管(BJT)"},
    {"S8050", "transistor", "三极管(BJT)"},
    {"S8550", "transistor", "三极管(BJT)"},
    {"AO3400", "transistor", "场效应管(MOSFET)"},
    {"AO3401", "transistor", "场效应管(MOSFET)"},
    {"SI2302", "transistor", "场效应管(MOSFET)"},
    {"SI2301", "transistor", "场效应管(MOSFET)"},
    {"IRF", "transistor", "场效应管(MOSFET)"},
    {"LM358", "logic", "运算放大器 / 比较器"},
    {"LM324", "logic", "运算放大器 / 比较器"},
    {"OP07", "logic", "运算放大器 / 比较器"},
    {"TL07", "logic", "运算放大器 / 比较器"},
    {"ULN2003", "logic", "达林顿晶体管阵列"},
    {"DRV", "power_mgmt", "电机驱动芯片"},
};
static_assert(std::size(MODEL_PREFIXES) == 71);

// A circled number, or digits closed by a dot, 、 or a bracket, as in "3、" or "2)".
constexpr std::string_view SEQ_RE = R"(^\s*(?:[①-⑳]|\d+[\.、\)）])\s*)";
// Group 1 is the number, group 2 the optional multiplier. The lookbehind keeps the match from
// starting inside a model number: without it the "32F" in "STM32F103" would read as 32 farads.
constexpr std::string_view CAP_RE =
    R"((?<![A-Za-z0-9])(\d+(?:\.\d+)?)\s*(p|n|u|µ|m|k)?\s?F(?![a-zA-Z]))";
// Ω, ohm or R has to follow the number, so a bare "10K" is not a value here and is left to the
// name token search.
constexpr std::string_view RES_RE =
    R"((?<![A-Za-z0-9])(\d+(?:\.\d+)?)\s*([kKmM])?\s?(?:Ω|ohm|R)(?![a-zA-Z]))";
constexpr std::string_view IND_RE =
    R"((?<![A-Za-z0-9])(\d+(?:\.\d+)?)\s*(n|u|µ|m)?\s?H(?![a-zA-Z]))";
// The lookarounds reject letters and digits on either side, so "NC7SZ08" is not taken for a
// not-fitted mark. Chinese characters may touch the mark, as in "电容不贴".
constexpr std::string_view NC_MARK_RE =
    R"((?<![A-Za-z0-9])(?:NC|DNP|N/C|不贴装|不贴|空贴)(?![A-Za-z0-9]))";
// The number counts as a quantity when a blank or the end of the line follows it, with an optional
// unit word between. "100 STM32F103" and "100个 电容" give 100; "100nF 0603" and "100个电容" give none.
constexpr std::string_view QTY_RE =
    R"(^(\d+(?:\.\d+)?)(?=\s*(?:个|片|只|颗|盘|包|PCS|pcs)?(?:\s|$)))";
// Looser than QTY_RE, with no check on what follows, so it may run after QTY_RE has matched and
// not before: on "100nF" it would eat the "100".
constexpr std::string_view QTY_STRIP_RE =
    R"(^\s*\d+(?:\.\d+)?\s*(?:个|片|只|颗|盘|包|PCS|pcs)?\s*)";
// Three characters or more, starting with a letter or digit. Pure digits pass this pattern and are
// sorted out by parse_line.
constexpr std::string_view NAME_TOKEN_RE = R"([A-Za-z0-9][A-Za-z0-9\-]{2,})";
constexpr std::string_view IMAGE_MARKER_RE = R"(^【图\d+】)";

// Trimmed from both ends of a spec.
constexpr std::string_view SPEC_EDGE_CHARS[] = {" ",  "-", "/",  "|", ":",
                                                "：", ",", "，", ";", "；"};

// Compiled and case-folded forms of the tables. Element i of each vector belongs to row i of its
// table, which is how a hit is turned back into a row, so the vectors must be filled in table
// order with no row skipped.
struct Patterns {
  re::Regex seq{SEQ_RE};
  re::Regex cap{CAP_RE, re::kIgnoreCase};
  re::Regex res{RES_RE, re::kIgnoreCase};
  re::Regex ind{IND_RE, re::kIgnoreCase};
  re::Regex nc_mark{NC_MARK_RE, re::kIgnoreCase};
  re::Regex qty{QTY_RE};
  re::Regex qty_strip{QTY_STRIP_RE};
  re::Regex name_token{NAME_TOKEN_RE};
  re::Regex image_marker{IMAGE_MARKER_RE};
  re::Regex digits{R"(\d+)"};
  re::Regex spaces{R"(\s+)"};
  std::vector<re::Regex> packages;
  std::vector<re::Regex> prefixes;  // a prefix standing alone, not inside a longer token
  std::vector<std::string> brand_keys_lower;
  std::vector<std::string> keyword_lower;
  std::vector<std::string> prefix_upper;
  std::vector<std::string> prefix_lower;

  // The three prefix vectors are filled in one loop to keep them in step.
  Patterns() {
    for (const auto& row : PACKAGES) packages.emplace_back(row.pattern, re::kIgnoreCase);
    for (const auto& row : MODEL_PREFIXES) {
      // Prefixes are plain letters and digits: no escaping needed.
      std::string p = "(?<![A-Za-z0-9])" + std::string(row.word) + "(?![A-Za-z0-9])";
      prefixes.emplace_back(p, re::kIgnoreCase);
      std::string up(row.word);
      // An ASCII loop is enough because the prefixes hold ASCII characters only.
      for (char& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      prefix_lower.push_back(text::lower(row.word));
      prefix_upper.push_back(std::move(up));
    }
    for (const auto& row : BRANDS) brand_keys_lower.push_back(text::lower(row.keyword));
    for (const auto& row : NAME_KEYWORDS) keyword_lower.push_back(text::lower(row.word));
  }
};

// Built on the first call, with initialisation that C++ makes thread-safe, and handed out as const
// afterwards. This compiles the 121 expressions once per process instead of once per line.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// ---------------------------------------------------------------------------
// Text helpers.

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

std::string replace_first(std::string s, std::string_view needle, std::string_view repl) {
  size_t pos = s.find(needle);
  // find reports an empty needle at position 0, hence the guard. parse_line does pass an empty
  // name here, just before it gives the line up.
  if (!needle.empty() && pos != std::string::npos) s.replace(pos, needle.size(), repl);
  return s;
}

std::string replace_all(std::string_view s, std::string_view needle, std::string_view repl) {
  // An empty needle would match at `from` without moving it forward, and the loop would not end.
  if (needle.empty()) return std::string(s);
  std::string out;
  size_t from = 0;
  for (size_t pos; (pos = s.find(needle, from)) != std::string_view::npos;) {
    out.append(s.substr(from, pos - from)).append(repl);
    from = pos + needle.size();
  }
  out.append(s.substr(from));
  return out;
}

// Code points of `s` under Unicode simple case folding, with the byte offset
// where each starts (plus one final entry for the end); invalid bytes fold to
// themselves as U+FFFD stand-ins that never equal a valid code point.
struct Folded {
  // Holds one entry per code point, while offsets has one more: "µF" gives two code points and the
  // offsets 0, 2, 3.
  std::vector<UChar32> cps;
  std::vector<size_t> offsets;
};

Folded fold(std::string_view s) {
  Folded f;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    f.offsets.push_back(static_cast<size_t>(i));
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // U8_NEXT yields a negative value for an ill-formed sequence, stored as -1. Simple folding
    // maps one code point to one, so cps and offsets stay aligned; full folding could turn one
    // letter into two.
    f.cps.push_back(c < 0 ? -1 : u_foldCase(c, U_FOLD_CASE_DEFAULT));
  }
  // The end offset lets a match that reaches the end of the text look up where it stops.
  f.offsets.push_back(s.size());
  return f;
}

// Replaces every case-insensitive (simple case folding) occurrence of
// `needle`, left to right without overlaps, as a caseless regex search would.
std::string replace_all_ci(std::string_view s, std::string_view needle, std::string_view repl) {
  if (needle.empty() || s.empty()) return std::string(s);
  Folded hay = fold(s);
  Folded pat = fold(needle);
  size_t n = hay.cps.size(), m = pat.cps.size();
  if (m > n) return std::string(s);
  std::string out;
  size_t copied = 0;  // byte offset copied so far
  for (size_t i = 0; i + m <= n;) {
    bool hit = true;
    for (size_t j = 0; j < m; ++j) {
      // A negative code point in the text is refused before the comparison, since a broken needle
      // would also hold -1 and would otherwise match broken input.
      if (hay.cps[i + j] < 0 || hay.cps[i + j] != pat.cps[j]) {
        hit = false;
        break;
      }
    }
    if (!hit) {
      ++i;
      continue;
    }
    // Cuts go by offsets into the original text, because letters that fold together can differ in
    // byte length: the Kelvin sign takes three bytes and "k" one.
    out.append(s.substr(copied, hay.offsets[i] - copied)).append(repl);
    copied = hay.offsets[i + m];
    i += m;
  }
  out.append(s.substr(copied));
  return out;
}

// The root locale keeps the result independent of the machine's settings; under Turkish rules "i"
// would become a dotted capital that matches no ASCII table entry.
std::string upper(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// "0100" -> "100", "12.0" -> "12"; a number with a fractional part stays as
// written ("2.50"). Digits come back in ASCII so the store reads them as a
// number.
std::string quantity_text(std::string_view matched) {
  std::string num = text::ascii_digits(matched);
  size_t dot = num.find('.');
  std::string whole = num.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : num.substr(dot + 1);
  // Any non-zero digit after the dot returns the number untouched, leading zeros included:
  // "007.50" stays "007.50".
  if (frac.find_first_not_of('0') != std::string::npos) return num;
  size_t nz = whole.find_first_not_of('0');
  // Trims leading zeros. A value made of zeros alone has no non-zero digit to start from and
  // becomes "0", not an empty string.
  return nz == std::string::npos ? "0" : whole.substr(nz);
}

bool has_ascii_letter(std::string_view s) {
  for (char c : s)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return false;
}

// The edge marks mix one-byte and three-byte characters, so each is compared as a whole string;
// trimming by single bytes could split a character.
std::string strip_spec_edges(std::string s) {
  auto starts = [&](std::string_view chars) {
    return s.size() >= chars.size() && std::string_view(s).substr(0, chars.size()) == chars;
  };
  auto ends = [&](std::string_view chars) {
    return s.size() >= chars.size() && std::string_view(s).substr(s.size() - chars.size()) == chars;
  };
  // Removing one mark can expose another that was already tried in this pass, so passes repeat
  // until one removes nothing. "/- 10V" loses "/" in the first, "-" in the second and the blank in
  // the third. Each repeat follows a removal, so the loop ends.
  for (bool again = true; again;) {
    again = false;
    for (std::string_view c : SPEC_EDGE_CHARS) {
      if (starts(c)) {
        s.erase(0, c.size());
        again = true;
      }
      if (ends(c)) {
        s.erase(s.size() - c.size());
        again = true;
      }
    }
  }
  return s;
}

enum class ValueKind { kNone, kCapacitor, kResistor, kInductor };

// Both views point at string literals, so a Category can be copied and kept after the line it came
// from is gone.
struct Category {
  std::string_view cat_key;
  std::string_view subcat;
};

// The unit already settles the category, and words in the line merely refine the subcategory. The
// tests run in order, so a resistor line with both 采样 and 插件 becomes a sampling resistor. Without
// a telling word the surface-mount type is assumed. kNone gives nullopt, and parse_line then turns
// to category_by_words.
std::optional<Category> category_by_value(ValueKind kind, std::string_view line) {
  switch (kind) {
    case ValueKind::kCapacitor:
      if (contains(line, "电解")) return Category{"capacitor", "贴片型铝电解电容"};
      if (contains(line, "钽")) return Category{"capacitor", "钽电容"};
      if (contains(line, "独石")) return Category{"capacitor", "直插独石电容(MLCC)"};
      // Upper-cased first because CBB may be typed in either case; the Chinese words have no case.
      if (contains(upper(line), "CBB")) return Category{"capacitor", "CBB电容"};
      if (contains(line, "安规")) return Category{"capacitor", "安规电容"};
      return Category{"capacitor", "贴片电容(MLCC)"};
    case ValueKind::kResistor:
      if (contains(line, "采样") || contains(line, "分流"))
        return Category{"resistor", "电流采样电阻 / 分流器"};
      if (contains(line, "电位器") || contains(line, "可调"))
        return Category{"resistor", "可调电阻 / 电位器"};
      if (contains(line, "排阻")) return Category{"resistor", "排阻"};
      if (contains(line, "插件")) return Category{"resistor", "插件电阻"};
      return Category{"resistor", "贴片电阻"};
    case ValueKind::kInductor:
      if (contains(line, "色环")) return Category{"inductor", "色环 / 插件电感"};
      if (contains(line, "一体")) return Category{"inductor", "一体成型电感"};
      if (contains(line, "功率")) return Category{"inductor", "功率电感"};
      if (contains(line, "共模")) return Category{"inductor", "共模电感"};
      return Category{"inductor", "贴片电感"};
    case ValueKind::kNone:
      break;
  }
  return std::nullopt;
}

// Expects `lowered` to be text::lower of the same `line`. Every keyword is tried before any model
// prefix, so "STM32 模块" is filed as a module and not as a microcontroller.
std::optional<Category> category_by_words(std::string_view line, std::string_view lowered) {
  const Patterns& pt = patterns();
  for (size_t i = 0; i < std::size(NAME_KEYWORDS); ++i) {
    if (contains(lowered, pt.keyword_lower[i]))
      return Category{NAME_KEYWORDS[i].cat_key, NAME_KEYWORDS[i].subcat};
  }
  std::string up = upper(line);
  // The caseless search can only succeed where the lower-cased line holds the
  // lower-cased prefix, unless the line has one of the two non-ASCII letters
  // that fold onto ASCII ones (long s, Kelvin sign); skipping the others saves
  // most of the regex work.
  bool exotic = contains(line, "\u017F") || contains(line, "\u212A");
  for (size_t i = 0; i < std::size(MODEL_PREFIXES); ++i) {
    bool may_occur = exotic || contains(lowered, pt.prefix_lower[i]);
    // The two tests differ in reach. At the start of the line the prefix may run on, so
    // "STM32F103" matches STM32. Further in, the expression demands that no letter or digit touch
    // it, so "LQFP48 STM32F103" does not match.
    if (up.starts_with(pt.prefix_upper[i]) || (may_occur && pt.prefixes[i].search(line)))
      return Category{MODEL_PREFIXES[i].cat_key, MODEL_PREFIXES[i].subcat};
  }
  return std::nullopt;
}

}  // namespace

// Returns nullopt for a blank line, a lone sequence mark, a not-fitted part or a line without a
// usable name. For "200 100nF 0603 50V 村田" the quantity is 200, the name 100nF, the package 0603,
// the brand 村田(Murata), the subcategory 贴片电容(MLCC) and the spec "50V".
std::optional<ParsedItem> RuleParser::parse_line(std::string_view input) {
  const Patterns& pt = patterns();
  std::string line = text::trim(input);
  if (line.empty()) return std::nullopt;
  // Has to happen before the quantity is read, which is expected at the very start: "2) 50
  // STM32F103" must become "50 STM32F103" for 50 to be found.
  line = text::trim(pt.seq.replace(line, "", 1));
  if (line.empty()) return std::nullopt;

  // Of the lines that give no item, only these are counted.
  if (pt.nc_mark.search(line)) {
    ++dropped_nc;
    return std::nullopt;
  }

  // Stands when the line states no quantity; qty_guessed lets the caller tell this 10 from a typed
  // one.
  std::string qty = "10";
  bool qty_guessed = true;
  if (auto m = pt.qty.match(line)) {
    qty = quantity_text(m->group(1));
    qty_guessed = false;
    // Taken off before the value search, so the count can't be read as part of a value. A line of
    // nothing but "100个" is empty from here on and ends at the empty-name check.
    line = pt.qty_strip.replace(line, "", 1);
  }

  ValueKind kind = ValueKind::kNone;
  std::optional<re::Match> value;
  // The first kind to match wins, so a line with both a capacitance and a resistance is a
  // capacitor wherever the two stand.
  if ((value = pt.cap.search(line))) {
    kind = ValueKind::kCapacitor;
  } else if ((value = pt.res.search(line))) {
    kind = ValueKind::kResistor;
  } else if ((value = pt.ind.search(line))) {
    kind = ValueKind::kInductor;
  }

  std::string lowered = text::lower(line);
  std::string_view brand, brand_key;
  for (size_t i = 0; i < std::size(BRANDS); ++i) {
    if (contains(lowered, pt.brand_keys_lower[i])) {
      brand = BRANDS[i].brand;
      brand_key = BRANDS[i].keyword;
      break;
    }
  }

  std::string package, package_text;
  for (size_t i = 0; i < std::size(PACKAGES); ++i) {
    auto m = pt.packages[i].search(line);
    if (!m) continue;
    // Kept as typed beside the normalised `package`, since it is the typed form that must be cut
    // from the line. "lqfp48" stays "lqfp48" here while the package becomes "LQFP-48", from the
    // row's family and the digits found.
    package_text = m->group();
    if (!PACKAGES[i].standard.empty()) {
      package = PACKAGES[i].standard;
    } else {
      auto d = pt.digits.search(package_text);
      package = std::string(PACKAGES[i].family) + "-" + (d ? d->group() : "");
    }
    break;
  }

  std::optional<Category> category = category_by_value(kind, line);
  // A line with a value does not reach the keyword and prefix tables.
  if (kind == ValueKind::kNone) category = category_by_words(line, lowered);

  std::string name, spec;
  if (value) {
    std::string unit = value->group(2);
    // Makes "10µF" and "10uF" yield the same name. The resistor expression admits no µ, so it
    // needs no change.
    if (kind != ValueKind::kResistor) unit = replace_all(unit, "µ", "u");
    const char* symbol = kind == ValueKind::kCapacitor  ? "F"
                         : kind == ValueKind::kResistor ? "Ω"
                                                        : "H";
    // Rebuilt from its pieces to drop inner blanks and unify the unit: "4.7k ohm" becomes "4.7kΩ".
    // The multiplier keeps the case it was typed in.
    name = value->group(1) + unit + symbol;
    spec = replace_first(line, value->group(), " ");
  } else {
    // The package is blanked out first because the longest token becomes the name: in "LM358
    // TSSOP-8" the package, with seven characters, would beat the five of LM358.
    std::string scan = package_text.empty() ? line : replace_all_ci(line, package_text, " ");
    size_t best = 0;
    for (const re::Match& tok : pt.name_token.find_all(scan)) {
      std::string t = tok.group();
      // A letter is required, so bare numbers such as "1117" can't become the name. The strict
      // comparison keeps the earlier of two equally long tokens.
      if (has_ascii_letter(t) && t.size() > best) {
        best = t.size();
        name = std::move(t);
      }
    }
    spec = replace_first(line, name, " ");
  }

  if (name.empty()) return std::nullopt;
  // brand_key is empty when no brand was found, and replace_all_ci then returns the text
  // unchanged; the same holds for the two package calls below.
  spec = replace_all_ci(spec, brand_key, " ");
  // The typed form goes before the standard one: with "C0603", removing "0603" first would leave a
  // stray "C". The next call then catches a second mention in the standard spelling.
  spec = replace_all_ci(spec, package_text, " ");
  spec = replace_all_ci(spec, package, " ");
  // Unlike the category lookup, this compares case as written in the table, so "LED" is removed
  // and "led" stays. Table order matters here too: 钽电容 goes as a whole before 钽 and 电容 are tried.
  for (const auto& row : NAME_KEYWORDS) spec = replace_all(spec, row.word, " ");
  // Each cut above left a blank behind, so runs are collapsed before the edges are trimmed.
  spec = strip_spec_edges(pt.spaces.replace(spec, " "));

  ParsedItem item;
  item.name = std::move(name);
  item.brand = std::string(brand);
  item.package = std::move(package);
  item.qty = std::move(qty);
  item.qty_guessed = qty_guessed;
  item.spec = std::move(spec);
  if (category) {
    item.cat_key = std::string(category->cat_key);
    item.subcat = std::string(category->subcat);
  }
  // Holds the line without its sequence mark and quantity, not the original input. The move
  // empties `line`, so nothing below may read it.
  item.raw = std::move(line);
  return item;
}

std::vector<ParsedItem> RuleParser::parse_text(std::string_view text) {
  // Restarts the count, so a parser used for several texts reports the last one.
  dropped_nc = 0;
  const Patterns& pt = patterns();
  std::vector<ParsedItem> items;
  for (std::string_view raw_line : text::split_lines(text)) {
    std::string line = text::trim(raw_line);
    // A line that begins with an image marker such as 【图1】 is skipped whole, including text after
    // the marker.
    if (line.empty() || pt.image_marker.match(line)) continue;
    if (auto item = parse_line(line)) items.push_back(std::move(*item));
  }
  // These passes take the complete list, so they wait until every line has been parsed. The caller
  // receives what drop_nc_items returns, not `items` itself.
  fix_part_ref_name(items);
  normalize_capacitor(items);
  return drop_nc_items(items);
}

Json RuleParser::commit(const std::vector<ParsedItem>& items,
                        const std::filesystem::path& data_dir) {
  // Goes through BatchParser's commit so that both ways of intake share one set of checks and one
  // way of writing; the temporary parser lives for this call alone.
  return BatchParser("", "", "").commit(items, data_dir);
}

// Uses a fresh parser per call, so no count carries over. The second value is the number of lines
// parse_line dropped as not fitted, read after parse_text has filled it in.
std::pair<std::vector<ParsedItem>, int> parse_ai_free(std::string_view text) {
  RuleParser parser;
  auto items = parser.parse_text(text);
  return {std::move(items), parser.dropped_nc};
}

}  // namespace qb::warehouse
