// Files we keep are written whole to a temporary file in the same folder, flushed to disk
// and renamed over the target, so a reader sees either the old or the new complete file.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace pagora {

// Writes `data` to `target` atomically with the given mode (0600 for secrets). The
// temporary file is named after the target with a unique suffix. Throws
// std::system_error on failure; the previous file is then left untouched and the
// temporary file removed.
void write_file_atomic(const std::filesystem::path& target, std::string_view data,
                       mode_t mode = 0644, bool sync = true);

// Reads a whole file; throws std::system_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace pagora
