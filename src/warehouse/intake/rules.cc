#include "warehouse/intake/rules.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>

#include "platform/regex.h"
#include "platform/text.h"
#include "warehouse/intake/batch_parser.h"
#include "warehouse/intake/line_readers.h"
#include "warehouse/store/config.h"

namespace qb::warehouse::intake {

namespace {

// ---------------------------------------------------------------------------
// Tables. Order matters everywhere: the first matching row wins.

struct BrandRow {
  std::string_view keyword;
  std::string_view brand;
};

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
static_assert(std::size(BRANDS) == 65);

struct CategoryRow {
  std::string_view word;  // keyword or model prefix
  std::string_view cat_key;
  std::string_view subcat;
};

// Words the keyword table lacks. Module words are looked for before it,
// since its WiFi and Bluetooth rows name chips; the English words of
// distributor descriptions and a few Chinese ones after it.
constexpr CategoryRow MODULE_KEYWORDS[] = {
    {"WiFi模块", "iot_module", "WiFi模块"},
    {"WiFi模组", "iot_module", "WiFi模块"},
    {"蓝牙模块", "iot_module", "蓝牙模块"},
    {"无线模块", "iot_module", "射频模块"},
    {"模组", "iot_module", "WiFi模块"},
    {"WiFi Module", "iot_module", "WiFi模块"},
    {"Bluetooth Module", "iot_module", "蓝牙模块"},
};

// Words more telling than the keyword table's broader ones ("连接器",
// "光电"), so looked for before it.
constexpr CategoryRow PRIOR_KEYWORDS[] = {
    {"FPC", "connector", "FFC / FPC连接器"},
    {"FFC", "connector", "FFC / FPC连接器"},
    {"光电耦合", "optocoupler", "晶体管输出光耦"},
    {"光耦合", "optocoupler", "晶体管输出光耦"},
    // A screw terminal block is a connector; "端子" alone is a crimp terminal.
    {"接线端子", "connector", "螺钉式接线端子"},
    {"Terminal Block", "connector", "螺钉式接线端子"},
    // A Bluetooth SoC is a radio chip before it is a processor ("SOC").
    {"蓝牙", "rf", "无线收发芯片"},
    {"Bluetooth", "rf", "无线收发芯片"},
};

constexpr CategoryRow WORD_KEYWORDS[] = {
    {"Ferrite", "emi", "磁珠"},
    {"Bead", "emi", "磁珠"},
    {"Schottky", "diode", "肖特基二极管"},
    {"Zener", "diode", "稳压二极管"},
    {"Op Amp", "opamp", "运算放大器"},
    {"OPAMP", "opamp", "运算放大器"},
    {"Comparator", "opamp", "比较器"},
    {"Shift Register", "logic", "移位寄存器"},
    {"移位寄存器", "logic", "移位寄存器"},
    {"RTC", "clock", "实时时钟(RTC)"},
    {"时钟芯片", "clock", "实时时钟(RTC)"},
    {"定时器", "clock", "555定时器 / 计时器"},
    {"Crystal", "oscillator", "无源晶振"},
    {"Buck", "power_mgmt", "DC-DC电源芯片"},
    {"Step-Down", "power_mgmt", "DC-DC电源芯片"},
    {"Regulator", "power_mgmt", "线性稳压器(LDO)"},
    {"稳压", "power_mgmt", "线性稳压器(LDO)"},
    {"基准", "power_mgmt", "电压基准芯片"},
    {"Charger", "power_mgmt", "电池管理"},
    {"Transceiver", "comm_ic", "CAN收发器"},
    {"Temperature", "sensor", "温度传感器"},
    {"CONN", "connector", "线对板针座"},
    {"Relay", "relay", "功率继电器"},
    {"Tactile", "switch", "轻触开关"},
    {"Tact", "switch", "轻触开关"},
    {"轻触", "switch", "轻触开关"},
    {"Sensor", "sensor", "传感器模块"},
    {"SRAM", "memory", "静态随机存取存储器(SRA...)"},
    {"PSRAM", "memory", "静态随机存取存储器(SRA...)"},
    {"NAND", "memory", "NAND FLASH"},
    {"存储", "memory", "NOR FLASH"},
    {"Optocoupler", "optocoupler", "晶体管输出光耦"},
    {"Photocoupler", "optocoupler", "晶体管输出光耦"},
    {"Resettable", "protection", "自恢复保险丝"},
    {"Polyfuse", "protection", "自恢复保险丝"},
    {"PPTC", "protection", "自恢复保险丝"},
    {"PTC", "protection", "自恢复保险丝"},
    {"Fuse", "protection", "一次性保险丝"},
};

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

// List numbering: a circled number, "(n)", or a number with ".", "、" or ")"
// and white space after it; never the integer part of a decimal ("2.2uF").
constexpr std::string_view SEQ_RE = R"(^\s*(?:[①-⑳]\s*|\(\d{1,3}\)\s*|\d{1,3}[.、)](?:\s+|$)))";
constexpr std::string_view NC_MARK_RE =
    R"((?<![A-Za-z0-9])(?:NC|DNP|N/C|不贴装|不贴|空贴)(?![A-Za-z0-9]))";
constexpr std::string_view QTY_RE =
    R"(^(\d+(?:\.\d+)?)(?=\s*(?:个|片|只|颗|盘|包|PCS|pcs)?(?:\s|$)))";
constexpr std::string_view QTY_STRIP_RE =
    R"(^\s*\d+(?:\.\d+)?\s*(?:个|片|只|颗|盘|包|PCS|pcs)?\s*)";
constexpr std::string_view IMAGE_MARKER_RE = R"(^【图\d+】)";

// Trimmed from both ends of a spec.
constexpr std::string_view SPEC_EDGE_CHARS[] = {" ",  "-", "/",  "|", ":",
                                                "：", ",", "，", ";", "；"};

struct Patterns {
  re::Regex seq{SEQ_RE};
  re::Regex nc_mark{NC_MARK_RE, re::kIgnoreCase};
  re::Regex qty{QTY_RE};
  re::Regex qty_strip{QTY_STRIP_RE};
  re::Regex image_marker{IMAGE_MARKER_RE};
  re::Regex spaces{R"(\s+)"};
  // "4,7µF": a decimal comma before a unit letter that ends the value.
  re::Regex decimal_comma{R"((?<![\d,.])(\d+),(\d)(?=\s?[pnuµμmkKMRFΩH](?![0-9])))"};
  re::Regex total_line{R"(^(?:合计|总计|小计|共计|总数|(?:grand\s+|sub)?total|sum)(?![A-Za-z]))",
                       re::kIgnoreCase};
  re::Regex header_word{
      R"((?<![A-Za-z])(?:designator|comment|footprint|quantity|qty|value|description|manufacturer|part\s*number|mpn|package|reference|LCSC|price)(?![A-Za-z])|位号|数量|型号|名称|封装|规格|品牌|单价|金额|备注|序号)",
      re::kIgnoreCase};
  std::vector<re::Regex> prefixes;  // a prefix standing alone, not inside a longer token
  std::vector<std::string> brand_keys_lower;
  std::vector<std::string> keyword_lower;
  std::vector<std::string> module_lower;
  std::vector<std::string> word_lower;
  std::vector<std::string> prior_lower;
  re::Regex electrolytic{R"((?<![A-Za-z])(?:electrolytic|alumin(?:i)?um|radial)(?![A-Za-z]))",
                         re::kIgnoreCase};
  re::Regex tantalum{
      R"((?<![A-Za-z])(?:tantalum|TANT|(?:TAJ|T491|T495|TCJ)[A-E]|Case\s*[A-E])(?![a-z]))",
      re::kIgnoreCase};
  re::Regex led{R"((?<![A-Za-z])LEDs?(?![A-Za-z]))", re::kIgnoreCase};
  re::Regex connector{R"((?<![A-Za-z])(?:CONN|connectors?|jack)(?![A-Za-z])|连接器)",
                      re::kIgnoreCase};
  re::Regex bead{R"((?<![A-Za-z])(?:ferrite|bead)|@\s*\d+\s*MHz)", re::kIgnoreCase};
  // A KiCad or EasyEDA footprint ("Package_SO:SOIC-8_3.9x4.9mm"): its words
  // are no part number.
  re::Regex footprint{
      R"((?<![A-Za-z0-9/])(?:[A-Za-z]+_[A-Za-z0-9_]+|Crystal|Fuse|Oscillator|Button|Jumper|Relay):[A-Za-z0-9][^\s",;]*)"};
  std::vector<std::string> prefix_upper;
  std::vector<std::string> prefix_lower;

