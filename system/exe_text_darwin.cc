// The macOS executable: its image is the first dyld lists, and its
// LC_SEGMENT_64 load commands say where each segment lies: a segment
// without write permission holds in memory, at vmaddr + slide, the bytes
// of the file from fileoff on, up to filesize. In a universal file those
// offsets count from the running architecture's slice, found in the fat
// header. The file is the one _NSGetExecutablePath names; it is used only
// if its slice is the image that is mapped (macho::SameImage: the same
// header and LC_UUID, and the size the mapped segments give), so that a
// rebuild put in its place by rename is not read for the running one.
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <mach-o/fat.h>
#include <mach-o/loader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "system/exe_text.h"
#include "system/macho_image.h"

namespace sys::exe_text_internal {
namespace {

std::uint32_t BigEndian32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

bool ReadAt(int fd, void* out, std::size_t n, off_t at) {
  return ReadFully(fd, static_cast<char*>(out), n, at);
}

// Where the slice for `cpu` lies in the file.
struct Slice {
  off_t offset = -1;  // -1: there is none
  std::uint64_t size = 0;
};

// The whole of a thin file, or the slice for `cpu` of a universal one.
Slice SliceOf(int fd, cpu_type_t cpu) {
  struct stat st;
  unsigned char head[8];
  if (::fstat(fd, &st) != 0 || !ReadAt(fd, head, sizeof head, 0)) return {};
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);
  if (BigEndian32(head) != FAT_MAGIC) return {0, fileSize};  // thin (FAT_MAGIC_64 is rare)
  const std::uint32_t count = BigEndian32(head + 4);
  for (std::uint32_t i = 0; i < count && i < 64; ++i) {
    unsigned char arch[20];  // struct fat_arch, big-endian
    if (!ReadAt(fd, arch, sizeof arch, static_cast<off_t>(8 + 20 * i))) return {};
    if (static_cast<cpu_type_t>(BigEndian32(arch)) == cpu) {
      const std::uint64_t offset = BigEndian32(arch + 8), size = BigEndian32(arch + 12);
      if (offset > fileSize || size > fileSize - offset) return {};
      return {static_cast<off_t>(offset), size};
    }
  }
  return {};
}

// Whether the file's slice is the image mapped at `h`.
bool IsRunningImage(int fd, const Slice& slice, const mach_header_64* h) {
  // Load commands beyond this are no image a linker makes.
  constexpr std::size_t kMostCommands = std::size_t{1} << 20;
  const std::span<const std::uint8_t> mapped(reinterpret_cast<const std::uint8_t*>(h),
                                             sizeof *h + h->sizeofcmds);
  if (h->sizeofcmds > kMostCommands || slice.offset < 0) return false;
  std::vector<std::uint8_t> onDisk(mapped.size());
  return ReadAt(fd, onDisk.data(), onDisk.size(), slice.offset) &&
         macho::SameImage(mapped, onDisk, slice.size);
}

}  // namespace

Executable FindExecutable() {
  Executable e;
  const auto* h = reinterpret_cast<const mach_header_64*>(_dyld_get_image_header(0));
  if (h == nullptr || h->magic != MH_MAGIC_64) return e;
  const std::intptr_t slide = _dyld_get_image_vmaddr_slide(0);
  const auto* at = reinterpret_cast<const unsigned char*>(h + 1);
  for (std::uint32_t i = 0; i < h->ncmds; ++i) {
    const auto* cmd = reinterpret_cast<const load_command*>(at);
    if (cmd->cmd == LC_SEGMENT_64) {
      const auto* seg = reinterpret_cast<const segment_command_64*>(cmd);
      if ((seg->initprot & VM_PROT_WRITE) == 0 && seg->filesize > 0) {
        const std::uintptr_t start = static_cast<std::uintptr_t>(seg->vmaddr + slide);
        e.segments.push_back({start, start + static_cast<std::uintptr_t>(seg->filesize),
                              static_cast<std::int64_t>(seg->fileoff)});
      }
    }
    at += cmd->cmdsize;
  }

  char path[4096];
  std::uint32_t size = sizeof path;
  if (e.segments.empty() || _NSGetExecutablePath(path, &size) != 0) return e;
  sys::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return e;
  const Slice slice = SliceOf(fd.get(), h->cputype);
  if (!IsRunningImage(fd.get(), slice, h)) return e;
  for (Segment& s : e.segments) s.offset += slice.offset;
  e.fd = std::move(fd);
  return e;
}

}  // namespace sys::exe_text_internal
