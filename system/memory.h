// Hints to the virtual-memory system on the store's hot path. They change
// how fast memory is made and how much stays resident, never what it
// holds: every function here leaves the bytes that the program sees as they
// were, and may do nothing at all (the portable build does nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace sys {

// The large page, x86-64's 2 MiB: what large memory (the store's arena, a
// large Buffer, a decoder's scratch pages) is aligned to and rounded up
// to, so that it can be made in large pages (AdviseFill,
// AdviseLargePages) and no large page straddles it and other data.
inline constexpr std::size_t kLargePage = std::size_t{2} << 20;

// Says that `buf`, freshly allocated and not yet touched, is about to be
// written from start to end. Where the system allows it the memory is then
// made in large pages and mapped in one go rather than one page fault at a
// time (first use of fresh pages is what a large buffer costs most). The
// content of `buf` stays unspecified; nothing is written to it.
void AdviseFill(std::span<std::uint8_t> buf);

// Says that `buf`, fresh memory not yet touched, will be filled in large
// pieces over its whole length (the store's arena). Where the system
// allows it, its large-page-aligned span is then made in large pages when
// first touched; nothing is mapped now.
void AdviseLargePages(std::span<std::uint8_t> buf);

// Says that `text` has been read for the last time for now. When it lies
// wholly inside a read-only segment of the executable or of a loaded
// library, the pages lying wholly inside it are dropped from this
// process's resident set; a later read maps them again from the file, with
// the same bytes. Anything else (text on the heap, on the stack, in a
// writable segment) is left alone.
void ReleaseText(std::string_view text);

}  // namespace sys
