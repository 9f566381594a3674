#include "extract/remove_extracted.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "system/platform.h"
#include "testing/disk_util.h"

namespace extract {
namespace {

namespace fsys = std::filesystem;

class RemoveExtractedTest : public testutil::ScratchDirTest {};

// The whole tree goes, the directory itself included; a link in it to a directory outside goes as itself, and what it leads
// to stays. A directory that no longer stands at its path is left.
TEST_F(RemoveExtractedTest, RemovesTheTreeAndNothingALinkLeadsTo) {
  fsys::create_directories(at("outside/keep"));
  std::ofstream(at("outside/keep/file")) << "kept\n";
  struct Case {
    const char* name;
    bool moved;  // renamed away before the removal
    std::string want;  // the error, "" for none
  };
  const Case cases[] = {
      {"in place", false, ""},
      {"renamed away", true, "remove " + at("tmp/kestrelbox1") + ": not the directory expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::create_directories(at("tmp/kestrelbox1/App.app/Contents"));
    std::ofstream(at("tmp/kestrelbox1/App.app/Contents/Info.plist")) << "plist\n";
    fsys::create_directory_symlink(at("outside"), at("tmp/kestrelbox1/App.app/out"));
    base::Result<sys::HeldDir> tmp = sys::HeldDir::Open(at("tmp/kestrelbox1"));
    ASSERT_TRUE(tmp.ok());
    if (c.moved) {
      fsys::rename(at("tmp/kestrelbox1"), at("tmp/moved"));
      fsys::create_directory(at("tmp/kestrelbox1"));
    }
    base::Status err = RemoveExtracted(tmp.value);
    EXPECT_EQ(err ? err->Text() : "", c.want);
    EXPECT_EQ(fsys::exists(at("tmp/kestrelbox1")), c.moved);
    EXPECT_EQ(testutil::slurp(at("outside/keep/file")), "kept\n");
    if (c.moved) {
      EXPECT_TRUE(fsys::exists(at("tmp/moved/App.app/Contents/Info.plist")));
      fsys::remove_all(at("tmp"));
    }
  }
}

}  // namespace
}  // namespace extract
