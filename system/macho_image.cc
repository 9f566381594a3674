/*
 * Parses the header and load commands of a 64-bit Mach-O image from a byte span and compares two
 * such images. CommandsSize gives the extent of the commands, IdentityOf walks them within that
 * extent to collect an identity, and SameImage matches two identities and the file's size.
 * Malformed input yields nullopt, which SameImage turns into false. Nothing is kept between calls.
 */
#include "system/macho_image.h"

#include <algorithm>

namespace sys::macho {
namespace {

constexpr std::uint32_t kMagic64 = 0xfeedfacf;
constexpr std::uint32_t kSegment64 = 0x19;  // LC_SEGMENT_64
constexpr std::uint32_t kUuid = 0x1b;       // LC_UUID
constexpr std::size_t kUuidCommandSize = 24;
// segment_command_64's fileoff and filesize.
constexpr std::size_t kSegmentFileOff = 40;
constexpr std::size_t kSegmentCommandSize = 72;

// Built byte by byte, so host byte order and alignment don't matter; the cast keeps the top byte
// from shifting into an int's sign bit.
std::uint32_t LE32(const std::uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t LE64(const std::uint8_t* p) {
  return LE32(p) | static_cast<std::uint64_t>(LE32(p + 4)) << 32;
}

}  // namespace

// Reads the header alone, so the result may exceed image.size(); IdentityOf checks that.
std::optional<std::size_t> CommandsSize(std::span<const std::uint8_t> image) {
  if (image.size() < kHeaderSize || LE32(image.data()) != kMagic64) return std::nullopt;
  return kHeaderSize + LE32(image.data() + 20);  // sizeofcmds
}

std::optional<ImageIdentity> IdentityOf(std::span<const std::uint8_t> image) {
  const std::optional<std::size_t> total = CommandsSize(image);
  if (!total || *total > image.size()) return std::nullopt;
  ImageIdentity id;
  std::copy_n(image.begin(), kHeaderSize, id.header.begin());
  const std::uint32_t ncmds = LE32(image.data() + 16);
  std::size_t at = kHeaderSize;
  int uuids = 0, segments = 0;
  for (std::uint32_t i = 0; i < ncmds; ++i) {
    // `at` never passes *total, so the subtraction cannot wrap.
    if (*total - at < 8) return std::nullopt;
    const std::uint8_t* cmd = image.data() + at;
    const std::uint32_t size = LE32(cmd + 4);
    if (size < 8 || size > *total - at) return std::nullopt;
    switch (LE32(cmd)) {
      case kUuid:
        if (size != kUuidCommandSize) return std::nullopt;
        std::copy_n(cmd + 8, id.uuid.size(), id.uuid.begin());
        ++uuids;
        break;
      case kSegment64: {
        if (size < kSegmentCommandSize) return std::nullopt;
        const std::uint64_t off = LE64(cmd + kSegmentFileOff);
        const std::uint64_t len = LE64(cmd + kSegmentFileOff + 8);
        if (len > UINT64_MAX - off) return std::nullopt;
        // Segments may come in any order: ends 0x4000, 0xc000 and 0xd234 give 0xd234.
        id.size = std::max(id.size, off + len);
        ++segments;
        break;
      }
      default:
        break;
    }
    at += size;
  }
  if (uuids != 1 || segments == 0) return std::nullopt;
  return id;
}

bool SameImage(std::span<const std::uint8_t> mapped, std::span<const std::uint8_t> file,
               std::uint64_t fileSize) {
  const std::optional<ImageIdentity> running = IdentityOf(mapped);
  const std::optional<ImageIdentity> onDisk = IdentityOf(file);
  // Both must hold a value before either is dereferenced; two unreadable images don't match.
  return running && onDisk && running->header == onDisk->header &&
         running->uuid == onDisk->uuid && running->size == fileSize &&
         onDisk->size == fileSize;
}

}  // namespace sys::macho
