#include "launcher/launcher.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/path.h"
#include "filestore/ahead.h"
#include "launcher/platform.h"

namespace kestrelbox {

using base::Error;
using base::Status;

namespace {

// How many bytes of decoded content may wait, decoded ahead of the file
// being written, in pieces of the store's piece size.
constexpr std::size_t kAheadPieces = 4;

// The files of a store that holds no content, in the order createIn writes
// them, decoded ahead of it.
struct Ahead {
  std::vector<std::string> paths;  // store paths, in writing order
  std::unique_ptr<filestore::DecodeAhead> decoding;
  std::size_t next = 0;  // the index of the next file to be written
};

// The files below `baseName` whose content the store does not hold, in
// the order createIn meets them: the same listings, walked the same way.
// Stops quietly where createIn will stop with an error (a directory that
// cannot be listed), and leaves out a file the store cannot give, which
// stops createIn too.
struct Unheld {
  std::vector<std::string> paths;  // store paths
  std::vector<filestore::FileBytes> files;
};
Unheld collectUnheld(filestore::Files& fs, std::string_view baseName) {
  Unheld out;
  std::function<void(std::string_view)> walk = [&](std::string_view dir) {
    base::Result<filestore::EntryList> dirs = fs.ReadDir(dir);
    if (!dirs.ok()) return;
    for (const auto& info : dirs.value) {
      if ((info->Mode() & filestore::ModeSymlink) != 0) continue;
      std::string src = base::Join({dir, info->Name()});
      if (info->IsDir()) {
        walk(src);
        continue;
      }
      base::Result<filestore::FileBytes> raw = fs.ReadFileBytes(src);
      if (!raw.ok() || raw.value.held()) continue;
      out.paths.push_back(std::move(src));
      out.files.push_back(std::move(raw.value));
    }
  };
  walk(baseName);
  return out;
}

// create below the held directory `here`, which is where join(dist,
// baseName) lands; `mask` is the file-creation mask.
Status createIn(filestore::Files& fs, const HeldDir& here,
                std::string_view dist, std::string_view baseName,
                filestore::FileMode mask, Ahead& ahead) {
  base::Result<filestore::EntryList> dirs = fs.ReadDir(baseName);
  if (!dirs.ok()) {
    return Error("error reading dir '" + std::string(baseName) + "', " +
                 dirs.err->Text());
  }

  for (const auto& info : dirs.value) {
    std::string name = info->Name();
    if ((info->Mode() & filestore::ModeSymlink) != 0) {
      // The link itself, with its target text, never what it leads to.
      std::string src = base::Join({baseName, name});
      std::string link = join(dist, baseName, name);
      base::Result<std::string> target = fs.Readlink(src);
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
      if (Status err = createIn(fs, sub.value, dist, base, mask, ahead)) {
        return err;
      }
      if (Status err = ChmodDir(sub.value, info->Mode() & ~mask)) {
        return Error("error crating dir '" + mkdir + "', " + err->Text() +
                     " ");
      }
    } else {
      std::string src = base::Join({baseName, name});
      std::string file = join(dist, baseName, name);
      // Written straight from the store's bytes, no copy between, or, from
      // a store that holds no content, piece by piece as it is decoded.
      base::Result<filestore::FileBytes> raw = fs.ReadFileBytes(src);
      Status err = raw.err;
      const filestore::FileMode perm = info->Mode() & filestore::ModePerm;
      if (!err && raw.value.held()) {
        err = WriteNewFileAt(here, name, file, raw.value.bytes(), perm);
      } else if (!err && ahead.next < ahead.paths.size() &&
                 ahead.paths[ahead.next] == src) {
        // Decoded on other threads while the files before it were written.
        const std::size_t k = ahead.next++;
        err = WriteNewFileFromAt(here, name, file, perm,
                                 [&](const PieceWriter& write) {
                                   return ahead.decoding->Pieces(k, write);
                                 });
      } else if (!err) {
        err = WriteNewFileFromAt(
            here, name, file, perm,
            [&](const PieceWriter& write) { return raw.value.Pieces(write); });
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
  Ahead ahead;
  // A store that holds its content gives every file's bytes at once:
  // nothing to decode ahead, and no walk to make for it.
  Unheld unheld = fs.HoldsContent() ? Unheld{} : collectUnheld(fs, baseName);
  if (!unheld.files.empty()) {
    std::size_t piece = 0;
    for (const filestore::FileBytes& f : unheld.files) {
      piece = std::max(piece, f.piece());
    }
    const std::size_t threads =
        std::max(1u, std::thread::hardware_concurrency());
    ahead.paths = std::move(unheld.paths);
    ahead.decoding = std::make_unique<filestore::DecodeAhead>(
        std::move(unheld.files), threads, kAheadPieces * piece);
  }
  // On every way out, ahead's destructor stops the decoding and joins its
  // threads.
  return createIn(fs, dist, dist.path(), baseName, FileCreationMask(), ahead);
}

Status create(filestore::Files& fs, std::string_view dist,
              std::string_view baseName) {
  base::Result<HeldDir> held = HeldDir::Open(std::string(dist));
  if (!held.ok()) return held.err;
  return create(fs, held.value, baseName);
}

Status copyFile(filestore::Files& fs, std::string_view src,
                std::string_view dist, filestore::FileMode mode) {
  base::Result<filestore::FileBytes> raw = fs.ReadFileBytes(src);
  if (!raw.ok()) return raw.err;
  if (!raw.value.held()) {
    // A store that holds no content decodes the file whole for this.
    base::Result<std::vector<std::uint8_t>> copy = fs.ReadFile(src);
    if (!copy.ok()) return copy.err;
    return WriteFile(std::string(dist), copy.value, mode & filestore::ModePerm);
  }
  return WriteFile(std::string(dist), raw.value.bytes(),
                   mode & filestore::ModePerm);
}

std::string join(std::string_view dest, std::string_view baseName,
                 std::string_view fileName) {
  std::string_view cleanBase = baseName;
  if (cleanBase.starts_with("/res")) cleanBase.remove_prefix(4);
  return base::Join({dest, cleanBase, fileName});
}

}  // namespace kestrelbox
