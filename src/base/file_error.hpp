#pragma once
// The error name for a failed open(2), by errno: one table for every file the
// program opens (the log file, the sample files).

#include "base/error.hpp"

namespace vemra {

Error openErrorName(int errnoValue) noexcept;

}  // namespace vemra