  Patterns() {
    for (const auto& row : MODEL_PREFIXES) {
      // Prefixes are plain letters and digits: no escaping needed.
      std::string p = "(?<![A-Za-z0-9])" + std::string(row.word) + "(?![A-Za-z0-9])";
      prefixes.emplace_back(p, re::kIgnoreCase);
      std::string up(row.word);
      for (char& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      prefix_lower.push_back(text::lower(row.word));
      prefix_upper.push_back(std::move(up));
    }
    for (const auto& row : BRANDS) brand_keys_lower.push_back(text::lower(row.keyword));
    for (const auto& row : NAME_KEYWORDS) keyword_lower.push_back(text::lower(row.word));
    for (const auto& row : MODULE_KEYWORDS) module_lower.push_back(text::lower(row.word));
    for (const auto& row : WORD_KEYWORDS) word_lower.push_back(text::lower(row.word));
    for (const auto& row : PRIOR_KEYWORDS) prior_lower.push_back(text::lower(row.word));
  }
};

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
  if (!needle.empty() && pos != std::string::npos) s.replace(pos, needle.size(), repl);
  return s;
}

// Code points of `s` under Unicode simple case folding, with the byte offset
// where each starts (plus one final entry for the end); invalid bytes fold to
// themselves as U+FFFD stand-ins that never equal a valid code point.
struct Folded {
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
    f.cps.push_back(c < 0 ? -1 : u_foldCase(c, U_FOLD_CASE_DEFAULT));
  }
  f.offsets.push_back(s.size());
  return f;
}

