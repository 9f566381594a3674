/*
 * Copies a directory tree out of the store onto disk, working by path. create lists one store
 * directory, makes each subdirectory on disk before recursing into it, and passes everything else
 * to copyFile, while join works out where an entry lands. The first error ends the walk, and what
 * was written before it stays.
 */
#include "launcher.h"

#include "filestore/path.h"
#include "platform.h"

namespace kestrelbox {

using filestore::Error;
using filestore::Status;

Status create(filestore::Files& fs, std::string_view dist,
              std::string_view baseName) {
  filestore::Result<filestore::FileInfoList> dirs = fs.ReadDir(baseName);
  if (!dirs.ok()) {
    return Error("error reading dir '" + std::string(baseName) + "', " +
                 dirs.err->Text());
  }

  for (const auto& info : dirs.value) {
    std::string name = info->Name();
    if (info->IsDir()) {
      std::string mkdir = join(dist, baseName, name);
      // Keeps its leading "/res", because the recursive call reads the store with this path and
      // join strips the prefix afresh at each level.
      std::string base = filestore::Join({baseName, name});
      if (Status err = MkdirAll(mkdir, info->Mode() & filestore::ModePerm)) {
        return Error("error crating dir '" + mkdir + "', " + err->Text() +
                     " ");
      }
      // Passed up unchanged, since the inner call has already named the failing path.
      if (Status err = create(fs, dist, base)) return err;
    } else {
      std::string src = filestore::Join({baseName, name});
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
  filestore::Result<std::vector<std::uint8_t>> raw = fs.ReadFile(src);
  if (!raw.ok()) return raw.err;
  return WriteFile(std::string(dist), raw.value, mode & filestore::ModePerm);
}

std::string join(std::string_view dest, std::string_view baseName,
                 std::string_view fileName) {
  // For example, dest "/tmp/kb", baseName "/res/App.app" and fileName "x" give
  // "/tmp/kb/App.app/x".
  std::string_view cleanBase = baseName;
  if (cleanBase.starts_with("/res")) cleanBase.remove_prefix(4);
  return filestore::Join({dest, cleanBase, fileName});
}

}  // namespace kestrelbox
