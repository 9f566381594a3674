// The Linux executable: /proc/self/exe, and its read-only PT_LOAD segments,
// found with dl_iterate_phdr (the first object it reports is the
// executable): a segment's bytes in memory are the file's from p_offset
// on, up to p_filesz, since nothing writes to a segment without PF_W.
#include <fcntl.h>
#include <link.h>

#include "system/exe_text.h"

namespace sys::exe_text_internal {
namespace {

int FirstObject(dl_phdr_info* info, std::size_t, void* data) {
  auto* exe = static_cast<Executable*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    exe->segments.push_back(
        {start, start + ph.p_filesz, static_cast<std::int64_t>(ph.p_offset)});
  }
  return 1;  // the executable only
}

}  // namespace

Executable FindExecutable() {
  Executable e;
  dl_iterate_phdr(FirstObject, &e);
  if (!e.segments.empty()) {
    e.fd.reset(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  }
  return e;
}

}  // namespace sys::exe_text_internal