// Replaces every case-insensitive (simple case folding) occurrence of
// `needle`, left to right without overlaps, as a caseless regex search would.
std::string replace_all_ci(std::string_view s, std::string_view needle, std::string_view repl) {
  if (needle.empty() || s.empty()) return std::string(s);
  auto alnum_cp = [](UChar32 c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  Folded hay = fold(s);
  Folded pat = fold(needle);
  size_t n = hay.cps.size(), m = pat.cps.size();
  if (m > n) return std::string(s);
  std::string out;
  size_t copied = 0;  // byte offset copied so far
  for (size_t i = 0; i + m <= n;) {
    bool hit = true;
    for (size_t j = 0; j < m; ++j) {
      if (hay.cps[i + j] < 0 || hay.cps[i + j] != pat.cps[j]) {
        hit = false;
        break;
      }
    }
    // Text around a match is never cut: a needle with a Latin edge must
    // not run on into a Latin word or number.
    if (hit && alnum_cp(pat.cps.front()) && i > 0 && alnum_cp(hay.cps[i - 1])) hit = false;
    if (hit && alnum_cp(pat.cps.back()) && i + m < n && alnum_cp(hay.cps[i + m])) hit = false;
    if (!hit) {
      ++i;
      continue;
    }
    out.append(s.substr(copied, hay.offsets[i] - copied)).append(repl);
    copied = hay.offsets[i + m];
    i += m;
  }
  out.append(s.substr(copied));
  return out;
}

bool ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// True when `needle` at [pos, pos + size) of `hay` does not run on into a
// Latin word or number: a needle that starts (ends) with a letter or digit
// needs a byte that is neither before (after) it.
bool stands_as_word(std::string_view hay, size_t pos, std::string_view needle) {
  size_t end = pos + needle.size();
  if (ascii_alnum(needle.front()) && pos > 0 && ascii_alnum(hay[pos - 1])) return false;
  if (ascii_alnum(needle.back()) && end < hay.size() && ascii_alnum(hay[end])) return false;
  return true;
}

// The first place `needle` stands as a word in `hay`, or npos.
size_t find_word(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return std::string_view::npos;
  for (size_t pos = hay.find(needle); pos != std::string_view::npos;
       pos = hay.find(needle, pos + 1))
    if (stands_as_word(hay, pos, needle)) return pos;
  return std::string_view::npos;
}

// replace_all for words: occurrences inside a longer Latin word or number
// ("ST" in "INSTRUMENTS", "LED" in "LEDs") are left whole.
std::string replace_words(std::string_view s, std::string_view needle, std::string_view repl) {
  if (needle.empty()) return std::string(s);
  std::string out;
  size_t from = 0;
  for (size_t pos = s.find(needle); pos != std::string_view::npos; pos = s.find(needle, pos + 1)) {
    if (pos < from || !stands_as_word(s, pos, needle)) continue;
    out.append(s.substr(from, pos - from)).append(repl);
    from = pos + needle.size();
  }
  out.append(s.substr(from));
  return out;
}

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
  if (frac.find_first_not_of('0') != std::string::npos) return num;
  size_t nz = whole.find_first_not_of('0');
  return nz == std::string::npos ? "0" : whole.substr(nz);
}

bool has_ascii_letter(std::string_view s) {
  for (char c : s)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  return false;
}

std::string strip_spec_edges(std::string s) {
  auto starts = [&](std::string_view chars) {
    return s.size() >= chars.size() && std::string_view(s).substr(0, chars.size()) == chars;
  };
  auto ends = [&](std::string_view chars) {
    return s.size() >= chars.size() && std::string_view(s).substr(s.size() - chars.size()) == chars;
  };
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

enum class ValueKind { kNone, kCapacitor, kResistor, kInductor, kFrequency };

// A category key and subcategory label an item is filed under.
struct Target {
  std::string_view cat_key;
  std::string_view subcat;
};

std::optional<Target> category_by_value(ValueKind kind, std::string_view line) {
  switch (kind) {
    case ValueKind::kCapacitor:
      if (contains(line, "电解")) return Target{"capacitor", "贴片型铝电解电容"};
      if (contains(line, "钽")) return Target{"capacitor", "钽电容"};
      if (contains(line, "独石")) return Target{"capacitor", "直插独石电容(MLCC)"};
      if (contains(upper(line), "CBB")) return Target{"capacitor", "CBB电容"};
      if (contains(line, "安规")) return Target{"capacitor", "安规电容"};
      return Target{"capacitor", "贴片电容(MLCC)"};
    case ValueKind::kResistor:
      if (contains(line, "采样") || contains(line, "分流"))
        return Target{"resistor", "电流采样电阻 / 分流器"};
      if (contains(line, "电位器") || contains(line, "可调"))
        return Target{"resistor", "可调电阻 / 电位器"};
      if (contains(line, "排阻")) return Target{"resistor", "排阻"};
      if (contains(line, "插件")) return Target{"resistor", "插件电阻"};
      return Target{"resistor", "贴片电阻"};
    case ValueKind::kInductor:
      if (contains(line, "色环")) return Target{"inductor", "色环 / 插件电感"};
      if (contains(line, "一体")) return Target{"inductor", "一体成型电感"};
      if (contains(line, "功率")) return Target{"inductor", "功率电感"};
      if (contains(line, "共模")) return Target{"inductor", "共模电感"};
      return Target{"inductor", "贴片电感"};
    case ValueKind::kNone:
    case ValueKind::kFrequency:
      break;
  }
  return std::nullopt;
}

// A keyword found in the lower-cased line. Latin keywords must start a word
// ("emi" is not in "Semiconductor"), and the short ones end it too ("can" is
// not in "cancel"), as do abbreviations (`abbreviation`: "CONN" is not in
// "Connectivity"), which may take a plural s.
bool keyword_in(std::string_view lowered, std::string_view kw, bool abbreviation = false) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  bool latin_head = letter(kw.front());
  bool short_latin = kw.size() <= 3 && letter(kw.back());
  for (size_t pos = lowered.find(kw); pos != std::string_view::npos;
       pos = lowered.find(kw, pos + 1)) {
    if (latin_head && pos > 0 && letter(lowered[pos - 1])) continue;
    size_t end = pos + kw.size();
    if (short_latin && end < lowered.size() && letter(lowered[end])) continue;
    if (abbreviation && end < lowered.size() && letter(lowered[end]) &&
        !(lowered[end] == 's' && (end + 1 == lowered.size() || !letter(lowered[end + 1]))))
      continue;
    return true;
  }
  return false;
}

