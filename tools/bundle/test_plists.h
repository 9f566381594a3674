// Property lists the tests make with libplist: binary ones, as macOS
// tools write them, never files from elsewhere.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <string>

namespace bundle {

// The binary form of a dictionary with the string `key` = `value`, or of
// an integer 7 there when `value` is null.
inline std::string BinaryPlist(const char* key, const char* value) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, key, value ? plist_new_string(value) : plist_new_uint(7));
  char* bin = nullptr;
  std::uint32_t len = 0;
  plist_to_bin(dict, &bin, &len);
  std::string out(bin, len);
  plist_to_bin_free(bin);
  plist_free(dict);
  return out;
}

}  // namespace bundle
