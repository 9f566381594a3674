#include "launcher/launcher.h"

#include "base/path.h"
#include "launcher/platform.h"

namespace kestrelbox {

using base::Error;
using base::Status;

Status create(filestore::Files& fs, std::string_view dist,
              std::string_view baseName) {
  base::Result<filestore::EntryList> dirs = fs.ReadDir(baseName);
  if (!dirs.ok()) {
    return Error("error reading dir '" + std::string(baseName) + "', " +
                 dirs.err->Text());
  }

  for (const auto& info : dirs.value) {
    std::string name = info->Name();
    if (info->IsDir()) {
      std::string mkdir = join(dist, baseName, name);
      std::string base = base::Join({baseName, name});
      if (Status err = MkdirAll(mkdir, info->Mode() & filestore::ModePerm)) {
        return Error("error crating dir '" + mkdir + "', " + err->Text() +
                     " ");
      }
      if (Status err = create(fs, dist, base)) return err;
    } else {
      std::string src = base::Join({baseName, name});
      std::string file = join(dist, baseName, name);
      if (Status err = copyFile(fs, src, file, info->Mode())) {
        return Error("error crating file '" + file + "', " + err->Text() +
                     " ");
      }
    }
  }
  return std::nullopt;
}

Status copyFile(filestore::Files& fs, std::string_view src,
                std::string_view dist, filestore::FileMode mode) {
  base::Result<std::vector<std::uint8_t>> raw = fs.ReadFile(src);
  if (!raw.ok()) return raw.err;
  return WriteFile(std::string(dist), raw.value, mode & filestore::ModePerm);
}

std::string join(std::string_view dest, std::string_view baseName,
                 std::string_view fileName) {
  std::string_view cleanBase = baseName;
  if (cleanBase.starts_with("/res")) cleanBase.remove_prefix(4);
  return base::Join({dest, cleanBase, fileName});
}

}  // namespace kestrelbox