// A table word written in capitals of up to four letters ("CONN", "SRAM",
// "PPTC"): an abbreviation, which stands as a word of its own.
bool abbreviation(std::string_view word) {
  if (word.size() > 4) return false;
  for (char c : word)
    if (!(c >= 'A' && c <= 'Z')) return false;
  return true;
}

// The pairs of adjacent bytes of a text: a needle whose first two bytes are
// not among them cannot occur, which rules out most of the hundreds of table
// words per line without a search.
class Bigrams {
 public:
  explicit Bigrams(std::string_view s) {
    for (size_t i = 0; i + 1 < s.size(); ++i) bits_.set(key(s[i], s[i + 1]));
  }
  bool may_hold(std::string_view needle) const {
    return needle.size() < 2 || bits_.test(key(needle[0], needle[1]));
  }

 private:
  static size_t key(char a, char b) {
    return static_cast<size_t>(static_cast<unsigned char>(a)) << 8 | static_cast<unsigned char>(b);
  }
  std::bitset<65536> bits_;
};

std::optional<Target> first_keyword(std::span<const CategoryRow> rows,
                                    const std::vector<std::string>& lowered_words,
                                    std::string_view lowered, const Bigrams& grams) {
  for (size_t i = 0; i < rows.size(); ++i)
    if (grams.may_hold(lowered_words[i]) &&
        keyword_in(lowered, lowered_words[i], abbreviation(rows[i].word)))
      return Target{rows[i].cat_key, rows[i].subcat};
  return std::nullopt;
}

std::optional<Target> category_by_prefix(std::string_view line, std::string_view lowered,
                                         const Bigrams& grams) {
  const Patterns& pt = patterns();
  std::string up = upper(line);
  // The caseless search can only succeed where the lower-cased line holds the
  // lower-cased prefix, unless the line has one of the two non-ASCII letters
  // that fold onto ASCII ones (long s, Kelvin sign); skipping the others saves
  // most of the regex work.
  bool exotic = contains(line, "\u017F") || contains(line, "\u212A");
  for (size_t i = 0; i < std::size(MODEL_PREFIXES); ++i) {
    bool may_occur =
        exotic || (grams.may_hold(pt.prefix_lower[i]) && contains(lowered, pt.prefix_lower[i]));
    if (up.starts_with(pt.prefix_upper[i]) || (may_occur && pt.prefixes[i].search(line)))
      return Target{MODEL_PREFIXES[i].cat_key, MODEL_PREFIXES[i].subcat};
  }
  return std::nullopt;
}

// Without a value: module words, the keyword table, other words, then the
// part number's shape, then the prefix table.
std::optional<Target> category_by_words(std::string_view line, std::string_view lowered,
                                        std::string_view part_number, const Bigrams& grams) {
  const Patterns& pt = patterns();
  if (auto c = first_keyword(MODULE_KEYWORDS, pt.module_lower, lowered, grams)) return c;
  if (auto c = first_keyword(PRIOR_KEYWORDS, pt.prior_lower, lowered, grams)) return c;
  if (auto c = first_keyword(NAME_KEYWORDS, pt.keyword_lower, lowered, grams)) return c;
  if (auto c = first_keyword(WORD_KEYWORDS, pt.word_lower, lowered, grams)) return c;
  if (auto s = category_by_shape(part_number)) return Target{s->cat_key, s->subcat};
  return category_by_prefix(line, lowered, grams);
}

// A target that its category does not list goes to the category that owns
// the label ("WiFi模块" is an IoT module, "达林顿晶体管阵列" a transistor);
// the op-amp label of the tables is the op-amp category's.
Target file_under_owner(Target c, std::string_view lowered) {
  if (c.subcat == "运算放大器 / 比较器") {
    bool comparator = contains(lowered, "比较器") || contains(lowered, "comparator");
    return Target{"opamp", comparator ? "比较器" : "运算放大器"};
  }
  const auto* cat = find_category(c.cat_key);
  if (cat == nullptr) return c;
  for (std::string_view label : cat->subcats)
    if (label == c.subcat) return c;
  if (auto owner = primary_owner(c.subcat)) {
    const auto* own = find_category(*owner);
    if (own != nullptr) return Target{own->key, c.subcat};
  }
  return c;
}

// What a BOM's designator letters say when nothing else does.
std::optional<Target> category_by_reference(std::string_view letters) {
  if (letters == "J" || letters == "CN" || letters == "P" || letters == "USB")
    return Target{"connector", "线对板针座"};
  if (letters == "SW") return Target{"switch", "轻触开关"};
  if (letters == "K") return Target{"relay", "功率继电器"};
  if (letters == "Y" || letters == "X") return Target{"oscillator", "无源晶振"};
  if (letters == "LED") return Target{"opto", "发光二极管 / LED"};
  if (letters == "FB") return Target{"emi", "磁珠"};
  if (letters == "BZ") return Target{"audio", "蜂鸣器"};
  return std::nullopt;
}

// The steps of parse_line, each on the line as the steps before left it.

