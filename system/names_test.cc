#include "system/names.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace sys {
namespace {

// Every kind of name, checked and copied the one way.
TEST(ElementNameTest, OnlySinglePathElementsPass) {
  struct Case {
    const char* what;
    std::string name;
    int error;
  };
  const Case cases[] = {
      {"plain", "App.app", 0},
      {"one byte", "a", 0},
      {"dots inside", "..a.", 0},
      {"longest", std::string(kMaxNameLength, 'x'), 0},
      {"one byte too long", std::string(kMaxNameLength + 1, 'x'), ENAMETOOLONG},
      {"empty", "", EINVAL},
      {"dot", ".", EINVAL},
      {"dot dot", "..", EINVAL},
      {"a slash", "a/b", EINVAL},
      {"a trailing slash", "a/", EINVAL},
      {"a NUL inside", std::string("a\0b", 3), EINVAL},
      {"a NUL at the end", std::string("a\0", 2), EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(NameError(c.name), c.error);
    const ElementName n(c.name);
    EXPECT_EQ(n.error(), c.error);
    EXPECT_EQ(n.ok(), c.error == 0);
    EXPECT_EQ(std::string(n.c_str()), c.error == 0 ? c.name : "");
  }
}

}  // namespace
}  // namespace sys
