// The emulation's host steps (emulation_nt.cpp): each calls the
// POSIX primitives and so runs with the GIL held and the table mutex free.
#pragma once

#include "emulation.hpp"

#include <string>
#include <sys/stat.h>

namespace kestrane::windows::emulation::host {

// Opens a volume's host directory into `entry` (its descriptor, what it
// holds and its attribute word) and gives its status in `st`.
std::uint32_t open_volume(const std::string& path, HandleEntry& entry, struct stat& st);

}  // namespace kestrane::windows::emulation::host