bool is_bare_number(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Chip and crystal sizes, which are packages, never quantities.
bool is_chip_size(std::string_view s) {
  for (std::string_view code : {"0201", "0402", "0603", "0805", "1206", "1210", "1812", "2010",
                                "2512", "3225", "2520", "5032", "3215", "2016", "0630"})
    if (s == code) return true;
  return false;
}

// The columns of a BOM or order row: the count its designator list gives and
// the number in its quantity column, and the row rebuilt without them (and
// without bare numbers such as line numbers), fields apart by two spaces.
struct Columns {
  int designators = 0;
  std::optional<std::string> qty;
  std::string designator_letters;
};

std::vector<std::string> split_fields(std::string_view line) {
  // "C1,C2,C5 100nF 0603 3": the commas list references, not columns.
  if (size_t sp = line.find(' '); sp != std::string_view::npos && !contains(line, "\"") &&
                                  line.find(',', sp) == std::string_view::npos &&
                                  !contains(line, ";") && !contains(line, "\t") &&
                                  designator_count(line.substr(0, sp)) > 1)
    return {};
  char sep = 0;
  size_t commas = 0, semis = 0, tabs = 0;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    commas += c == ',';
    semis += c == ';';
    tabs += c == '\t';
  }
  if (contains(line, "  ") && !contains(line, "\"")) {
    sep = 0;  // columns pasted from a table: tried below
  } else if (semis >= 1) {
    sep = ';';
  } else if (tabs >= 1) {
    sep = '\t';
  } else if (commas >= 2 || (commas >= 1 && contains(line, "\""))) {
    sep = ',';
  }
  std::vector<std::string> fields;
  if (sep == 0) {
    // Columns pasted from a table: runs of two or more spaces.
    if (!contains(line, "  ")) return fields;
    size_t from = 0;
    for (size_t pos; (pos = line.find("  ", from)) != std::string_view::npos;) {
      fields.push_back(text::trim(line.substr(from, pos - from)));
      from = line.find_first_not_of(' ', pos);
      if (from == std::string_view::npos) from = line.size();
    }
    fields.push_back(text::trim(line.substr(from)));
    std::erase(fields, std::string());
    if (fields.size() < 3) fields.clear();
    return fields;
  }
  std::string cur;
  quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (c == sep && !quoted) {
      fields.push_back(text::trim(cur));
      cur.clear();
      continue;
    }
    cur += c;
  }
  fields.push_back(text::trim(cur));
  return fields;
}

// Designator letters that start a line as a reference ("R1 10k R0603"), not
// as a part number ("SS34", "M7").
bool reference_letters(std::string_view letters) {
  for (std::string_view l : {"R",  "C",   "L",  "U", "D", "Q",  "Y",  "X",  "J",  "P",   "F", "FB",
                             "IC", "LED", "SW", "K", "T", "CN", "BZ", "VR", "RN", "USB", "TP"})
    if (letters == l) return true;
  return false;
}

