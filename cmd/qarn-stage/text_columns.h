// Rows of cells printed as aligned columns, for the loader's tables on a
// terminal or in a log.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qarnstage {

// Prints `rows` (each with as many cells as the first) as columns two blanks
// apart, each as wide as its widest cell. A column whose index is in
// `rightAligned` is padded on the left; the others on the right, except the
// last, which is not padded.
void PrintColumns(std::FILE* out, const std::vector<std::vector<std::string>>& rows,
                  const std::vector<std::size_t>& rightAligned = {});

}  // namespace qarnstage
