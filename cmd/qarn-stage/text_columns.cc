/*
 * Lays out rows in two passes: the first finds the widest cell of each column, the second pads and
 * prints.
 */
#include "cmd/qarn-stage/text_columns.h"

#include <algorithm>

namespace qarnstage {

void PrintColumns(std::FILE* out, const std::vector<std::vector<std::string>>& rows,
                  const std::vector<std::size_t>& rightAligned) {
  if (rows.empty()) return;
  // The first row fixes the number of columns, so no later row may have more cells. Widths are in
  // bytes.
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const std::vector<std::string>& cells : rows) {
    for (std::size_t i = 0; i < cells.size(); ++i) widths[i] = std::max(widths[i], cells[i].size());
  }
  for (const std::vector<std::string>& cells : rows) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const bool last = i + 1 == cells.size();
      // The first pass made each width at least the cell's size, so this subtraction cannot wrap.
      const std::string pad(widths[i] - cells[i].size(), ' ');
      if (std::ranges::find(rightAligned, i) != rightAligned.end()) {
        line += pad + cells[i];
      } else {
        line += cells[i] + (last ? "" : pad);
      }
      if (!last) line += "  ";
    }
    std::fprintf(out, "%s\n", line.c_str());
  }
}

}  // namespace qarnstage