std::string designator_letters(std::string_view ref) {
  size_t i = 0;
  while (i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z') ++i;
  return std::string(ref.substr(0, i));
}

// A line without field separators: a reference before the rest of the line,
// as EDA part lists write it, is taken off.
Columns take_leading_reference(std::string& line) {
  Columns out;
  size_t sp = line.find(' ');
  if (sp == std::string::npos) return out;
  std::string first = line.substr(0, sp);
  int n = designator_count(first);
  std::string letters = designator_letters(first);
  if (n > 0 && reference_letters(letters)) {
    out.designators = n;
    out.designator_letters = letters;
    line = line.substr(sp + 1);
  }
  return out;
}

// A Nexperia reel suffix split off by the commas: "74HC595D" "118".
void join_reel_suffix(std::vector<std::string>& fields) {
  for (size_t i = 1; i < fields.size(); ++i) {
    const std::string& prev = fields[i - 1];
    if (fields[i].size() == 3 && is_bare_number(fields[i]) && !prev.empty() &&
        prev.find(' ') == std::string::npos && prev.size() >= 5 && has_ascii_letter(prev) &&
        prev.find_first_of("0123456789") != std::string::npos &&
        has_ascii_letter(prev.substr(prev.size() - 1))) {
      fields[i - 1] += "," + fields[i];
      fields.erase(fields.begin() + static_cast<long>(i));
      return;
    }
  }
}

Columns take_columns(std::string& line) {
  std::vector<std::string> fields = split_fields(line);
  if (fields.empty()) return take_leading_reference(line);
  join_reel_suffix(fields);
  Columns out;
  std::vector<size_t> numbers;
  std::vector<std::string> kept;
  for (size_t i = 0; i < fields.size(); ++i) {
    const std::string& f = fields[i];
    if (is_bare_number(f) && !is_chip_size(f)) {
      numbers.push_back(i);
      continue;
    }
    if (out.designators == 0 && reference_letters(designator_letters(f))) {
      if (int n = designator_count(f)) {
        out.designators = n;
        out.designator_letters = designator_letters(f);
        continue;
      }
    }
    kept.push_back(f);
  }
  // A bare number first is a line number when another follows.
  if (numbers.size() > 1 && numbers.front() == 0) numbers.erase(numbers.begin());
  for (size_t i : numbers) {
    std::string q = quantity_text(fields[i]);
    if (q == "0") continue;
    if (!out.qty || (out.designators > 0 && q == std::to_string(out.designators))) out.qty = q;
    if (out.designators == 0 || q == std::to_string(out.designators)) break;
  }
  std::string rebuilt;
  for (const std::string& f : kept) {
    if (f.empty()) continue;
    if (!rebuilt.empty()) rebuilt += "  ";
    rebuilt += f;
  }
  line = rebuilt;
  return out;
}

// A Digi-Key line ("1  296-1395-1-ND  SN74HC595DR ... 10"): the number first
// counts lines, the number last is the quantity.
std::optional<std::string> take_order_line_quantity(std::string& line) {
  if (!contains(line, "-ND")) return std::nullopt;
  std::vector<std::string> words;
  for (size_t i = 0; i < line.size();) {
    size_t j = line.find(' ', i);
    if (j == std::string::npos) j = line.size();
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  bool nd = false;
  for (const auto& w : words) nd = nd || (w.size() > 3 && w.ends_with("-ND"));
  if (!nd || words.size() < 3 || !is_bare_number(words.back()) || is_chip_size(words.back()))
    return std::nullopt;
  std::string qty = quantity_text(words.back());
  words.pop_back();
  if (is_bare_number(words.front())) words.erase(words.begin());
  std::string rebuilt;
  for (const auto& w : words) rebuilt += (rebuilt.empty() ? "" : " ") + w;
  line = rebuilt;
  return qty;
}

// A three-digit code first ("104 0603 50V X7R", "103 0603 1% 5000") is the
// value, not a count: the rest of the line says what kind of part it is and
// holds no value of its own. Codes ending in 0 (10, 20, 50 pF) are too rare
// beside counts of 100, 200, 500 to be read so.
bool leading_code(std::string_view line, std::string_view number) {
  if (number.size() != 3 || number.back() == '0' || !is_bare_number(number)) return false;
  std::string_view rest = line.substr(number.size());
  if (!rest.empty() && rest[0] != ' ') return false;
  return value_hint(rest) != ValueHint::kNone && !find_value(rest);
}

// A leading quantity ("100 ", "5pcs") taken off the line; nullopt when the
// line starts with none. A chip size first ("0603 10K") is the package.
std::optional<std::string> take_quantity(std::string& line) {
  const Patterns& pt = patterns();
  auto m = pt.qty.match(line);
  if (!m || is_chip_size(m->group(1)) || leading_code(line, m->group(1))) return std::nullopt;
  std::string qty = quantity_text(m->group(1));
  line = pt.qty_strip.replace(line, "", 1);
  return qty;
}

// A quantity with its unit or label anywhere: it beats a bare leading one.
std::optional<std::string> take_marked_quantity(std::string& line) {
  auto q = find_quantity(line);
  if (!q) return std::nullopt;
  line = text::trim(line.substr(0, q->span.begin) + " " + line.substr(q->span.end));
  // "10 x LM1117": the multiplication sign left alone.
  if (line.starts_with("x ") || line.starts_with("× "))
    line = text::trim(line.substr(line.find(' ')));
  return q->qty;
}

struct Value {
  ValueKind kind = ValueKind::kNone;
  std::string name;
  std::string text;  // as it stands in the line
};

// A crystal's frequency, else the first capacitance, resistance or inductance
// that is not part of a part number, else a value in a coded form.
Value value_of(const std::string& line, bool crystal, std::string_view letters) {
  const Patterns& pt = patterns();
  if (crystal) {
    if (auto f = find_frequency(line))
      return {ValueKind::kFrequency, f->name,
              line.substr(f->span.begin, f->span.end - f->span.begin)};
  }
  bool bead = pt.bead.search(line).has_value() || contains(line, "磁珠") || letters == "FB";
  // A BOM reference says what a coded value is: "L1 4R7" is 4.7 µH.
  ValueHint by_reference = letters == "L"   ? ValueHint::kInductor
                           : letters == "C" ? ValueHint::kCapacitor
                           : letters == "R" ? ValueHint::kResistor
                                            : ValueHint::kNone;
  if (auto v = find_value(std::string_view(line), bead, by_reference)) {
    ValueKind kind = v->kind == PassiveKind::kCapacitor  ? ValueKind::kCapacitor
                     : v->kind == PassiveKind::kResistor ? ValueKind::kResistor
                                                         : ValueKind::kInductor;
    return {kind, v->name, line.substr(v->span.begin, v->span.end - v->span.begin)};
  }
  return {};
}

struct Brand {
  std::string brand;         // "" when none
  std::string_view keyword;  // the alias found in the line
};

// The first brand of the alias table whose keyword the lower-cased line
// holds as a word (a Latin alias is no brand inside "STM32" or "Resistor");
// else a maker the shared maker table knows or a label names.
Brand find_brand(std::string_view line, std::string_view lowered, const Bigrams& grams) {
  const Patterns& pt = patterns();
  for (size_t i = 0; i < std::size(BRANDS); ++i) {
    if (grams.may_hold(pt.brand_keys_lower[i]) &&
        find_word(lowered, pt.brand_keys_lower[i]) != std::string_view::npos)
      return {std::string(BRANDS[i].brand), BRANDS[i].keyword};
  }
  if (auto m = find_maker(line)) return {*m, {}};
  return {};
}

// A token that is itself a value or frequency ("20pF", "12MHz"): no part
// number.
bool value_token(std::string_view t) {
  if (auto v = find_value(t); v && v->span.begin == 0 && v->span.end == t.size()) return true;
  if (auto f = find_frequency(t); f && f->span.begin == 0 && f->span.end == t.size()) return true;
  return false;
}

struct Package {
  std::string name;  // the canonical name; "" when none
  std::string text;  // as it stands in the line
  TextSpan span;
};

Package package_of(const std::string& line, bool crystal) {
  const Patterns& pt = patterns();
  PackageContext context;
  context.crystal = crystal;
  context.electrolytic = contains(line, "电解") || pt.electrolytic.search(line);
  context.tantalum = contains(line, "钽") || pt.tantalum.search(line);
  context.led = contains(line, "发光") || contains(line, "灯珠") || pt.led.search(line);
  auto p = find_package(line, context);
  if (!p) return {};
  // On a connector's line SMA, SMB and SMC name the connector, not a diode's package.
  if (contains(p->name, "(DO-214A") && pt.connector.search(line)) return {};
  return {p->name, line.substr(p->span.begin, p->span.end - p->span.begin), p->span};
}

// The name and the spec before clean-up: a value gives the name and the line
// without it; otherwise the maker's part number outside the package text and
// the footprint names the item.
std::pair<std::string, std::string> name_and_spec(const std::string& line, const Value& value,
                                                  const Package& package, bool part_first) {
  if (!value.name.empty() && part_first) {
    // A bead's impedance or a crystal's frequency names the part only when
    // the line holds no part number of its own.
    std::string scan = line;
    if (!package.text.empty())
      scan.replace(package.span.begin, package.span.end - package.span.begin, " ");
    scan = patterns().footprint.replace(replace_first(scan, value.text, " "), " ");
    if (auto pn = find_part_number(scan); pn && pn->size() >= 4 && !value_token(*pn))
      return {*pn, replace_first(line, *pn, " ")};
  }
  if (!value.name.empty()) return {value.name, replace_first(line, value.text, " ")};
  std::string scan = line;
  if (!package.text.empty()) {
    scan.replace(package.span.begin, package.span.end - package.span.begin, " ");
    // The same spelling elsewhere ("SMA(DO-214AC)" twice in an order row),
    // but not inside a part number ("SMA" in "SMAJ15A").
    for (size_t pos = scan.find(package.text); pos != std::string::npos;
         pos = scan.find(package.text, pos + 1)) {
      size_t end = pos + package.text.size();
      auto alnum = [](char c) {
        return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
      };
      if ((pos > 0 && alnum(scan[pos - 1])) || (end < scan.size() && alnum(scan[end]))) continue;
      scan.replace(pos, package.text.size(), " ");
    }
  }
  scan = patterns().footprint.replace(scan, " ");
  std::string name = find_part_number(scan).value_or("");
  if (name.empty() && !package.text.empty()) {
    // The package's spelling may be a piece of the part number
    // ("LED-0603-RED"): then the part number stays whole.
    auto whole = find_part_number(patterns().footprint.replace(line, " "));
    if (whole && *whole != package.text && contains(*whole, package.text)) name = *whole;
  }
  std::string spec = replace_first(line, name, " ");
  return {std::move(name), std::move(spec)};
}

// The spec without what the other fields took: the brand keyword, the
// package (as written and as named) and the component words; spaces
// squeezed and the edges stripped.
std::string clean_spec(std::string spec, const Brand& brand, const Package& package) {
  spec = replace_all_ci(spec, brand.keyword, " ");
  spec = replace_all_ci(spec, package.text, " ");
  spec = replace_all_ci(spec, package.name, " ");
  // Removing words never brings a table word's first two bytes together
  // (none holds a space), so the pairs of the spec before the loop serve.
  Bigrams grams(spec);
  for (const auto& row : NAME_KEYWORDS)
    if (grams.may_hold(row.word) && contains(spec, row.word))
      spec = replace_words(spec, row.word, " ");
  return strip_spec_edges(patterns().spaces.replace(spec, " "));
}

// A table's header ("Designator,Comment,Footprint,Quantity", "序号 型号 封装
// 数量") or a total ("合计: 1200"), which names no part.
bool header_or_total(std::string_view line) {
  const Patterns& pt = patterns();
  if (pt.total_line.match(line)) return true;
  return pt.header_word.find_all(line).size() >= 2;
}

// The line without its edges and a leading sequence number; nullopt when
// nothing is left.
std::optional<std::string> without_numbering(std::string_view input) {
  std::string line = text::trim(input);
  if (line.empty()) return std::nullopt;
  line = text::trim(patterns().seq.replace(line, "", 1));
  if (line.empty()) return std::nullopt;
  return line;
}

struct Quantity {
  std::optional<std::string> qty;  // nullopt: none given
  std::string raw;                 // the line as the item keeps it
};

// A bare count that ends the line ("C1,C2,C5 100nF 0603 3"), taken off.
std::optional<std::string> take_trailing_count(std::string& line) {
  size_t sp = line.rfind(' ');
  if (sp == std::string::npos) return std::nullopt;
  std::string_view last = std::string_view(line).substr(sp + 1);
  if (!is_bare_number(last) || is_chip_size(last) || last.size() > 7) return std::nullopt;
  std::string q = quantity_text(last);
  if (q == "0") return std::nullopt;
  line = text::trim(line.substr(0, sp));
  return q;
}

// Takes the quantity out of `line`. A quantity with its unit or label wins,
// then a quantity column, then an order line's quantity, then a bare one
// in the text, then a count that ends the line after a designator list or
// a leading value code, and last the count of designators.
Quantity take_quantities(std::string& line, const Columns& columns) {
  std::optional<std::string> order_qty;
  if (!columns.qty) order_qty = take_order_line_quantity(line);
  auto first = patterns().qty.match(line);
  bool coded = first && leading_code(line, first->group(1));
  std::optional<std::string> qty = take_quantity(line);
  std::optional<std::string> trailing;
  if (!qty && !columns.qty && !order_qty && (coded || columns.designators > 0))
    trailing = take_trailing_count(line);
  Quantity out{std::nullopt, line};
  if (auto marked = take_marked_quantity(line)) {
    out.qty = marked;
  } else if (columns.qty) {
    out.qty = columns.qty;
  } else if (order_qty) {
    out.qty = order_qty;
  } else if (qty) {
    out.qty = qty;
  } else if (trailing) {
    out.qty = trailing;
  } else if (columns.designators > 0) {
    out.qty = std::to_string(columns.designators);
  }
  return out;
}

// The category by the value's kind first (frequency, a resistance that is a
// bead), else by the words of the line, else by the designator letters; filed
// under the owner the line's words choose.
std::optional<Target> category_of(const std::string& line, const std::string& lowered,
                                  const std::string& name, const Value& value,
                                  const Columns& columns, const Bigrams& grams) {
  std::optional<Target> category;
  if (value.kind == ValueKind::kFrequency) {
    bool active = contains(line, "有源") || keyword_in(lowered, "oscillator");
    category = Target{"oscillator", active ? "有源晶振" : "无源晶振"};
  } else if (value.kind == ValueKind::kResistor &&
             (contains(line, "磁珠") || patterns().bead.search(line) ||
              columns.designator_letters == "FB")) {
    category = Target{"emi", "磁珠"};
  } else if (value.kind == ValueKind::kNone) {
    category = category_by_words(line, lowered, name, grams);
  } else {
    category = category_by_value(value.kind, line);
  }
  if (!category) category = category_by_reference(columns.designator_letters);
  if (category) category = file_under_owner(*category, lowered);
  return category;
}

// A comma between digits may be a decimal comma ("4,7µF") only on a line
// whose commas are not field separators: in "10,1uF,C14" the 10 is a line
// number.
bool decimal_commas_possible(std::string_view line) {
  bool any = false;
  for (size_t pos = line.find(','); pos != std::string_view::npos; pos = line.find(',', pos + 1)) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (pos == 0 || pos + 1 >= line.size() || !digit(line[pos - 1]) || !digit(line[pos + 1]))
      return false;
    any = true;
  }
  return any;
}

}  // namespace

