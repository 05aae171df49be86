// Where the report file goes and how it is written without harming anything
// beside it. Every symbolic link of the path is followed to the file it names
// (a dangling one to the file it would name), so a link stays a link and its
// target gets the report. That file must not be one of the run's inputs,
// however it is named (another path, a hard link, a link). A file that exists
// and is not a regular one (a device, a pipe, also one that /dev/stdout
// names) is written in place. A regular file, or none yet, is replaced
// through a temporary of a fresh random name created exclusively beside it
// and renamed over it, so that a reader never sees half a report and no other
// file is touched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/context.h"
#include "internal/platform/error.h"

namespace qarnstage {

// A file the run reads, named for messages ("the SQLite database").
struct RunInput {
  std::string What;
  std::string Path;
};

// "the report PATH would overwrite WHAT INPUT" when `path` resolves to one of
// `inputs`. A path that cannot be resolved (a missing directory) passes: the
// write reports it.
platform::Result<void> CheckReportPath(const std::string& path, const std::vector<RunInput>& inputs);

// Checks `path` as CheckReportPath does, then writes `text` to it. Waiting
// for the reader of a pipe ends with `ctx`. Fails with "write report PATH:
// REASON" or "rename report PATH: REASON"; a failed write leaves no
// temporary file behind.
platform::Result<void> WriteReportFile(const std::string& path, std::string_view text,
                                       const std::vector<RunInput>& inputs, const platform::Context& ctx);

}  // namespace qarnstage
