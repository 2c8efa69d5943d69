#pragma once
// The main routine: set up the logger, read the command line, move the log to
// its file, start the pipelines, run until the window closes, and take
// everything down again in reverse.

#include <span>

#include "base/allocator.hpp"
#include "base/result.hpp"
#include "cardlink/cardlink.hpp"

namespace vemra {

// `arguments` is the process's argument vector. Success after the window was
// closed; otherwise the error name, after undoing whatever was started.
Status runMainRoutine(Allocator& allocator, std::span<const char* const> arguments,
                      Pcsc& pcsc = systemPcsc());

}  // namespace vemra
