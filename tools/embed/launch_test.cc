#include "tools/embed/launch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "records/records.h"
#include "tools/bundle/test_plists.h"
#include "tools/embed/command.h"

namespace embed {
namespace {

using records::LaunchMode;

Node File(std::string rel, std::string content, std::uint32_t perm) {
  Node n;
  n.Name = rel.substr(rel.rfind('/') + 1);
  n.Rel = std::move(rel);
  n.Size = static_cast<std::int64_t>(content.size());
  n.Mode = perm;
  n.Content = std::move(content);
  return n;
}

Node Link(std::string rel, std::string target) {
  Node n;
  n.Name = rel.substr(rel.rfind('/') + 1);
  n.Rel = std::move(rel);
  n.Mode = ModeSymlink | 0777;
  n.Target = std::move(target);
  n.Size = static_cast<std::int64_t>(n.Target.size());
  return n;
}

Node Dir(std::string rel, std::vector<Node> children) {
  Node n;
  n.Name = rel == "." ? "res" : rel.substr(rel.rfind('/') + 1);
  n.Rel = std::move(rel);
  n.Mode = ModeDir | 0755;
  n.IsDir = true;
  n.Children = std::move(children);
  std::sort(n.Children.begin(), n.Children.end(),
            [](const Node& a, const Node& b) { return a.Name < b.Name; });
  return n;
}

std::string XmlPlist(const std::string& name) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleExecutable</key><string>" + name + "</string></dict></plist>\n";
}

// A binary plist naming `name`.
std::string BinaryPlist(const std::string& name) {
  return bundle::BinaryPlist("CFBundleExecutable", name.c_str());
}

// A tree "res" whose App.app/Contents holds `contents` and whose
// Contents/MacOS holds `macos`; `beside` lies at the root.
Node Tree(std::vector<Node> contents, std::vector<Node> macos, std::vector<Node> beside = {}) {
  contents.push_back(Dir("App.app/Contents/MacOS", std::move(macos)));
  beside.push_back(Dir("App.app", {Dir("App.app/Contents", std::move(contents))}));
  return Dir(".", std::move(beside));
}

constexpr char kPlist[] = "App.app/Contents/Info.plist";
const std::string kRun = "App.app/Contents/MacOS/run";

TEST(ReadLaunchTest, ExecNamesTheBundlesExecutable) {
  const struct {
    const char* label;
    Node tree;
    std::string name;
  } cases[] = {
      {"xml plist", Tree({File(kPlist, XmlPlist("run"), 0644)}, {File(kRun, "#!/bin/sh\n", 0755)}),
       "run"},
      {"binary plist", Tree({File(kPlist, BinaryPlist("Larkspur - Client"), 0644)},
                            {File("App.app/Contents/MacOS/Larkspur - Client", "x", 0700)}),
       "Larkspur - Client"},
      {"owner's execute bit alone", Tree({File(kPlist, XmlPlist("run"), 0644)}, {File(kRun, "x", 0500)}),
       "run"},
      {"executable a link to a file of the tree",
       Tree({File(kPlist, XmlPlist("run"), 0644)}, {Link(kRun, "../Resources/real")},
            {}),
       "run"},
      {"Info.plist a link", Tree({Link(kPlist, "../../real.plist")}, {File(kRun, "x", 0755)},
                                 {File("real.plist", BinaryPlist("run"), 0644)}),
       "run"},
  };
  for (const auto& c : cases) {
    Node tree = c.tree;
    if (std::string(c.label) == "executable a link to a file of the tree") {
      Node& contents = tree.Children[0].Children[0];
      contents.Children.push_back(Dir("App.app/Contents/Resources",
                                      {File("App.app/Contents/Resources/real", "x", 0755)}));
      std::sort(contents.Children.begin(), contents.Children.end(),
                [](const Node& a, const Node& b) { return a.Name < b.Name; });
    }
    for (bool clean : {false, true}) {
      base::Result<Launch> got = ReadLaunch(tree, "/src/res", LaunchMode::kExec, clean);
      ASSERT_FALSE(got.err) << c.label << ": " << got.err->Text();
      EXPECT_EQ(got.value.Mode, LaunchMode::kExec) << c.label;
      EXPECT_EQ(got.value.Clean, clean) << c.label;
      EXPECT_EQ(got.value.Executable, c.name) << c.label;
    }
  }
}

// Open and wait read nothing: a tree without a bundle is theirs to refuse.
TEST(ReadLaunchTest, OtherModesReadNothing) {
  const Node empty = Dir(".", {});
  for (LaunchMode m : {LaunchMode::kOpen, LaunchMode::kWait}) {
    base::Result<Launch> got = ReadLaunch(empty, "/src/res", m, m == LaunchMode::kWait);
    ASSERT_FALSE(got.err) << got.err->Text();
    EXPECT_EQ(got.value.Mode, m);
    EXPECT_EQ(got.value.Executable, "");
  }
}

TEST(ReadLaunchTest, RefusesABundleWithoutItsExecutable) {
  const std::string plist = "/src/res/App.app/Contents/Info.plist: ";
  const std::string run = "/src/res/App.app/Contents/MacOS/run: ";
  const Node exe = File(kRun, "x", 0755);
  const struct {
    const char* label;
    Node tree;
    std::string error;
  } cases[] = {
      {"no Info.plist", Tree({}, {exe}),
       plist + "not in the tree (--launch exec reads CFBundleExecutable there)"},
      {"no bundle", Dir(".", {}),
       plist + "not in the tree (--launch exec reads CFBundleExecutable there)"},
      {"Info.plist a directory", Tree({Dir(kPlist, {})}, {exe}), plist + "not a regular file"},
      {"not a plist", Tree({File(kPlist, "CFBundleExecutable = run", 0644)}, {exe}),
       plist + "not a property list"},
      {"no CFBundleExecutable",
       Tree({File(kPlist, "<plist><dict><key>CFBundleName</key><string>run</string></dict></plist>",
                  0644)},
            {exe}),
       plist + "no CFBundleExecutable"},
      {"a path", Tree({File(kPlist, XmlPlist("../MacOS/run"), 0644)}, {exe}),
       plist + "CFBundleExecutable \"../MacOS/run\" is not one plain file name"},
      {"dot dot", Tree({File(kPlist, BinaryPlist(".."), 0644)}, {exe}),
       plist + "CFBundleExecutable \"..\" is not one plain file name"},
      {"executable missing", Tree({File(kPlist, XmlPlist("other"), 0644)}, {exe}),
       "/src/res/App.app/Contents/MacOS/other: not in the tree (the CFBundleExecutable of "
       "App.app/Contents/Info.plist)"},
      {"executable a directory", Tree({File(kPlist, XmlPlist("run"), 0644)}, {Dir(kRun, {})}),
       run + "not a regular file"},
      {"no execute bit", Tree({File(kPlist, XmlPlist("run"), 0644)}, {File(kRun, "x", 0644)}),
       run + "not executable by its owner (mode 0644)"},
      {"others' execute bits only",
       Tree({File(kPlist, XmlPlist("run"), 0644)}, {File(kRun, "x", 0611)}),
       run + "not executable by its owner (mode 0611)"},
      {"a link to a directory", Tree({File(kPlist, XmlPlist("run"), 0644)}, {Link(kRun, ".")}),
       run + "not a regular file"},
      {"a link to a file without the bit",
       Tree({File(kPlist, XmlPlist("run"), 0644)}, {Link(kRun, "../Info.plist")}),
       run + "not executable by its owner (mode 0644)"},
  };
  for (const auto& c : cases) {
    base::Result<Launch> got = ReadLaunch(c.tree, "/src/res", LaunchMode::kExec, false);
    ASSERT_TRUE(got.err) << c.label << " gave " << got.value.Executable;
    EXPECT_EQ(got.err->Text(), c.error) << c.label;
  }
}

TEST(CheckLaunchTest, RefusesWhatNoLauncherCanDo) {
  const struct {
    Launch launch;
    bool cache;
    std::string error;  // "" for none
  } cases[] = {
      {{}, false, ""},
      {{}, true, ""},
      {{LaunchMode::kWait, true, ""}, false, ""},
      {{LaunchMode::kWait, false, ""}, true, ""},
      {{LaunchMode::kExec, true, "run"}, false, ""},
      {{LaunchMode::kOpen, true, ""}, false, "--clean needs --launch wait or exec"},
      {{LaunchMode::kOpen, true, ""}, true, "--clean needs --launch wait or exec"},
      {{LaunchMode::kWait, true, ""}, true, "--clean cannot be used with --cache"},
      {{LaunchMode::kExec, true, "run"}, true, "--clean cannot be used with --cache"},
      {{LaunchMode::kExec, false, ""}, false,
       "launch settings: the executable \"\" is not one plain file name"},
      {{LaunchMode::kExec, false, "a/b"}, false,
       "launch settings: the executable \"a/b\" is not one plain file name"},
      {{LaunchMode::kWait, false, "run"}, false,
       "launch settings: an executable is for --launch exec only"},
  };
  for (const auto& c : cases) {
    base::Status got = CheckLaunch(c.launch, c.cache);
    EXPECT_EQ(got ? got->Text() : "", c.error) << LaunchLine(c.launch) << " cache " << c.cache;
  }
  EXPECT_EQ(LaunchRefusal("Exec", false, false), "--launch: Exec is not open, wait or exec");
  EXPECT_EQ(LaunchRefusal("", true, true), "--launch:  is not open, wait or exec");
}

TEST(LaunchTextTest, NamesAndLines) {
  const struct {
    Launch launch;
    std::string name, line;
  } cases[] = {
      {{}, "open", "launch open\n"},
      {{LaunchMode::kWait, false, ""}, "wait", "launch wait\n"},
      {{LaunchMode::kWait, true, ""}, "wait", "launch wait, clean\n"},
      {{LaunchMode::kExec, false, "a\nb"}, "exec", "launch exec, executable a\\012b\n"},
      {{LaunchMode::kExec, true, "run"}, "exec", "launch exec, executable run, clean\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LaunchModeName(c.launch.Mode), c.name);
    EXPECT_EQ(ParseLaunchMode(c.name), c.launch.Mode);
    EXPECT_EQ(LaunchLine(c.launch), c.line);
  }
  EXPECT_EQ(ParseLaunchMode("OPEN"), std::nullopt);
  EXPECT_EQ(LaunchDefinition({}), "");
}

}  // namespace
}  // namespace embed
