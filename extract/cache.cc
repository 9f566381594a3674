// The cache's interface: where its base is, what a name in a launcher's
// directory is, the launcher's options, and a start (cache_start.h). The
// check, the writing, and the clean-up are in cache_check.cc,
// cache_publish.cc and cache_clean.cc.

#include "extract/cache.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "base/log.h"
#include "base/path.h"
#include "extract/cache_start.h"
#include "system/dirs.h"

namespace extract {
namespace {

using base::Error;

constexpr std::size_t kKeyLength = 64;

// Upper-case digits are refused, so a key has just one spelling.
bool IsKey(std::string_view s) {
  return s.size() == kKeyLength &&
         std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool AllDigits(std::string_view s) {
  // Twenty digits hold any unsigned 64-bit number; the value itself is not range-checked.
  return !s.empty() && s.size() <= 20 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

base::Result<std::string> CacheBase(std::string_view xdgCacheHome, std::string_view home,
                                    bool darwin) {
  // Returns before HOME is looked at, so an unset HOME is no error when this path is used.
  if (!darwin && xdgCacheHome.starts_with('/')) return {base::Clean(xdgCacheHome), std::nullopt};
  if (home.empty()) return {{}, Error("HOME is not set")};
  if (!home.starts_with('/')) {
    return {{}, Error("HOME is not an absolute path: " + std::string(home))};
  }
  return {base::Join({home, darwin ? "Library/Caches" : ".cache"}), std::nullopt};
}

CacheName KindOfName(std::string_view name) {
  if (IsKey(name)) return CacheName::kKey;
  // A bare key has already returned, so a longer name is needed here; the size test also keeps
  // both substr calls within the name.
  if (name.size() <= kKeyLength || !IsKey(name.substr(0, kKeyLength))) return CacheName::kOther;
  const std::string_view rest = name.substr(kKeyLength);
  // The 9 here and the 5 below are the lengths of the prefixes and must change with them. A key
  // followed by ".old-17" is set aside, while ".old-" alone leaves no digits and falls through to
  // kOther.
  if (rest.starts_with(".partial-") && AllDigits(rest.substr(9))) return CacheName::kStaging;
  if (rest.starts_with(".old-") && AllDigits(rest.substr(5))) return CacheName::kSetAside;
  return CacheName::kOther;
}

CacheOptions LauncherCacheOptions() {
  CacheOptions o;
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A std::string must not be built from a null pointer, so an unset variable becomes empty, which
  // CacheBase reports for HOME and passes over for XDG_CACHE_HOME.
  o.home = home != nullptr ? home : "";
  o.xdgCacheHome = xdg != nullptr ? xdg : "";
#if defined(__APPLE__)
  o.darwin = true;
#endif
  o.user = sys::EffectiveUser();
  o.now = static_cast<std::int64_t>(std::time(nullptr));
  o.log = [](std::string_view line) { base::LogLine(line); };
  return o;
}

CacheStart StartCached(const records::CacheIdentity& id, const records::DirFile& root,
                       const CacheOptions& options) {
  return cache::Start(id, root, options).Run();
}

}  // namespace extract
