#pragma once
// Column mappings the user chose for table layouts the reader did not
// recognise, remembered per header signature in the data directory's
// column_mappings.json ({signature: [role names]}), so that the next file of
// that layout reads at once.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "warehouse/intake/table_intake.h"

namespace qb::warehouse::intake {

inline constexpr const char* COLUMN_MAPPINGS_FILE = "column_mappings.json";
// Mappings kept; the oldest is forgotten beyond this.
inline constexpr std::size_t MAX_COLUMN_MAPPINGS = 200;

// The roles remembered for `signature`; nullopt when none (or the file is
// missing or unreadable, which counts as no mappings).
std::optional<std::vector<ColumnRole>> remembered_mapping(const std::filesystem::path& data_dir,
                                                          const std::string& signature);

// Remembers `roles` for `signature` (replacing an older mapping), written
// atomically under the data directory's lock. An empty signature is not
// remembered. Throws qb::Error (kFailure) when the file cannot be written.
void remember_mapping(const std::filesystem::path& data_dir, const std::string& signature,
                      const std::vector<ColumnRole>& roles);

// The roles of a mapping sent by the page: one role name per column.
// Throws bad_input "列映射无效" for anything else.
std::vector<ColumnRole> mapping_from_json(const Json& mapping);

// A table through the column roles: the rows' items when its layout is known,
// else what the mapping step shows.
struct TableIntake {
  std::optional<TableRead> read;  // nullopt: the layout was not recognised
  Json layout;                    // layout_json of the read
  Json mapping;                   // mapping_step when there is no read
};

// A table whose columns were not recognised: the page shows the mapping step.
inline constexpr std::string_view UNKNOWN_LAYOUT_MESSAGE =
    "没有认出这个表格的列，请在下方为各列选择含义（型号、数值、封装、数量…）";
inline constexpr std::string_view MAPPING_WITHOUT_NAME_MESSAGE =
    "请至少为一列选择「数值」「型号」或「描述」";

// Reads `rows` (each starting on the line `lines` gives; empty: row index +
// 1) by, in this order: the mapping the page sent (remembered for the header's
// signature first), a mapping remembered for that signature, the layout found
// by detect_layout. Throws bad_input(MAPPING_WITHOUT_NAME_MESSAGE) for a
// mapping that names no column as value, part number or description, and
// as remember_mapping.
TableIntake intake_table(const SheetRows& rows, const std::vector<std::size_t>& lines,
                         const std::filesystem::path& data_dir,
                         const std::optional<std::vector<ColumnRole>>& mapping);

}  // namespace qb::warehouse::intake
