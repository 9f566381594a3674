// The macOS executable: its image is the first dyld lists, and its
// LC_SEGMENT_64 load commands say where each segment lies: a segment
// without write permission holds in memory, at vmaddr + slide, the bytes
// of the file from fileoff on, up to filesize. In a universal file those
// offsets count from the running architecture's slice, found in the fat
// header. The file is the one _NSGetExecutablePath names; it is used only
// if its slice begins with the very header that is mapped.
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <mach-o/fat.h>
#include <mach-o/loader.h>
#include <unistd.h>

#include <cstring>

#include "system/exe_text.h"

namespace filestore::exe_text_internal {
namespace {

std::uint32_t BigEndian32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

bool ReadAt(int fd, void* out, std::size_t n, off_t at) {
  return ReadFully(fd, static_cast<char*>(out), n, at);
}

// Where the slice for `cpu` begins in the file: 0 for a thin file, the
// slice's offset in a universal one, -1 when there is none.
off_t SliceOffset(int fd, cpu_type_t cpu) {
  unsigned char head[8];
  if (!ReadAt(fd, head, sizeof head, 0)) return -1;
  if (BigEndian32(head) != FAT_MAGIC) return 0;  // thin (FAT_MAGIC_64 is rare)
  const std::uint32_t count = BigEndian32(head + 4);
  for (std::uint32_t i = 0; i < count && i < 64; ++i) {
    unsigned char arch[20];  // struct fat_arch, big-endian
    if (!ReadAt(fd, arch, sizeof arch, static_cast<off_t>(8 + 20 * i))) return -1;
    if (static_cast<cpu_type_t>(BigEndian32(arch)) == cpu) {
      return static_cast<off_t>(BigEndian32(arch + 8));
    }
  }
  return -1;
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
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return e;
  const off_t slice = SliceOffset(fd, h->cputype);
  mach_header_64 onDisk;
  if (slice < 0 || !ReadAt(fd, &onDisk, sizeof onDisk, slice) ||
      std::memcmp(&onDisk, h, sizeof onDisk) != 0) {
    ::close(fd);
    return e;
  }
  for (Segment& s : e.segments) s.offset += slice;
  e.fd = fd;
  return e;
}

}  // namespace filestore::exe_text_internal
