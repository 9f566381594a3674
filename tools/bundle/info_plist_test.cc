#include "tools/bundle/info_plist.h"

#include <gtest/gtest.h>
#include <string>

#include "tools/bundle/test_plists.h"

namespace bundle {
namespace {

std::string XmlPlist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

TEST(ExecutableNameTest, ReadsXmlAndBinaryPlists) {
  const struct {
    const char* label;
    std::string plist;
    std::string name;
  } cases[] = {
      {"xml", XmlPlist("<dict><key>CFBundleName</key><string>x</string>"
                       "<key>CFBundleExecutable</key><string>installbuilder.sh</string></dict>"),
       "installbuilder.sh"},
      {"xml, entity and blank in the name",
       XmlPlist("<dict><key>CFBundleExecutable</key><string>Larkspur &amp; Client</string></dict>"),
       "Larkspur & Client"},
      {"binary", BinaryPlist("CFBundleExecutable", "run"), "run"},
      {"binary, not checked as a file name", BinaryPlist("CFBundleExecutable", "../x"), "../x"},
  };
  for (const auto& c : cases) {
    base::Result<std::string> got = ExecutableName(c.plist);
    EXPECT_FALSE(got.err) << c.label << ": " << got.err->Text();
    EXPECT_EQ(got.value, c.name) << c.label;
  }
}

TEST(ExecutableNameTest, RefusesWhatNamesNoExecutable) {
  const struct {
    const char* label;
    std::string plist;
    base::ErrorKind kind;
  } cases[] = {
      {"empty", "", base::ErrorKind::kCorrupt},
      {"text", "CFBundleExecutable = run\n", base::ErrorKind::kCorrupt},
      {"xml cut short", XmlPlist("<dict><key>CFBundleExecutable</key><string>run").substr(0, 150),
       base::ErrorKind::kCorrupt},
      {"binary cut short", BinaryPlist("CFBundleExecutable", "run").substr(0, 20),
       base::ErrorKind::kCorrupt},
      {"too large", std::string(kMaxInfoPlist, ' ') + "<plist/>", base::ErrorKind::kCorrupt},
      {"no key", XmlPlist("<dict><key>CFBundleName</key><string>run</string></dict>"),
       base::ErrorKind::kNotExist},
      {"not a string", BinaryPlist("CFBundleExecutable", nullptr), base::ErrorKind::kNotExist},
      {"empty string", XmlPlist("<dict><key>CFBundleExecutable</key><string></string></dict>"),
       base::ErrorKind::kNotExist},
      {"an array", XmlPlist("<array><string>CFBundleExecutable</string></array>"),
       base::ErrorKind::kNotExist},
  };
  for (const auto& c : cases) {
    base::Result<std::string> got = ExecutableName(c.plist);
    ASSERT_TRUE(got.err) << c.label << " gave " << got.value;
    EXPECT_EQ(got.err->Kind(), c.kind) << c.label;
    EXPECT_EQ(got.err->Text(), c.kind == base::ErrorKind::kCorrupt ? "not a property list"
                                                                   : "no CFBundleExecutable")
        << c.label;
  }
}

}  // namespace
}  // namespace bundle
