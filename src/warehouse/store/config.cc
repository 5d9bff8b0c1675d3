/*
 * Holds the compiled-in category table and answers lookups on it by linear scan. Each category row
 * points at an array of subcategory labels, and one label may stand in several arrays.
 * find_category turns a key into its row and subcats copies out that row's labels, while
 * subcat_owners and primary_owner go the other way, from a label to the rows listing it. Row order
 * decides which category owns a shared label, and ExcelStore derives a workbook's folder from that
 * owner, so reordering rows or editing labels changes where stock is looked for.
 */
#include "warehouse/store/config.h"

#include <algorithm>
#include <set>

namespace qb::warehouse {

namespace {

// Labels are copied exactly as the product shows them, including the spaces
// around slashes and the "..." that ends some shortened labels: they name
// workbook files, so any change would orphan existing stock.
// clang-format off
constexpr std::string_view CAPACITOR_SUBCATS[] = {
    "贴片电容(MLCC)",
    "直插独石电容(MLCC)",
    "贴片型铝电解电容",
    "直插铝电解电容",
    "牛角型电解电容",
    "螺栓型铝电解电容",
    "钽电容",
    "固态电容",
    "安规电容",
    "直插瓷片电容",
    "超级电容器",
    "排容",
    "聚丙烯膜电容(CBB)",
    "锂离子电容",
    "薄膜电容",
    "可调电容",
    "氧化铌电容",
    "纸介质电容",
    "云母和PTFE电容",
    "硅电容",
    "固液混合铝电解电容器",
    "盘式电容",
};
// NTC热敏电阻, PTC热敏电阻 and 光敏电阻 are listed again under sensor, and 压敏电阻 under protection. The resistor
// row comes before both in CATEGORIES, so it owns all four.
constexpr std::string_view RESISTOR_SUBCATS[] = {
    "贴片电阻",
    "插件电阻",
    "电流采样电阻 / 分流器",
    "排阻",
    "铝壳 / 瓷管电阻",
    "可调电阻 / 电位器",
    "NTC热敏电阻",
    "PTC热敏电阻",
    "光敏电阻",
    "压敏电阻",
};
// 磁珠 stands here and under emi. The inductor row comes first, so primary_owner("磁珠") gives
// "inductor", and the emi listing leads to the same workbook.
constexpr std::string_view INDUCTOR_SUBCATS[] = {
    "贴片电感",
    "功率电感",
    "一体成型电感",
    "色环 / 插件电感",
    "互感器",
    "网口变压器",
    "无线充电线圈",
    "电源变压器",
    "脉冲变压器",
    "音频变压器",
    "可调电感器",
    "电感变压器附件",
    "预售阻容感",
    "磁珠",
};
constexpr std::string_view MCU_SUBCATS[] = {
    "单片机(MCU / MPU / SOC)",
    "数字信号处理器(DSP / DS...)",
    "可编程逻辑器件(CPLD / F...)",
    "预售MCU",
};
constexpr std::string_view LOGIC_SUBCATS[] = {
    "逻辑门",
    "反相器",
    "锁存器",
    "移位寄存器",
    "触发器",
    "缓冲器 / 驱动器 / 收发器",
    "转换器 / 电平移位器",
    "数字比较器",
    "计数器 / 分频器",
    "奇偶生成器 / 校验器",
    "信号开关 / 编解码器 / 多...",
    "单稳态多谐振荡器",
    "FIFO存储器",
    "特殊逻辑IC",
};
// Four labels recur under protection: TVS/ESD, GDT, TSS and 玻璃放电管; TSS is under transistor as
// well, and 碳化硅二极管 under sic. Diode owns them all. 发光二极管/LED has no spaces around its slash, which
// makes it a different subcategory from opto's 发光二极管 / LED.
constexpr std::string_view DIODE_SUBCATS[] = {
    "稳压二极管",
    "肖特基二极管",
    "通用二极管",
    "整流桥",
    "快恢复 / 高效率二极管",
    "开关二极管",
    "超势垒整流器(SBR)",
    "变容二极管",
    "雪崩二极管",
    "触发二极管",
    "PIN二极管",
    "静电和浪涌保护(TVS/ESD)",
    "发光二极管/LED",
    "气体放电管(GDT)",
    "半导体放电管(TSS)",
    "玻璃放电管",
    "碳化硅二极管",
};
// The TVS / ESD label has spaces around its slash, unlike the one under diode and protection. It
// is therefore a subcategory of its own, owned by transistor; closing up the spaces would hand it
// to diode.
constexpr std::string_view TRANSISTOR_SUBCATS[] = {
    "场效应管(MOSFET)",
    "静电和浪涌保护(TVS / ESD)",
    "三极管(BJT)",
    "晶闸管(可控硅) / 模块",
    "数字晶体管",
    "IGBT管 / 模块",
    "半导体放电管(TSS)",
    "达林顿管",
    "达林顿晶体管阵列",
    "结型场效应管(JFET)",
    "智能功率模块(IPM)",
    "预售晶体管",
};
// 碳化硅二极管 belongs to diode, which stands earlier; the other three labels are owned here.
constexpr std::string_view SIC_SUBCATS[] = {
    "碳化硅二极管",
    "碳化硅场效应管(MOSFET)",
    "碳化硅结型场效应管(JFET)",
    "碳化硅晶闸管(可控硅)",
};
constexpr std::string_view GAN_SUBCATS[] = {
    "氮化镓晶体管(GaN HEMT)",
};
// Five labels belong to earlier rows: 压敏电阻 to resistor, and GDT, TSS, TVS/ESD and 玻璃放电管 to diode.
// 浪涌保护器 and LED保护 are owned here although power_mgmt lists them too.
constexpr std::string_view PROTECTION_SUBCATS[] = {
    "压敏电阻",
    "气体放电管(GDT)",
    "玻璃放电管",
    "自恢复保险丝",
    "一次性保险丝",
    "汽车保险丝",
    "温度保险丝(TCO)",
    "保险丝座(盒)",
    "熔断器",
    "静电和浪涌保护(TVS/ESD)",
    "半导体放电管(TSS)",
    "浪涌保护器",
    "LED保护",
};
// Owns LED驱动, 电流感应放大器, 隔离式栅极驱动器 and 变压器驱动器, which led_driver, opamp and isolator list again. 隔离式DC
// / DC转换器 differs from isolator's 隔离式DC/DC转换器 by its spaces, so the two keep separate workbooks.
constexpr std::string_view POWER_MGMT_SUBCATS[] = {
    "功率因数校正(PFC)控制器",
    "同步整流控制器",
    "快充协议芯片",
    "理想二极管 / ORing控制器",
    "电源时序控制",
    "线性稳压器(LDO)",
    "DC-DC电源芯片",
    "AC-DC控制器和稳压器",
    "电压基准芯片",
    "电流源 / 恒流源",
    "电机驱动芯片",
    "监控和复位芯片",
    "漏电保护芯片",
    "功率电子开关",
    "电池管理",
    "以太网供电(PoE)控制器",
    "浪涌保护器",
    "无线充放电芯片",
    "LED保护",
    "专业电源管理(PMIC)",
    "电荷泵",
    "隔离式DC / DC转换器",
    "隔离式栅极驱动器",
    "变压器驱动器",
    "电流感应放大器",
    "LED驱动",
    "栅极驱动芯片",
    "无刷直流(BLDC)电机驱动...",
    "有刷直流电机驱动芯片",
    "步进电机驱动芯片",
    "继电器/线圈驱动芯片",
};
// The six labels beginning with 隔离式 recur byte for byte under isolator, and comm_ic owns them. An
// edit to one has to be made in both arrays, or the isolator copy becomes a subcategory of its
// own.
constexpr std::string_view COMM_IC_SUBCATS[] = {
    "RS-485 / RS-422芯片",
    "RS232芯片",
    "CAN收发器",
    "CAN控制器",
    "USB转换芯片",
    "USB集线器",
    "总线转UART",
    "以太网收发器",
    "以太网控制器",
    "以太网交换机",
    "LIN收发器",
    "安全验证 / 加密芯片",
    "模拟开关 / 多路复用器",
    "模拟开关-特殊用途",
    "LVDS芯片",
    "PCI / PCIE接口",
    "信号缓冲器 / 中继器 / 分...",
    "I / O扩展器",
    "串行器 / 解串器",
    "电信接口IC",
    "音频接口芯片",
    "视频接口芯片",
    "其他接口",
    "预售芯片",
    "隔离式CAN收发器",
    "隔离式CAN收发器(带电源)",
    "隔离式RS-232收发器",
    "隔离式RS-232收发器(带...)",
    "隔离式USB芯片",
    "隔离式USB芯片(带电源)",
};
// 数控振荡器(DCO) is listed again under oscillator; clock owns it.
constexpr std::string_view CLOCK_SUBCATS[] = {
    "实时时钟(RTC)",
    "555定时器 / 计时器",
    "时钟缓冲器 / 驱动器 / 分...",
    "时钟发生器 / 频率合成器 ...",
    "时钟消抖",
    "定时器 / 计时器",
    "时钟延迟",
    "时钟提取和数据恢复",
    "网络时钟同步(SyncE,IEEE ...)",
    "时钟倍频器",
    "专用时钟 / 计时",
    "数控振荡器(DCO)",
};
// RF射频同轴连接器 and 射频连接线 are listed again under rf; connector stands earlier and owns both.
constexpr std::string_view CONNECTOR_SUBCATS[] = {
    "线对板针座",
    "胶壳(线对板 / 线对线)",
    "胶壳端子",
    "排针",
    "排母",
    "汽车连接器",
    "IDC刺破式连接器(牛角 / ...)",
    "Micro-Match 连接器",
    "FFC连接线(柔性扁平线缆)",
    "FFC / FPC连接器",
    "板对板与背板连接器",
    "DIN41612连接器",
    "USB连接器",
    "HDMI连接器",
    "DisplayPort(DP)连接器",
    "D-Sub / VGA连接器",
    "DVI连接器",
    "IEEE 1394 / 火线连接器",
    "插拔式接线端子",
    "螺钉式接线端子",
    "弹簧式接线端子",
    "栅栏式接线端子",
    "布线快速连接式接线端子",
    "IC / 晶体管插座",
    "RF射频同轴连接器",
    "馈电 / 射频缆终子",
    "音频连接器(耳机)",
    "莲花接口 / RCA连接器",
    "SIM卡连接器",
    "SD卡 / 存储卡连接器",
    "以太网连接器(RJ45 RJ11)",
    "PCI / PCIe连接器",
    "硬盘连接器(SAS / SATA / ...)",
    "内存条连接器(DDR)",
    "光模块连接器",
    "金手指连接器",
    "DC电源连接器",
    "AC电源连接器",
    "纽扣与条形电池连接器",
    "刀片 / 弹片接触电池连接器",
    "光纤连接器",
    "短路帽 / 跳线帽",
    "冷压端子",
    "插针 / 插孔",
    "Pogo Pin弹簧探针连接器",
    "测试点 / 测试环",
    "圆形(线缆)连接器",
    "圆形DIN连接器",
    "XLR(卡侬)连接器",
    "连接器附件",
    "光伏(太阳能板)连接器",
    "连接器外壳",
    "预售连接器",
    "电源连接器",
    "杜邦线/端子排线",
    "射频连接线",
};
constexpr std::string_view TERMINAL_SUBCATS[] = {
    "圆形端子",
    "窄口端子",
    "叉型端子",
    "钩型端子",
    "针型端子",
    "片型端子",
    "管型端子",
    "管型裸端头",
    "中间对接端子",
    "焊锡环端子",
    "插片插簧端子",
    "子弹形端子",
    "压线扣",
    "压线帽 / 闭端子",
    "免破线接线夹",
    "PCB焊接端子",
    "焊接插件端子",
    "方形铜端子",
};
constexpr std::string_view SWITCH_SUBCATS[] = {
    "轻触开关",
    "行程开关",
    "按键开关",
    "直键开关",
    "钮子开关",
    "船型开关",
    "滑动开关",
    "拨码开关",
    "旋转编码开关",
    "旋转编码器",
    "旋转开关",
    "拨轮开关",
    "多向开关",
    "操纵杆 / 导航开关",
    "专用开关",
    "机械键盘轴",
    "锅仔片",
    "开关配件 / 盖帽",
    "多功能开关",
};
// Both 隔离式ADC labels, with and without 带电源, recur under isolator and are owned here.
constexpr std::string_view ADC_DAC_SUBCATS[] = {
    "模数转换芯片ADC",
    "数模转换芯片DAC",
    "电能计量芯片",
    "数字电位器",
    "模拟前端(AFE)",
    "直接数字频率合成(DDS)",
    "RMS-DC转换器",
    "V / F和F / V转换芯片",
    "触摸屏控制器",
    "ADC / DAC-专用型",
    "隔离式ADC",
    "隔离式ADC(带电源)",
};
// Owns the three amplifier labels that opamp repeats (射频功率放大器, RF放大器, 射频低噪声放大器), the three filter
// labels that emi repeats, and 压控振荡器(VCO), which oscillator repeats. Its two connector labels
// belong to connector.
constexpr std::string_view RF_SUBCATS[] = {
    "RF调制器和解调器",
    "射频前端芯片",
    "射频功率放大器",
    "可调谐滤波器",
    "RF功分器 / 合路器",
    "天线",
    "射频连接线",
    "无线收发芯片",
    "射频开关",
    "射频卡芯片",
    "衰减器",
    "RF放大器",
    "射频低噪声放大器",
    "RF耦合器",
    "RF混频器",
    "RF检波器",
    "双工器",
    "巴伦(balun)",
    "RF其它IC和模块",
    "RF射频同轴连接器",
    "压控振荡器(VCO)",
    "声表面波滤波器(SAW)",
    "RF滤波器",
};
// 槽型光电开关(逻辑输出) is shared with sensor and owned here.
constexpr std::string_view OPTO_SUBCATS[] = {
    "发光二极管 / LED",
    "紫外线LED(UVLED)",
    "COB光源",
    "红外发射管",
    "光电晶体管",
    "红外遥控接收头(IRM)",
    "光电二极管",
    "激光二极管",
    "光纤收发器",
    "IrDA红外收发模块",
    "光电附件",
    "RGB LED",
    "RGB LED(内置IC)",
    "槽型光电开关(光电晶体管...)",
    "反射式光电开关",
    "槽型光电开关(逻辑输出)",
};
// LED驱动 belongs to power_mgmt, so its workbook lies in that category's folder, not in this one's.
constexpr std::string_view LED_DRIVER_SUBCATS[] = {
    "LED驱动",
    "数码管驱动",
    "LCD驱动",
    "OLED驱动",
    "VFD驱动",
    "照明驱动",
    "激光驱动",
};
constexpr std::string_view OPTOCOUPLER_SUBCATS[] = {
    "栅极驱动光耦",
    "逻辑输出光耦",
    "晶体管输出光耦",
    "可控硅输出光耦",
    "固态继电器(MOS输出)",
    "固态继电器(可控硅输出)",
};
constexpr std::string_view DISPLAY_SUBCATS[] = {
    "OLED显示屏",
    "LCD显示屏",
    "LED点阵屏",
    "VFD显示屏",
    "LED数码管",
    "墨水屏",
};
// Four labels are owned elsewhere: 磁珠 by inductor, and RF滤波器, 声表面波滤波器(SAW) and 可调谐滤波器 by rf.
constexpr std::string_view EMI_SUBCATS[] = {
    "磁珠",
    "共模滤波器",
    "馈通电容滤波器",
    "EMC滤波器",
    "陶瓷滤波器",
    "钽位滤波器",
    "有源滤波器",
    "EMI滤波器(RC,LC网络)",
    "晶体滤波器",
    "噪音抑制 / 磁性片",
    "开关电容滤波器",
    "RF滤波器",
    "声表面波滤波器(SAW)",
    "可调谐滤波器",
};
// 压控振荡器(VCO) belongs to rf and 数控振荡器(DCO) to clock.
constexpr std::string_view OSCILLATOR_SUBCATS[] = {
    "扩频振荡器",
    "无源晶振",
    "有源晶振",
    "陶瓷谐振器(无源)",
    "热敏谐振器(无源)",
    "SAW振荡器(有源)",
    "SAW谐振器(无源)",
    "温度补偿晶体振荡器(TCXO)",
    "恒温晶体振荡器(OCXO)",
    "压控晶体振荡器(VCXO)",
    "压控振荡器(VCO)",
    "压控温补振荡器(VCTXO)",
    "数控振荡器(DCO)",
    "预编程振荡器",
};
constexpr std::string_view MEMORY_SUBCATS[] = {
    "EEPROM",
    "NOR FLASH",
    "NAND FLASH",
    "eMMC",
    "非易失性存储器(ROM)",
    "随机存取存储器(RAM)",
    "静态随机存取存储器(SRA...)",
    "动态随机存取存储器(DRA...)",
    "同步动态随机存取存(SD...)",
    "DDR SDRAM",
    "铁电存储器(FRAM)",
    "UFS",
    "SSRAM(同步静态)",
    "PSRAM(伪静态)",
    "nvSRAM(掉电保持)",
    "iButton纽扣状存储器",
    "字库芯片",
    "存储器控制器",
    "FPGA配置用存储器",
    "多芯片封装存储器",
};
// NTC热敏电阻, PTC热敏电阻 and 光敏电阻 belong to resistor, and 槽型光电开关(逻辑输出) to opto. 传感器模块 is owned here and
// repeated under module.
constexpr std::string_view SENSOR_SUBCATS[] = {
    "压力传感器",
    "传感器模块",
    "力传感器与测压元件",
    "心率传感器",
    "流量传感器",
    "差压传感器",
    "PM2.5传感器",
    "气体流量传感器",
    "VOC传感器",
    "电容传感IC",
    "NTC热敏电阻",
    "PTC热敏电阻",
    "温控开关",
    "温度传感器",
    "振动传感器",
    "图像传感器",
    "光敏电阻",
    "槽型光电开关(逻辑输出)",
    "环境光传感器",
    "光纤 / 激光传感器",
    "触摸芯片",
    "位置传感器",
    "姿态传感器 / 陀螺仪",
    "温湿度传感器",
    "气体传感器",
    "液位传感器",
    "人体感应传感器",
    "超声波收发器",
    "接近传感器",
    "专用传感器",
    "线性霍尔传感器",
    "电流传感器",
    "霍尔开关",
    "3D磁传感器",
    "磁性角度传感器",
    "干簧管",
};
// Ten of these labels are owned by earlier rows: six by comm_ic, two by adc_dac and two by
// power_mgmt. The two 隔离式放大器 labels are owned here and repeated under opamp.
constexpr std::string_view ISOLATOR_SUBCATS[] = {
    "数字隔离器",
    "隔离式放大器",
    "隔离式RS485 / 422收发器",
    "隔离式CAN收发器",
    "隔离式I2C",
    "隔离式ADC",
    "隔离DI / DO",
    "光耦仿真器(可替换光耦)",
    "隔离式USB芯片",
    "隔离式LVDS缓冲器",
    "隔离式比较器",
    "隔离式RS-232收发器",
    "隔离式SPI",
    "隔离式ADC(带电源)",
    "隔离式SPI(带电源)",
    "隔离式USB芯片(带电源)",
    "隔离式RS-232收发器(带...)",
    "隔离式放大器(带电源)",
    "数字隔离器(带电源)",
    "隔离式RS485 / 422收发...",
    "隔离式I2C(带电源)",
    "隔离式CAN收发器(带电源)",
    "隔离-固态继电器",
    "隔离式DC/DC转换器",
    "隔离式栅极驱动器",
    "变压器驱动器",
};
constexpr std::string_view RELAY_SUBCATS[] = {
    "功率继电器",
    "信号继电器",
    "磁保持继电器",
    "汽车继电器",
    "簧片继电器",
    "继电器插座及配件",
    "高频 / RF继电器",
};
constexpr std::string_view AUDIO_SUBCATS[] = {
    "蜂鸣片",
    "蜂鸣器",
    "扬声器 / 喇叭",
    "咪头 / 麦克风",
    "MEMS麦克风",
    "振动马达",
};
// LED数码管 belongs to display and 传感器模块 to sensor, so their stock is kept in those folders.
constexpr std::string_view MODULE_SUBCATS[] = {
    "音视频模块",
    "电机驱动模块",
    "其他模块",
    "LED数码管",
    "传感器模块",
    "AC-DC电源模块",
    "DC-DC电源模块",
    "隔离电源模块",
    "DC-AC模块(逆变器)",
};
constexpr std::string_view IOT_MODULE_SUBCATS[] = {
    "USB转换模块",
    "RFID模块",
    "2G / 3G / 4G / 5G模块",
    "LoRa模块",
    "ZigBee模块",
    "蓝牙模块",
    "CAN总线模块",
    "RS485总线模块",
    "RS232总线模块",
    "以太网模块",
    "WiFi模块",
    "卫星定位模块",
    "射频模块",
};
// Six labels are owned by earlier rows: 电流感应放大器 by power_mgmt, the three radio-frequency
// amplifiers by rf and the two 隔离式放大器 by isolator.
constexpr std::string_view OPAMP_SUBCATS[] = {
    "运算放大器",
    "比较器",
    "差分运放",
    "FET输入运放",
    "仪表放大器",
    "精密运放",
    "可编程 / 可变增益放大器(...)",
    "采样 / 保持放大器",
    "电流感应放大器",
    "音频功率放大器",
    "视频放大器",
    "线性 - 模拟乘法器 / 除法器",
    "特殊功能放大器",
    "射频功率放大器",
    "射频低噪声放大器",
    "RF放大器",
    "隔离式放大器",
    "隔离式放大器(带电源)",
};
constexpr std::string_view DEVKIT_SUBCATS[] = {
    "开发板",
    "仿真器 / 烧录器",
    "书籍",
    "洞洞板 / 面包板",
    "树莓派",
    "创客教育套件",
};
constexpr std::string_view TOOL_SUBCATS[] = {
    "焊台",
    "卷尺",
    "镊子",
    "电烙铁",
    "吸锡线",
    "吸锡器",
    "斜嘴钳",
    "剥线钳",
    "压线钳",
    "尖嘴钳",
    "水口钳",
    "热风枪",
    "发热芯",
    "工具箱",
    "吸烟仪",
    "熔锡炉",
    "离子风机",
    "热熔胶棒",
    "热熔胶枪",
    "热风拆焊台",
    "防静电刷子",
    "防静电镊子",
    "内六角扳手",
    "一字螺丝批",
    "十字螺丝批",
    "螺丝批套装",
    "电烙铁套装",
    "电钻 / 起子机",
    "电子维修套装",
    "抛光机 / 磨...",
};
constexpr std::string_view INSTRUMENT_SUBCATS[] = {
    "电桥",
    "表笔",
    "万用表",
    "示波器",
    "钳形表",
    "噪音计",
    "照度计",
    "显微镜",
    "功率计",
    "测温仪",
    "测试夹",
    "电子负载",
    "温湿度计",
    "电流探头",
    "高压探头",
    "信号发生器",
    "逻辑分析仪",
    "网络寻线仪",
    "电阻测量仪",
    "安规测试仪",
    "红外热成像仪",
    "超声波清洗机",
    "直流稳压电源",
    "转速表 / 转...",
};
// 金属制品*S... contains a character that file names may not hold; safe_filename turns it into
// 金属制品-S....
constexpr std::string_view CONSUMABLE_SUBCATS[] = {
    "焊锡球",
    "瞬干胶",
    "导热胶",
    "结构胶",
    "耐水砂纸",
    "锡丝 / 锡线",
    "锡膏 / 锡浆",
    "金属管件接头",
    "助焊剂 / 助...",
    "导热片 / 导...",
    "固定座 / 固...",
    "通用胶水 / ...",
    "导热 / 导电...",
    "金属制品*S...",
    "晶体管垫片 / ...",
};

}  // namespace

// The extern declaration in config.h gives this constexpr array external linkage. Its size is
// written there too, so both change together: a 37th row fails to compile, while a missing row
// would leave an entry with an empty key and no labels. Moving sensor above resistor, for example,
// would move the expected path of NTC热敏电阻 from folder 电阻 to 传感器. The rows hold views and spans
// into static arrays, so they stay valid for the whole run.
constexpr std::array<Category, 36> CATEGORIES = {{
    {"capacitor", "电容", CAPACITOR_SUBCATS},
    {"resistor", "电阻", RESISTOR_SUBCATS},
    {"inductor", "电感 / 线圈 / 变压器", INDUCTOR_SUBCATS},
    {"mcu", "单片机 / 微控制器", MCU_SUBCATS},
    {"logic", "逻辑器件", LOGIC_SUBCATS},
    {"diode", "二极管", DIODE_SUBCATS},
    {"transistor", "三极管 / MOS管 / 晶体管", TRANSISTOR_SUBCATS},
    {"sic", "碳化硅(SiC)器件", SIC_SUBCATS},
    {"gan", "氮化镓(GaN)器件", GAN_SUBCATS},
    {"protection", "TVS / 保险丝 / 板级保护", PROTECTION_SUBCATS},
    {"power_mgmt", "电源管理", POWER_MGMT_SUBCATS},
    {"comm_ic", "通信接口芯片", COMM_IC_SUBCATS},
    {"clock", "时钟和定时", CLOCK_SUBCATS},
    {"connector", "连接器", CONNECTOR_SUBCATS},
    {"terminal", "端子", TERMINAL_SUBCATS},
    {"switch", "按键 / 开关", SWITCH_SUBCATS},
    {"adc_dac", "ADC / DAC / 数据转换", ADC_DAC_SUBCATS},
    {"rf", "射频芯片 / 天线", RF_SUBCATS},
    {"opto", "光电器件", OPTO_SUBCATS},
    {"led_driver", "数码管驱动 / LED驱动", LED_DRIVER_SUBCATS},
    {"optocoupler", "光耦", OPTOCOUPLER_SUBCATS},
    {"display", "显示屏", DISPLAY_SUBCATS},
    {"emi", "磁珠 / 滤波器 / EMI优化", EMI_SUBCATS},
    {"oscillator", "振荡器 / 谐振器", OSCILLATOR_SUBCATS},
    {"memory", "存储器", MEMORY_SUBCATS},
    {"sensor", "传感器", SENSOR_SUBCATS},
    {"isolator", "信号隔离器件", ISOLATOR_SUBCATS},
    {"relay", "继电器", RELAY_SUBCATS},
    {"audio", "音频器件 / 振动马达", AUDIO_SUBCATS},
    {"module", "功能模块", MODULE_SUBCATS},
    {"iot_module", "物联网 / 通信模块", IOT_MODULE_SUBCATS},
    {"opamp", "运算放大器 / 比较器", OPAMP_SUBCATS},
    {"devkit", "开发板 / 开发工具", DEVKIT_SUBCATS},
    {"tool", "工具", TOOL_SUBCATS},
    {"instrument", "仪器仪表", INSTRUMENT_SUBCATS},
    {"consumable", "耗材", CONSUMABLE_SUBCATS},
}};
// clang-format on

std::vector<Field> fields_for(std::string_view /*key_or_label*/) {
  return {COMMON_FIELDS.begin(), COMMON_FIELDS.end()};
}

// The pointer goes into the static table, so callers may keep it and must not free it. Keys
// compare exactly: "MCU" does not find "mcu".
const Category *find_category(std::string_view key) {
  for (const Category &c : CATEGORIES) {
    if (c.key == key) return &c;
  }
  return nullptr;
}

// Includes labels that another category owns: subcats("emi") contains 磁珠. Code that adds up
// results over several categories meets such labels more than once.
std::vector<std::string> subcats(std::string_view key) {
  const Category *c = find_category(key);
  if (c == nullptr) return {};
  return {c->subcats.begin(), c->subcats.end()};
}

// Each category adds its key at most once, in row order. 半导体放电管(TSS) gives diode, transistor,
// protection, and the front entry is what primary_owner returns.
std::vector<std::string> subcat_owners(std::string_view label) {
  std::vector<std::string> owners;
  for (const Category &c : CATEGORIES) {
    if (std::find(c.subcats.begin(), c.subcats.end(), label) != c.subcats.end()) {
      owners.emplace_back(c.key);
    }
  }
  return owners;
}

// Stops at the first row that lists the label. It has to scan in the same order as subcat_owners,
// or the two would disagree about who owns a shared label.
std::optional<std::string> primary_owner(std::string_view label) {
  for (const Category &c : CATEGORIES) {
    if (std::find(c.subcats.begin(), c.subcats.end(), label) != c.subcats.end()) {
      return std::string(c.key);
    }
  }
  return std::nullopt;
}

// Replaces one byte with one byte, so the length stays the same. Spaces are kept, and they keep
// near-twins apart: 发光二极管/LED becomes 发光二极管-LED, while 发光二极管 / LED becomes 发光二极管 - LED.
std::string safe_filename(std::string_view text) {
  // All nine are ASCII, so a byte-wise pass cannot split a UTF-8 sequence.
  constexpr std::string_view FORBIDDEN = "\\/:*?\"<>|";
  std::string out(text);
  for (char &ch : out) {
    if (FORBIDDEN.find(ch) != std::string_view::npos) ch = '-';
  }
  return out;
}

const std::vector<std::string> &all_subcat_labels() {
  // std::string's ordering compares bytes as unsigned char, which for UTF-8
  // is code-point order.
  static const std::vector<std::string> labels = [] {
    // The set both sorts and drops repeats, so a label listed by three categories, such as
    // 半导体放电管(TSS), comes out once.
    std::set<std::string, std::less<>> unique;
    for (const Category &c : CATEGORIES) unique.insert(c.subcats.begin(), c.subcats.end());
    return std::vector<std::string>(unique.begin(), unique.end());
  }();
  // Refers to the function's static vector, which lives until the program ends; no copy is made
  // per call.
  return labels;
}

// Follows COMMON_FIELDS, so the label at position col::QTY names the quantity column.
// ExcelStore::load returns these as the table's headers.
std::vector<std::string> header_labels() {
  std::vector<std::string> labels;
  labels.reserve(COMMON_FIELDS.size());
  for (const Field &f : COMMON_FIELDS) labels.emplace_back(f.label);
  return labels;
}

}  // namespace qb::warehouse
