#pragma once
// A realistic stock data set for benchmarks and manual testing: every
// subcategory of the taxonomy gets a workbook, written through ExcelStore, with
// part numbers, brands, packages, locations, specs and notes shaped like a
// hobbyist's or a small lab's stock. Row counts per subcategory are skewed (a
// few large drawers of passives, many small ones), every subcategory has at
// least one row, and the total is exact. A fixed seed gives the same data set
// on every run with the same standard library.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "warehouse/store/config.h"
#include "warehouse/store/excel_store.h"

namespace qb::bench {

namespace fs = std::filesystem;
using warehouse::Row;

inline constexpr uint32_t DEFAULT_SEED = 20250611;

class ItemGenerator {
 public:
  explicit ItemGenerator(uint32_t seed) : rng_(seed) {}

  std::mt19937& rng() { return rng_; }

  // `n` rows for one subcategory label.
  std::vector<Row> rows_for(std::string_view label, size_t n) {
    std::string owner = warehouse::primary_owner(label).value_or("module");
    std::vector<Row> rows;
    rows.reserve(n);
    for (size_t i = 0; i < n; ++i) rows.push_back(row(label, owner));
    return rows;
  }

 private:
  template <size_t N>
  std::string_view pick(const std::array<std::string_view, N>& from) {
    return from[std::uniform_int_distribution<size_t>(0, N - 1)(rng_)];
  }
  int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  std::string alnum(size_t n) {
    static constexpr std::string_view CHARS = "0123456789ABCDEFGHJKLMNPQRSTUVWXYZ";
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(CHARS[static_cast<size_t>(uniform(0, 33))]);
    return s;
  }

  std::string value_with_unit(const std::array<std::string_view, 6>& units) {
    static constexpr std::array<std::string_view, 12> MANTISSA = {
        "1", "1.5", "2.2", "3.3", "4.7", "6.8", "10", "15", "22", "33", "47", "68"};
    return std::string(pick(MANTISSA)) + std::string(pick(units));
  }

  Row row(std::string_view label, const std::string& owner) {
    static constexpr std::array<std::string_view, 24> BRANDS = {
        "Murata",    "Samsung",  "Yageo",  "TDK",  "Vishay",   "TI",     "ST",       "NXP",
        "Microchip", "Infineon", "onsemi", "ROHM", "Nexperia", "国巨",   "风华高科", "村田",
        "顺络",      "兆易创新", "圣邦微", "乐鑫", "沁恒",     "Diodes", "AOS",      "Bourns"};
    static constexpr std::array<std::string_view, 22> PACKAGES = {
        "0402",   "0603",     "0805",    "1206",    "SOT-23",  "SOT-23-5", "SOT-223", "SOP-8",
        "SOIC-8", "TSSOP-20", "QFN-32",  "LQFP-48", "LQFP-64", "TO-220",   "TO-252",  "DIP-8",
        "SMA",    "SMB",      "SOD-123", "DFN-8",   "插件",    ""};
    static constexpr std::array<std::string_view, 8> NOTES = {
        "", "", "", "", "常用", "样品", "余料，待核对", "项目A备料"};
    static constexpr std::array<std::string_view, 6> CAP_UNITS = {"pF", "nF", "uF",
                                                                  "uF", "uF", "nF"};
    static constexpr std::array<std::string_view, 6> RES_UNITS = {"Ω", "kΩ", "kΩ", "kΩ", "MΩ", "Ω"};
    static constexpr std::array<std::string_view, 6> IND_UNITS = {"nH", "uH", "uH",
                                                                  "uH", "mH", "uH"};
    static constexpr std::array<std::string_view, 5> VOLTS = {"6.3V", "10V", "16V", "25V", "50V"};

    std::string brand(pick(BRANDS));
    std::string package(pick(PACKAGES));
    std::string name;
    std::string spec;
    if (owner == "capacitor") {
      name = value_with_unit(CAP_UNITS);
      spec = name + " " + std::string(VOLTS[static_cast<size_t>(uniform(0, 4))]) + " X7R ±10%";
    } else if (owner == "resistor") {
      name = value_with_unit(RES_UNITS);
      spec = name + " ±1% 1/10W";
    } else if (owner == "inductor" || owner == "emi") {
      name = value_with_unit(IND_UNITS);
      spec = name + " " + std::to_string(uniform(1, 30) * 100) + "mA";
    } else {
      // Part numbers shaped like manufacturers' (prefix, digits, suffix).
      static constexpr std::array<std::string_view, 12> PREFIX = {
          "STM32F", "GD32F", "ESP32-", "CH32V", "LM", "TPS", "AMS", "SGM", "AO", "SS", "MAX", "XL"};
      name = std::string(pick(PREFIX)) + std::to_string(uniform(100, 9999)) + alnum(4);
      spec = std::string(label) + " " + std::to_string(uniform(1, 48)) + "V";
    }
    std::string location = std::string(1, static_cast<char>('A' + uniform(0, 5))) + "-" +
                           std::to_string(uniform(1, 12)) + "-" + std::to_string(uniform(1, 30));
    Json qty =
        chance(0.03)
            ? Json(std::to_string(uniform(1, 40)) + ".5")
            : Json(std::to_string(std::max(1, static_cast<int>(std::exp(uniform(0, 85) / 10.0)))));
    Json datasheet = chance(0.4) ? Json("https://example.com/datasheet/C" +
                                        std::to_string(uniform(1000, 999999)) + ".pdf")
                                 : Json("");
    return Row{name, brand,     package,
               qty,  location,  std::string(label),
               spec, datasheet, std::string(pick(NOTES))};
  }

  std::mt19937 rng_;
};

// Splits `total` rows over `n` subcategories: at least one each, the rest by
// Zipf-like weights in a shuffled order.
inline std::vector<size_t> skewed_counts(size_t n, size_t total, std::mt19937& rng) {
  std::vector<size_t> counts(n, 1);
  if (n == 0 || total <= n) return counts;
  std::vector<double> weights(n);
  for (size_t i = 0; i < n; ++i) weights[i] = 1.0 / std::pow(static_cast<double>(i + 1), 0.9);
  std::shuffle(weights.begin(), weights.end(), rng);
  double sum = 0;
  for (double w : weights) sum += w;
  size_t rest = total - n, given = 0;
  for (size_t i = 0; i < n; ++i) {
    size_t extra = static_cast<size_t>(static_cast<double>(rest) * weights[i] / sum);
    counts[i] += extra;
    given += extra;
  }
  for (size_t i = 0; given < rest; i = (i + 1) % n, ++given) ++counts[i];  // rounding
  return counts;
}

struct DataSetInfo {
  size_t workbooks = 0;
  size_t rows = 0;
  size_t largest = 0;
};

// Writes one workbook per subcategory label (all of them) into `data_dir`.
inline DataSetInfo generate_data_set(const fs::path& data_dir, size_t total_rows = 50000,
                                     uint32_t seed = DEFAULT_SEED) {
  warehouse::ExcelStore store(data_dir);
  ItemGenerator gen(seed);
  const std::vector<std::string>& labels = warehouse::all_subcat_labels();
  std::vector<size_t> counts = skewed_counts(labels.size(), total_rows, gen.rng());
  const std::vector<std::string> headers = warehouse::header_labels();
  DataSetInfo info;
  for (size_t i = 0; i < labels.size(); ++i) {
    store.save(labels[i], headers, gen.rows_for(labels[i], counts[i]));
    ++info.workbooks;
    info.rows += counts[i];
    info.largest = std::max(info.largest, counts[i]);
  }
  return info;
}

}  // namespace qb::bench