std::optional<ParsedItem> RuleParser::parse_line(std::string_view input) {
  // Full-width forms are folded before anything reads the line.
  std::optional<std::string> numbered = without_numbering(fold_compatible(input));
  if (!numbered) return std::nullopt;
  const Patterns& pt = patterns();
  if (pt.nc_mark.search(*numbered)) {
    ++dropped_nc;
    return std::nullopt;
  }
  std::string line = decimal_commas_possible(*numbered)
                         ? pt.decimal_comma.replace(*numbered, R"(\1.\2)")
                         : std::move(*numbered);
  if (ocr) line = repair_ocr(line);

  Columns columns = take_columns(line);
  Quantity quantity = take_quantities(line, columns);

  bool crystal = crystal_context(line) || columns.designator_letters == "Y" ||
                 columns.designator_letters == "X";
  Value value = value_of(line, crystal, columns.designator_letters);
  std::string lowered = text::lower(line);
  Bigrams grams(lowered);
  Brand brand = find_brand(line, lowered, grams);
  Package package = package_of(line, crystal);
  bool bead =
      value.kind == ValueKind::kResistor &&
      (contains(line, "磁珠") || pt.bead.search(line) || columns.designator_letters == "FB");
  auto [name, spec] =
      name_and_spec(line, value, package, bead || value.kind == ValueKind::kFrequency);
  if (name.empty()) return std::nullopt;
  std::optional<Target> category = category_of(line, lowered, name, value, columns, grams);

  ParsedItem item;
  item.name = std::move(name);
  item.brand = std::string(brand.brand);
  item.spec = clean_spec(std::move(spec), brand, package);
  item.package = std::move(package.name);
  item.qty = quantity.qty.value_or("10");
  item.qty_guessed = !quantity.qty;
  if (category) {
    item.cat_key = std::string(category->cat_key);
    item.subcat = std::string(category->subcat);
  }
  item.raw = std::move(quantity.raw);
  return item;
}

