#include "system/macho_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sys::macho {
namespace {

using Bytes = std::vector<std::uint8_t>;

void Put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void Put64(Bytes& b, std::uint64_t v) {
  Put32(b, static_cast<std::uint32_t>(v));
  Put32(b, static_cast<std::uint32_t>(v >> 32));
}

// A segment of the image: where it lies in the file.
struct Seg {
  std::uint64_t fileoff, filesize;
};

// A 64-bit Mach-O header (arm64, MH_EXECUTE) and its load commands: the
// segments, in order, an LC_UUID of `uuid` after the first (none when
// `uuid` is empty; twice with `twoUuids`), and an LC_MAIN.
Bytes Image(std::vector<Seg> segs, std::string uuid, bool twoUuids = false) {
  Bytes cmds;
  std::uint32_t ncmds = 0;
  auto uuidCommand = [&] {
    Put32(cmds, 0x1b);
    Put32(cmds, 24);
    for (std::size_t i = 0; i < 16; ++i) {
      cmds.push_back(i < uuid.size() ? static_cast<std::uint8_t>(uuid[i]) : 0);
    }
    ++ncmds;
  };
  for (std::size_t i = 0; i < segs.size(); ++i) {
    Put32(cmds, 0x19);
    Put32(cmds, 72);
    for (int k = 0; k < 16; ++k) cmds.push_back(0);  // segname
    Put64(cmds, 0x100000000 + segs[i].fileoff);       // vmaddr
    Put64(cmds, segs[i].filesize);                    // vmsize
    Put64(cmds, segs[i].fileoff);
    Put64(cmds, segs[i].filesize);
    Put32(cmds, 5);  // maxprot
    Put32(cmds, 5);  // initprot
    Put32(cmds, 0);  // nsects
    Put32(cmds, 0);  // flags
    ++ncmds;
    if (i == 0 && !uuid.empty()) {
      uuidCommand();
      if (twoUuids) uuidCommand();
    }
  }
  Put32(cmds, 0x80000028);  // LC_MAIN
  Put32(cmds, 24);
  Put64(cmds, 0x4000);
  Put64(cmds, 0);
  ++ncmds;
  Bytes image;
  Put32(image, 0xfeedfacf);
  Put32(image, 0x0100000c);  // CPU_TYPE_ARM64
  Put32(image, 0);
  Put32(image, 2);  // MH_EXECUTE
  Put32(image, ncmds);
  Put32(image, static_cast<std::uint32_t>(cmds.size()));
  Put32(image, 0x00200085);  // flags
  Put32(image, 0);
  image.insert(image.end(), cmds.begin(), cmds.end());
  return image;
}

const std::vector<Seg> kSegs = {{0, 0x4000}, {0x4000, 0x8000}, {0xc000, 0x1234}};
constexpr std::uint64_t kSize = 0xc000 + 0x1234;  // where __LINKEDIT ends
const std::string kUuid = "0123456789abcdef";

TEST(MachOImage, IdentityIsTheHeaderTheUuidAndWhereTheSegmentsEnd) {
  const Bytes image = Image(kSegs, kUuid);
  const std::optional<ImageIdentity> id = IdentityOf(image);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size, kSize);
  EXPECT_EQ(std::string(id->uuid.begin(), id->uuid.end()), kUuid);
  EXPECT_TRUE(std::equal(id->header.begin(), id->header.end(), image.begin()));
  EXPECT_EQ(CommandsSize(image), image.size());
  // What follows the load commands is no part of it.
  Bytes longer = image;
  longer.resize(longer.size() + 100, 0xaa);
  EXPECT_EQ(IdentityOf(longer)->size, kSize);
}

TEST(MachOImage, SameImageOnlyForTheSameBuildAtItsSize) {
  const Bytes running = Image(kSegs, kUuid);
  Bytes differentMagic = running;
  differentMagic[0] = 0xce;  // 32-bit magic
  Bytes cutCommands = running;
  cutCommands.resize(cutCommands.size() - 1);
  Bytes commandTooLong = running;
  commandTooLong[32 + 4] = 0xff;  // the first command's size past the end
  Bytes zeroSizeCommand = running;
  for (int i = 0; i < 4; ++i) zeroSizeCommand[32 + 4 + i] = 0;
  struct Case {
    const char* what;
    Bytes file;
    std::uint64_t fileSize;
    bool same;
  };
  const std::vector<Case> cases = {
      {"the running file", running, kSize, true},
      {"a rebuild: the same header, another UUID", Image(kSegs, "fedcba9876543210"), kSize, false},
      {"the same UUID, a segment grown", Image({{0, 0x4000}, {0x4000, 0x8000}, {0xc000, 0x1235}}, kUuid),
       kSize + 1, false},
      {"the file cut short", running, kSize - 1, false},
      {"the file grown", running, kSize + 4096, false},
      {"no LC_UUID", Image(kSegs, ""), kSize, false},
      {"two LC_UUIDs", Image(kSegs, kUuid, true), kSize, false},
      {"not a 64-bit Mach-O file", differentMagic, kSize, false},
      {"load commands cut short", cutCommands, kSize, false},
      {"a command larger than the commands", commandTooLong, kSize, false},
      {"a command of size 0", zeroSizeCommand, kSize, false},
      {"only part of the header", Bytes(running.begin(), running.begin() + 31), kSize, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SameImage(running, c.file, c.fileSize), c.same);
  }
  // A header the running image cannot have is never matched either.
  EXPECT_FALSE(SameImage(Image(kSegs, ""), Image(kSegs, ""), kSize));
  // The header is compared whole: the flags differ.
  Bytes otherFlags = running;
  otherFlags[24] ^= 1;
  EXPECT_FALSE(SameImage(running, otherFlags, kSize));
}

}  // namespace
}  // namespace sys::macho
