// Round trip: testdata/tree, embedded at build time by kestrelbox_embed
// (modes, times and sizes from testdata/tree.manifest), read back through
// the store equals the tree on disk.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "filestore/static.h"
#include "testing/disk_util.h"

namespace {

using testutil::slurp;

const std::string kFixture = KESTRELBOX_EMBED_FIXTURE;
const std::string kManifest = KESTRELBOX_EMBED_MANIFEST;
// SOURCE_DATE_EPOCH as the fixture was generated with it, or "NONE".
const std::string kEpoch = KESTRELBOX_EMBED_EPOCH;

// An entry's values as the manifest gives them; what it leaves out comes
// from elsewhere (see CheckNode).
struct Want {
  std::optional<std::uint32_t> perm;
  std::optional<std::int64_t> modTime;
  std::optional<std::int64_t> size;
};

// The fixture's manifest, read here on its own terms: "MODE MTIME SIZE
// PATH" with "-" for a value kept, "#" comments, blank lines.
std::map<std::string, Want> ReadManifest() {
  auto text = base::ReadWholeFile(kManifest);
  EXPECT_FALSE(text.err) << text.err->Text();
  std::map<std::string, Want> out;
  std::istringstream lines(text.value);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string mode, mtime, size, path;
    if (!(fields >> mode) || mode[0] == '#') continue;
    fields >> mtime >> size >> std::ws;
    std::getline(fields, path);
    Want w;
    if (mode != "-") w.perm = static_cast<std::uint32_t>(std::stoul(mode, nullptr, 8));
    if (mtime != "-") w.modTime = std::stoll(mtime);
    if (size != "-") w.size = std::stoll(size);
    out[path] = w;
  }
  return out;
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
        std::string want = slurp(childDisk);
        EXPECT_EQ(std::string(got.value.begin(), got.value.end()), want) << childStore;
        EXPECT_EQ(info->Size(), static_cast<std::int64_t>(want.size())) << childStore;
      }
    }
  }

  // What the entry must carry: the manifest's values, then the epoch the
  // fixture was generated with (for times), then the disk's.
  void CheckNode(const filestore::EntryInfo& info, const std::string& rel,
                 const struct stat& st) {
    Want want;
    if (auto it = manifest_.find(rel); it != manifest_.end()) want = it->second;
    if (!want.perm) want.perm = static_cast<std::uint32_t>(st.st_mode) & 0777;
    if (!want.modTime) {
      want.modTime = kEpoch == "NONE" ? static_cast<std::int64_t>(st.st_mtime)
                                      : std::stoll(kEpoch);
    }
    bool dir = S_ISDIR(st.st_mode);
    EXPECT_EQ(info.IsDir(), dir) << rel;
    EXPECT_EQ(info.Mode(), (dir ? records::ModeDir : 0) | *want.perm) << rel;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(
                  info.ModTime().time_since_epoch()).count(),
              *want.modTime)
        << rel;
    if (dir) {
      if (!want.size) {
        std::string disk = rel == "." ? kFixture : kFixture + "/" + rel;
        auto entries = std::distance(std::filesystem::directory_iterator(disk),
                                     std::filesystem::directory_iterator());
        want.size = 64 + 32 * static_cast<std::int64_t>(entries);
      }
      EXPECT_EQ(info.Size(), *want.size) << rel;
    }
  }

  const std::map<std::string, Want> manifest_ = ReadManifest();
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
