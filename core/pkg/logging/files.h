// File helpers shared by the log file and the rotating writer.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "utils/error.h"

namespace orvanta::logging {

// "<op> <path>: <reason of errno>", of kind NotExist for ENOENT.
Error OSError(std::string_view op, std::string_view path, int err);

// Creates the folder and its missing parents with `mode`; an existing folder is no error.
Error MakeFolders(const std::string& dir, mode_t mode);

// Writes all of `data` to the descriptor.
Error WriteAll(int fd, std::string_view data, std::string_view path);

}  // namespace orvanta::logging
