// Round trip: testdata/tree, embedded at build time by kestrelbox_embed
// (modes, times and sizes from testdata/tree.manifest), read back through
// the store equals the tree on disk.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "filestore/static.h"

namespace {

const std::string kFixture = KESTRELBOX_EMBED_FIXTURE;

struct Want {
  std::uint32_t perm;
  std::int64_t modTime = -1;  // -1: the file's own time
  std::int64_t size = -1;     // -1: 64 + 32 per child for a directory
};

// What the manifest says; every other entry keeps the disk's values.
const std::map<std::string, Want> kManifest = {
    {".", {0777, 1542269427, 192}},
    {"profile.cfg", {0777}},
    {"sub", {0700}},
    {"sub/nested", {0, 1000000000, 4096}},  // perm 0: the disk's
    {"App.app/Contents/MacOS/Larkspur - Client", {0755, 1538404312}},
};

std::string ReadDisk(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class RoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    filestore::Config config{.UseStaticFiles = true, .FallbackToDisk = false,
                             .AbsPkgPath = "/nowhere"};
    auto r = filestore::newStaticStatic(config);
    ASSERT_FALSE(r.err) << r.err->Text();
    fs_ = std::move(r.value);
  }

  // Compares the store directory `store` (fixture-relative `rel`) with the
  // disk, recursively; counts the entries seen.
  void Compare(const std::string& store, const std::string& rel, int& seen) {
    std::string disk = rel == "." ? kFixture : kFixture + "/" + rel;
    auto list = fs_.ReadDir(store);
    ASSERT_FALSE(list.err) << store << ": " << list.err->Text();

    std::vector<std::string> diskNames;
    for (const auto& e : std::filesystem::directory_iterator(disk)) {
      diskNames.push_back(e.path().filename().string());
    }
    std::sort(diskNames.begin(), diskNames.end());
    std::vector<std::string> names;
    for (const auto& info : list.value) names.push_back(info->Name());
    EXPECT_EQ(names, diskNames) << store;

    for (const auto& info : list.value) {
      std::string childRel = rel == "." ? info->Name() : rel + "/" + info->Name();
      std::string childStore = store + "/" + info->Name();
      std::string childDisk = kFixture + "/" + childRel;
      ++seen;
      struct stat st;
      ASSERT_EQ(lstat(childDisk.c_str(), &st), 0) << childDisk;
      CheckNode(*info, childRel, st);
      if (info->IsDir()) {
        Compare(childStore, childRel, seen);
      } else {
        auto got = fs_.ReadFile(childStore);
        ASSERT_FALSE(got.err) << childStore << ": " << got.err->Text();
        std::string want = ReadDisk(childDisk);
        EXPECT_EQ(std::string(got.value.begin(), got.value.end()), want) << childStore;
        EXPECT_EQ(info->Size(), static_cast<std::int64_t>(want.size())) << childStore;
      }
    }
  }

  void CheckNode(const filestore::EntryInfo& info, const std::string& rel,
                 const struct stat& st) {
    Want want{static_cast<std::uint32_t>(st.st_mode) & 0777, st.st_mtime, -1};
    if (auto it = kManifest.find(rel); it != kManifest.end()) {
      if (it->second.perm) want.perm = it->second.perm;
      if (it->second.modTime >= 0) want.modTime = it->second.modTime;
      want.size = it->second.size;
    }
    bool dir = S_ISDIR(st.st_mode);
    EXPECT_EQ(info.IsDir(), dir) << rel;
    EXPECT_EQ(info.Mode(), (dir ? filestore::ModeDir : 0) | want.perm) << rel;
    // Built with SOURCE_DATE_EPOCH set, the disk's times are not carried.
    if (!std::getenv("SOURCE_DATE_EPOCH") || kManifest.count(rel)) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(
                    info.ModTime().time_since_epoch()).count(),
                want.modTime)
          << rel;
    }
    if (dir) {
      if (want.size < 0) {
        std::string disk = rel == "." ? kFixture : kFixture + "/" + rel;
        auto entries = std::distance(std::filesystem::directory_iterator(disk),
                                     std::filesystem::directory_iterator());
        want.size = 64 + 32 * static_cast<std::int64_t>(entries);
      }
      EXPECT_EQ(info.Size(), want.size) << rel;
    }
  }

  filestore::Files fs_;
};

TEST_F(RoundTripTest, EveryEntryByteAndModeEqualsTheTree) {
  int seen = 0;
  Compare("/res", ".", seen);
  EXPECT_EQ(seen, 12);

  struct stat st;
  ASSERT_EQ(stat(kFixture.c_str(), &st), 0);
  auto root = fs_.Dir().Open("/res");
  ASSERT_FALSE(root.err) << root.err->Text();
  auto info = root.value->Stat();
  ASSERT_FALSE(info.err);
  CheckNode(*info.value, ".", st);
}

}  // namespace
