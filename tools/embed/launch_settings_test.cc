// The launch settings a payload generated with --launch exec --clean
// --keep-times carries (testdata/tree, whose Info.plist names "Larkspur - Client"),
// compiled and read back through records::PayloadLaunch.
#include <gtest/gtest.h>

#include "records/records.h"

namespace {

TEST(PayloadLaunchTest, ReturnsTheSettingsTheGeneratorWasGiven) {
  const records::LaunchSettings& s = records::PayloadLaunch();
  EXPECT_EQ(s.Mode, records::LaunchMode::kExec);
  EXPECT_TRUE(s.Clean);
  EXPECT_EQ(s.Executable, "Larkspur - Client");
  EXPECT_TRUE(s.KeepTimes);
  EXPECT_EQ(records::PayloadCache(), nullptr);
  EXPECT_EQ(records::PayloadRoot().Path, "/res");
}

}  // namespace
