/*
 * Both forms of create end in createIn, which recurses with two views of the same place: a held
 * directory in which entries are made, and the strings dist and baseName, from which join builds
 * the paths for messages. copyFile stands apart from that walk and writes through a plain path.
 */
#include "launcher/launcher.h"

#include <cstdint>
#include <vector>

#include "base/path.h"
#include "launcher/platform.h"

namespace kestrelbox {

using base::Error;
using base::Status;

namespace {

// create below the held directory `here`, which is where join(dist,
// baseName) lands; `mask` is the file-creation mask.
Status createIn(filestore::Files& fs, const HeldDir& here,
                std::string_view dist, std::string_view baseName,
                filestore::FileMode mask) {
  base::Result<filestore::EntryList> dirs = fs.ReadDir(baseName);
  if (!dirs.ok()) {
    return Error("error reading dir '" + std::string(baseName) + "', " +
                 dirs.err->Text());
  }

  for (const auto& info : dirs.value) {
    std::string name = info->Name();
    // Tested before IsDir, so the link bit alone decides that an entry is written as a link.
    if ((info->Mode() & filestore::ModeSymlink) != 0) {
      // The link itself, with its target text, never what it leads to.
      std::string src = base::Join({baseName, name});
      std::string link = join(dist, baseName, name);
      base::Result<std::string> target = fs.Readlink(src);
      // A failed Readlink skips MakeLinkAt and shares its error message.
      Status err = target.err;
      if (!err) err = MakeLinkAt(here, name, link, target.value);
      if (err) {
        return Error("error crating file '" + link + "', " + err->Text() +
                     " ");
      }
    } else if (info->IsDir()) {
      std::string mkdir = join(dist, baseName, name);
      std::string base = base::Join({baseName, name});
      base::Result<HeldDir> sub = MakeDirAt(here, name, mkdir);
      if (!sub.ok()) {
        return Error("error crating dir '" + mkdir + "', " +
                     sub.err->Text() + " ");
      }
      // Entries below are made in sub, while dist stays the extraction root because join adds the
      // whole of base to it.
      if (Status err = createIn(fs, sub.value, dist, base, mask)) {
        return err;
      }
      // Comes after the recursion because a directory with mode 0555 would refuse its own entries.
      // The mask is taken off by hand, as chmod does not apply it: 0777 under mask 022 becomes
      // 0755.
      if (Status err = ChmodDir(sub.value, info->Mode() & ~mask)) {
        return Error("error crating dir '" + mkdir + "', " + err->Text() +
                     " ");
      }
    } else {
      std::string src = base::Join({baseName, name});
      std::string file = join(dist, baseName, name);
      base::Result<std::vector<std::uint8_t>> raw = fs.ReadFile(src);
      Status err = raw.err;
      if (!err) {
        err = WriteNewFileAt(here, name, file, raw.value,
                             info->Mode() & filestore::ModePerm);
      }
      if (err) {
        return Error("error crating file '" + file + "', " + err->Text() +
                     " ");
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Status create(filestore::Files& fs, const HeldDir& dist,
              std::string_view baseName) {
  // The mask is read once here and handed down, so every directory of one extraction gets the same
  // one.
  return createIn(fs, dist, dist.path(), baseName, FileCreationMask());
}

Status create(filestore::Files& fs, std::string_view dist,
              std::string_view baseName) {
  base::Result<HeldDir> held = HeldDir::Open(std::string(dist));
  if (!held.ok()) return held.err;
  return create(fs, held.value, baseName);
}

Status copyFile(filestore::Files& fs, std::string_view src,
                std::string_view dist, filestore::FileMode mode) {
  base::Result<std::vector<std::uint8_t>> raw = fs.ReadFile(src);
  if (!raw.ok()) return raw.err;
  // Keeps only the permission bits, so ModeDir | 0751 is passed on as 0751.
  return WriteFile(std::string(dist), raw.value, mode & filestore::ModePerm);
}

std::string join(std::string_view dest, std::string_view baseName,
                 std::string_view fileName) {
  std::string_view cleanBase = baseName;
  // A baseName of exactly "/res" becomes empty, which puts its entries directly in dest.
  if (cleanBase.starts_with("/res")) cleanBase.remove_prefix(4);
  return base::Join({dest, cleanBase, fileName});
}

}  // namespace kestrelbox
