// Environment files: one KEY=VALUE setting a line. Blank lines and lines
// starting with "#" are skipped; a line may start with "export ". Keys have
// the form of envKeyPattern. A value is taken to the end of the line with the
// blanks around it removed, or written in double quotes (with the escapes
// \" \\ \n \t) or in single quotes (taken as written). A later key wins.
#pragma once

#include <map>
#include <string>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace qarnstage {

using EnvSettings = std::map<std::string, std::string>;

// The file's settings, or "read environment file PATH: ..." / "environment
// file PATH line N: ..." naming the first line that is not a setting. Values
// are never repeated in an error. A pipe (process substitution, a FIFO) is
// read as its writer writes it; the wait for a writer and for its text ends
// with `ctx` ("... the pipe's writer did not finish").
platform::Result<EnvSettings> ReadEnvFile(const std::string& path,
                                          const platform::Context& ctx = platform::Context::Background());

// The same rules applied to the text of a file.
platform::Result<EnvSettings> ParseEnvText(const std::string& path, std::string_view text);

}  // namespace qarnstage
