#include "tools/bundle/info_plist.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace bundle {
namespace {

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Parses XML or binary property-list text; null when it is neither.
// libplist 2.2 reports nothing but the null root (its parsers return void
// there), so that is all that is looked at.
PlistPtr Parse(std::string_view data) {
  plist_t root = nullptr;
  const auto len = static_cast<std::uint32_t>(data.size());
  if (plist_is_binary(data.data(), len)) {
    plist_from_bin(data.data(), len, &root);
  } else {
    plist_from_xml(data.data(), len, &root);
  }
  return PlistPtr(root);
}

}  // namespace

base::Result<std::string> ExecutableName(std::string_view plist) {
  if (plist.empty() || plist.size() > kMaxInfoPlist) {
    return {{}, base::Error("not a property list", base::ErrorKind::kCorrupt)};
  }
  PlistPtr root = Parse(plist);
  if (!root) return {{}, base::Error("not a property list", base::ErrorKind::kCorrupt)};
  std::string name;
  if (plist_get_node_type(root.get()) == PLIST_DICT) {
    plist_t node = plist_dict_get_item(root.get(), "CFBundleExecutable");
    if (node != nullptr && plist_get_node_type(node) == PLIST_STRING) {
      char* val = nullptr;
      plist_get_string_val(node, &val);
      if (val) name = val;
      std::free(val);
    }
  }
  if (name.empty()) {
    return {{}, base::Error("no CFBundleExecutable", base::ErrorKind::kNotExist)};
  }
  return {std::move(name), std::nullopt};
}

}  // namespace bundle