std::vector<ParsedItem> RuleParser::parse_text(std::string_view text) {
  dropped_nc = 0;
  dropped_lines.clear();
  const Patterns& pt = patterns();
  std::vector<ParsedItem> items;
  for (std::string_view raw_line : text::split_lines(text)) {
    std::string line = text::trim(raw_line);
    if (line.empty() || pt.image_marker.match(line)) continue;
    int nc_before = dropped_nc;
    if (auto item = parse_line(line)) {
      items.push_back(std::move(*item));
      continue;
    }
    std::string_view reason = dropped_nc > nc_before  ? DROP_NOT_FITTED
                              : header_or_total(line) ? DROP_HEADER_OR_TOTAL
                                                      : DROP_NO_NAME;
    dropped_lines.push_back({std::move(line), std::string(reason)});
  }
  fix_part_ref_name(items);
  normalize_capacitor(items);
  std::vector<ParsedItem> kept;
  kept.reserve(items.size());
  // The list pass rarely finds more than the line test; what it drops is
  // listed all the same.
  for (ParsedItem& item : items) {
    if (drop_nc_items({item}).empty()) {
      dropped_lines.push_back({item.raw, std::string(DROP_NOT_FITTED)});
    } else {
      kept.push_back(std::move(item));
    }
  }
  return kept;
}

std::pair<std::vector<ParsedItem>, int> parse_ai_free(std::string_view text) {
  RuleParser parser;
  auto items = parser.parse_text(text);
  return {std::move(items), parser.dropped_nc};
}

}  // namespace qb::warehouse::intake
