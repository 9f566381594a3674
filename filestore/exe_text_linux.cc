// The Linux reader: the executable is /proc/self/exe, opened once, and its
// read-only PT_LOAD segments, found once with dl_iterate_phdr (the first
// object it reports is the executable), say where a chunk lies in the
// file: a segment's bytes in memory are the file's from p_offset on, up to
// p_filesz, since nothing writes to a segment without PF_W.
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "filestore/exe_text.h"

namespace filestore {
namespace {

struct Segment {
  std::uintptr_t start, end;  // in memory: [start, end) holds file bytes
  off_t offset;               // of start in the file
};

struct Executable {
  int fd = -1;
  std::vector<Segment> segments;
};

int FirstObject(dl_phdr_info* info, std::size_t, void* data) {
  auto* exe = static_cast<Executable*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    exe->segments.push_back(
        {start, start + ph.p_filesz, static_cast<off_t>(ph.p_offset)});
  }
  return 1;  // the executable only
}

const Executable& TheExecutable() {
  static const Executable exe = [] {
    Executable e;
    dl_iterate_phdr(FirstObject, &e);
    if (!e.segments.empty()) {
      e.fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    }
    return e;
  }();
  return exe;
}

// Reads exactly `n` bytes at `offset`; false on any failure or short read.
bool ReadFully(int fd, char* out, std::size_t n, off_t offset) {
  while (n > 0) {
    const ssize_t k = ::pread(fd, out, n, offset);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    out += k;
    n -= static_cast<std::size_t>(k);
    offset += k;
  }
  return true;
}

}  // namespace

void ExeTextReader::Copy(std::string_view text, char* out) {
  const Executable& exe = TheExecutable();
  if (exe.fd >= 0 && !text.empty()) {
    const auto lo = reinterpret_cast<std::uintptr_t>(text.data());
    const std::uintptr_t hi = lo + text.size();
    for (const Segment& s : exe.segments) {
      if (lo < s.start || hi > s.end) continue;
      const off_t at = s.offset + static_cast<off_t>(lo - s.start);
      if (ReadFully(exe.fd, out, text.size(), at)) return;
      break;
    }
  }
  std::memcpy(out, text.data(), text.size());
}

bool ExeTextReader::Available() { return TheExecutable().fd >= 0; }

std::string_view ExeTextReader::Load(std::string_view chunk) {
  const Executable& exe = TheExecutable();
  if (exe.fd < 0) return chunk;
  const auto lo = reinterpret_cast<std::uintptr_t>(chunk.data());
  const std::uintptr_t hi = lo + chunk.size();
  for (const Segment& s : exe.segments) {
    if (lo < s.start || hi > s.end) continue;
    if (!window_) window_.reset(new char[kWindow]);
    const std::size_t n = std::min(chunk.size(), kWindow);
    const off_t at = s.offset + static_cast<off_t>(lo - s.start);
    if (!ReadFully(exe.fd, window_.get(), n, at)) return chunk;
    return {window_.get(), n};
  }
  return chunk;
}

}  // namespace filestore
