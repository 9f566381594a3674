// Telling whether a Mach-O file is the image that is running: what its
// header and load commands say of it, read from plain bytes, so that the
// comparison is the same (and is tested) on any system.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace sys::macho {

// The size of a 64-bit Mach-O header (struct mach_header_64), which its
// load commands follow.
inline constexpr std::size_t kHeaderSize = 32;

// What identifies a 64-bit Mach-O image (a thin file, or a universal
// file's slice).
struct ImageIdentity {
  std::array<std::uint8_t, kHeaderSize> header{};
  std::array<std::uint8_t, 16> uuid{};  // its LC_UUID
  std::uint64_t size = 0;  // where its last segment ends in the file
};

// How many bytes of `image` its header and load commands take (the
// header's sizeofcmds and the header), nullopt when `image` does not begin
// with a little-endian 64-bit Mach-O header (magic 0xfeedfacf).
std::optional<std::size_t> CommandsSize(std::span<const std::uint8_t> image);

// The identity of the image whose header and load commands begin `image`;
// nullopt unless that is a whole, well-formed 64-bit header and load
// commands (each command at least 8 bytes, within sizeofcmds) with exactly
// one LC_UUID and at least one LC_SEGMENT_64.
std::optional<ImageIdentity> IdentityOf(std::span<const std::uint8_t> image);

// Whether the file slice whose first bytes are `file` and whose size is
// `fileSize` holds the image whose header and load commands, as mapped,
// are `mapped`: the same header, the same LC_UUID, and a slice that ends
// just where the mapped image's segments say the file ends. A rebuild
// keeps the header but not the UUID; a file cut short or grown keeps
// both but not the size. False when either cannot be read.
bool SameImage(std::span<const std::uint8_t> mapped, std::span<const std::uint8_t> file,
               std::uint64_t fileSize);

}  // namespace sys::macho
