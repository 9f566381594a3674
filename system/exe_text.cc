// Reading a chunk through the executable's file, wherever the system has
// told where its read-only segments lie in it (FindExecutable).
#include "system/exe_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sys {
namespace {

using exe_text_internal::Executable;
using exe_text_internal::ReadFully;
using exe_text_internal::Segment;

// Found once and kept, its file open, for the life of the process: never
// destroyed, so that the file is not closed at exit under a thread still
// reading it (or reading whatever was opened next under its number).
const Executable& TheExecutable() {
  static const Executable& exe = *new Executable(exe_text_internal::FindExecutable());
  return exe;
}

// The segment that holds all of `text`, or null.
const Segment* SegmentOf(const Executable& exe, std::string_view text) {
  if (!exe.fd.valid() || text.empty()) return nullptr;
  const auto lo = reinterpret_cast<std::uintptr_t>(text.data());
  const std::uintptr_t hi = lo + text.size();
  for (const Segment& s : exe.segments) {
    if (lo >= s.start && hi <= s.end) return &s;
  }
  return nullptr;
}

// With a segment at 0x401000 that lies at 0x1000 in the file, a text at 0x401234 is found at
// 0x1234.
off_t FileOffset(const Segment& s, std::string_view text) {
  return static_cast<off_t>(s.offset) +
         static_cast<off_t>(reinterpret_cast<std::uintptr_t>(text.data()) - s.start);
}

}  // namespace

// pread may give less than was asked for, so it is repeated for the rest. It leaves the file
// position alone, so readers sharing `fd` do not disturb each other.
bool exe_text_internal::ReadFully(int fd, char* out, std::size_t n,
                                  std::int64_t offset) {
  while (n > 0) {
    const ssize_t k = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (k < 0 && errno == EINTR) continue;
    // 0 means that the file ends too early, which counts as a failure like an error does.
    if (k <= 0) return false;
    out += k;
    n -= static_cast<std::size_t>(k);
    offset += k;
  }
  return true;
}

bool ExeTextReader::Available() { return TheExecutable().fd.valid(); }

std::string_view ExeTextReader::Load(std::string_view chunk) {
  const Executable& exe = TheExecutable();
  const Segment* s = SegmentOf(exe, chunk);
  if (s == nullptr) return chunk;
  if (!window_) window_.reset(new char[kWindow]);
  const std::size_t n = std::min(chunk.size(), kWindow);
  if (!ReadFully(exe.fd.get(), window_.get(), n, FileOffset(*s, chunk))) return chunk;
  return {window_.get(), n};
}

void ExeTextReader::Copy(std::string_view text, char* out) {
  const Executable& exe = TheExecutable();
  const Segment* s = SegmentOf(exe, text);
#if defined(KESTRELBOX_TEXT_READ_MAPPING)
  s = nullptr;
#elif defined(KESTRELBOX_TEXT_READ_POPULATE) && defined(MADV_POPULATE_READ)
  if (s != nullptr) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto lo = reinterpret_cast<std::uintptr_t>(text.data()) / page * page;
    const auto hi = reinterpret_cast<std::uintptr_t>(text.data()) + text.size();
    ::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_POPULATE_READ);
    s = nullptr;
  }
#elif defined(KESTRELBOX_TEXT_READ_MAP_POPULATE) && defined(MAP_POPULATE)
  if (s != nullptr) {
    const auto page = static_cast<off_t>(::sysconf(_SC_PAGESIZE));
    const off_t at = FileOffset(*s, text);
    const off_t from = at / page * page;
    const std::size_t len = static_cast<std::size_t>(at - from) + text.size();
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_POPULATE, exe.fd.get(), from);
    if (p != MAP_FAILED) {
      std::memcpy(out, static_cast<const char*>(p) + (at - from), text.size());
      ::munmap(p, len);
      return;
    }
    s = nullptr;
  }
#endif
  if (s != nullptr && ReadFully(exe.fd.get(), out, text.size(), FileOffset(*s, text))) {
    return;
  }
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
}

}  // namespace sys
