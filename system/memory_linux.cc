// The Linux build of the memory hints.
//
// AdviseFill: transparent huge pages for the 2 MiB-aligned part of the
// buffer (one fault and one clear per 2 MiB instead of 512 faults), then
// MADV_POPULATE_WRITE (Linux 5.14) to map the whole buffer in one call.
// First use of fresh memory is expensive on virtual machines, where every
// page fault leaves the guest.
//
// AdviseLargePages: only the transparent huge pages; each is made when a
// thread first writes into it, so the threads filling an arena share the
// clearing.
//
// ReleaseText: MADV_DONTNEED on the pages wholly inside the text. For a
// private file mapping whose pages were never written that only unmaps
// them: the next read maps the file's bytes again. Pages that were written
// (copy-on-write: relocations, or anything on the heap) would lose their
// content, so the text must lie inside a PT_LOAD segment without write
// permission; partial pages at either end are never touched, since they
// may hold other data.
//
// Every call's failure is ignored: an older kernel without a feature just
// runs slower.
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "system/memory.h"

namespace sys {
namespace {

std::uintptr_t PageSize() {
  static const std::uintptr_t size =
      static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

std::uintptr_t RoundUp(std::uintptr_t x, std::uintptr_t align) {
  return (x + align - 1) & ~(align - 1);
}

std::uintptr_t RoundDown(std::uintptr_t x, std::uintptr_t align) {
  return x & ~(align - 1);
}

void Advise(std::uintptr_t lo, std::uintptr_t hi, int advice) {
  if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, advice);
}

// [lo, hi) and whether it was found inside a non-writable PT_LOAD segment
// of a loaded object.
struct Range {
  std::uintptr_t lo, hi;
  bool readOnly = false;
};

int FindSegment(dl_phdr_info* info, std::size_t, void* data) {
  auto* r = static_cast<Range*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    const std::uintptr_t end = start + ph.p_memsz;
    if (r->lo >= start && r->hi <= end) {
      r->readOnly = (ph.p_flags & PF_W) == 0;
      return 1;
    }
  }
  return 0;
}

}  // namespace

void AdviseFill(std::span<std::uint8_t> buf) {
  const auto lo = reinterpret_cast<std::uintptr_t>(buf.data());
  const auto hi = lo + buf.size();
  Advise(RoundUp(lo, kLargePage), RoundDown(hi, kLargePage), MADV_HUGEPAGE);
#ifdef MADV_POPULATE_WRITE
  Advise(RoundUp(lo, PageSize()), RoundDown(hi, PageSize()),
         MADV_POPULATE_WRITE);
#endif
}

void AdviseLargePages(std::span<std::uint8_t> buf) {
  const auto lo = reinterpret_cast<std::uintptr_t>(buf.data());
  const auto hi = lo + buf.size();
  Advise(RoundUp(lo, kLargePage), RoundDown(hi, kLargePage), MADV_HUGEPAGE);
}

void ReleaseText(std::string_view text) {
  const auto lo = reinterpret_cast<std::uintptr_t>(text.data());
  const auto hi = lo + text.size();
  const std::uintptr_t inner = RoundUp(lo, PageSize());
  const std::uintptr_t innerEnd = RoundDown(hi, PageSize());
  if (innerEnd <= inner) return;
  Range r{lo, hi};
  dl_iterate_phdr(FindSegment, &r);
  if (r.readOnly) Advise(inner, innerEnd, MADV_DONTNEED);
}

}  // namespace sys
