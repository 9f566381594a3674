// The portable build of the memory hints: they do nothing.
#include "system/memory.h"

namespace sys {

void AdviseFill(std::span<std::uint8_t>) {}

void AdviseLargePages(std::span<std::uint8_t>) {}

void ReleaseText(std::string_view) {}

}  // namespace sys
