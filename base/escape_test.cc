/*
 * Runs the text functions of base/escape.h over one table of inputs and exact expected outputs.
 * Each row holds a function pointer, its name, an input and the wanted text; the loop at the end
 * calls through the pointer and compares. DepfileSpelling returns an optional and so goes through
 * the Spelling wrapper, which turns a refusal into a marker text. Deep builds the long paths that
 * sit on either side of the separator limit.
 */
#include "base/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace base {
namespace {

std::string Spelling(std::string_view path) {
  return DepfileSpelling(path).value_or("<none>");
}

// Each place's escapes: what must change so that the text reads right
// there, and that nothing else does.
TEST(EscapeTest, EachPlaceEscapesWhatItMustAndNothingElse) {
  using Fn = std::string (*)(std::string_view);
  // "/tree", then "/d" until the path has `separators` of "/".
  const auto Deep = [](std::size_t separators) {
    std::string path = "/tree";
    // Starts at 1 because "/tree" already holds one separator: Deep(48) appends "/d" 47 times, for
    // 48 in all, and Deep(49) is the shortest such path to be refused. Deep(0) would give "/tree"
    // as well.
    for (std::size_t i = 1; i < separators; ++i) path += "/d";
    return path;
  };
  struct Case {
    // Names the function in a failure message, as the pointer alone cannot.
    const char* fn;
    Fn escape;
    // Strings with a length rather than char pointers, so that an input may hold a NUL. Such a row
    // must pass its length with the NUL counted: "nul\0x" is 5, while the bare literal would end
    // at "nul".
    std::string in, want;
  };
  // Several PrintableName rows pair up around the UTF-8 limits: ed 9f bf stays while ed a0 80, a
  // surrogate, is escaped, and f4 8f bf bf (U+10FFFF) stays while f4 90 80 80 is escaped. In
  // "\xe2\x82 \xe2\x82\xac" the first sequence fails on the space found where its third byte
  // belongs, and scanning resumes one byte on, so the whole sequence after it survives.
  const Case cases[] = {
      // The generated source's literals: octal escapes for all but
      // printable ASCII.
      {"CppLiteralBody", CppLiteralBody, "Larkspur - Client", "Larkspur - Client"},
      {"CppLiteralBody", CppLiteralBody, "a\"b", "a\\042b"},
      {"CppLiteralBody", CppLiteralBody, "back\\slash", "back\\134slash"},
      {"CppLiteralBody", CppLiteralBody, "?\?=", "\\077\\077="},  // no trigraph can form
      // A digit after an escape stays apart.
      {"CppLiteralBody", CppLiteralBody, std::string("\xc3\xa9" "1", 3), "\\303\\2511"},
      {"CppLiteralBody", CppLiteralBody, std::string("nul\0x", 5), "nul\\000x"},
      {"CppLiteralBody", CppLiteralBody, "tab\tnl\n", "tab\\011nl\\012"},
      {"CppLiteralBody", CppLiteralBody, "\x7f", "\\177"},

      // A log line stays one line: control bytes only.
      {"LogText", LogText,
       "Error creating files, error crating file '/tmp/a b', open /tmp/a b: File exists ",
       "Error creating files, error crating file '/tmp/a b', open /tmp/a b: File exists "},
      {"LogText", LogText, R"(back\slash "quoted" $HOME; 'x')",
       R"(back\slash "quoted" $HOME; 'x')"},
      {"LogText", LogText, "caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
      {"LogText", LogText, "a\nb\rc\td", R"(a\nb\rc\td)"},
      {"LogText", LogText, "\x1b[31mred\x7f", R"(\x1b[31mred\x7f)"},
      {"LogText", LogText, std::string("nul\0end\x01\x1f", 9), R"(nul\x00end\x01\x1f)"},
      {"LogText", LogText, "", ""},

      // Names in messages: controls and whatever is not UTF-8.
      {"PrintableName", PrintableName, "plain name.txt", "plain name.txt"},
      {"PrintableName", PrintableName, "caf\xc3\xa9 \\ ; $ \" '", "caf\xc3\xa9 \\ ; $ \" '"},
      {"PrintableName", PrintableName, "two\nlines", "two\\nlines"},
      {"PrintableName", PrintableName, "tab\there", "tab\\there"},
      {"PrintableName", PrintableName, "\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"PrintableName", PrintableName, "caf\xe9", "caf\\xe9"},
      {"PrintableName", PrintableName, "\xff\xfe", "\\xff\\xfe"},
      {"PrintableName", PrintableName, "cut \xe2\x82", "cut \\xe2\\x82"},
      {"PrintableName", PrintableName, "\xe2\x82 \xe2\x82\xac", "\\xe2\\x82 \xe2\x82\xac"},
      {"PrintableName", PrintableName, "C1 \xc2\x9b \xc2\xa0", "C1 \\xc2\\x9b \xc2\xa0"},
      {"PrintableName", PrintableName, "overlong \xc1\xbf \xe0\x9f\xbf \xf0\x8f\xbf\xbf",
       "overlong \\xc1\\xbf \\xe0\\x9f\\xbf \\xf0\\x8f\\xbf\\xbf"},
      {"PrintableName", PrintableName, "surrogate \xed\xa0\x80 \xed\x9f\xbf",
       "surrogate \\xed\\xa0\\x80 \xed\x9f\xbf"},
      {"PrintableName", PrintableName, "four \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf \xf4\x90\x80\x80",
       "four \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf \\xf4\\x90\\x80\\x80"},
      {"PrintableName", PrintableName, "lead \xf5\x80 \xc2", "lead \\xf5\\x80 \\xc2"},

      // A listing's paths: controls and "\" in octal.
      {"ListingPath", ListingPath, "App.app/Contents/a b;c", "App.app/Contents/a b;c"},
      {"ListingPath", ListingPath, "new\nline\\tab\t\x7f", "new\\012line\\134tab\\011\\177"},
      {"ListingPath", ListingPath, "caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},

      // Depfile paths: plain ones spelled, any other refused.
      {"DepfileSpelling", Spelling, "/tree/App.app/Contents/Info.plist",
       "/tree/App.app/Contents/Info.plist"},
      {"DepfileSpelling", Spelling, "/tree/Larkspur - Client", "/tree/Larkspur\\ -\\ Client"},
      {"DepfileSpelling", Spelling, "/tree/two  blanks ", "/tree/two\\ \\ blanks\\ "},
      {"DepfileSpelling", Spelling, "/tree/caf\xc3\xa9+[1],~=!_", "/tree/caf\xc3\xa9+[1],~=!_"},
      {"DepfileSpelling", Spelling, "", "<none>"},
      {"DepfileSpelling", Spelling, "/tree/semi;colon", "<none>"},
      {"DepfileSpelling", Spelling, "/tree/dq\"uote", "<none>"},
      {"DepfileSpelling", Spelling, "/tree/sq'uote", "<none>"},
      {"DepfileSpelling", Spelling, "/tree/dol$lar", "<none>"},
      {"DepfileSpelling", Spelling, "/tree/back\\slash", "<none>"},
      {"DepfileSpelling", Spelling, "/tree/hash#", "<none>"},
      {"DepfileSpelling", Spelling, "/tree/line\nbreak", "<none>"},
      {"DepfileSpelling", Spelling, "/tree/carriage\rreturn", "<none>"},
      {"DepfileSpelling", Spelling, "/tree/tab\t", "<none>"},
      {"DepfileSpelling", Spelling, "/tree/colon:", "<none>"},
      {"DepfileSpelling", Spelling, "/tree/100%", "<none>"},
      {"DepfileSpelling", Spelling, "/tree/a&b|c*d?e<f>g^h`", "<none>"},
      {"DepfileSpelling", Spelling, "/tree/(paren)", "<none>"},
      // As many components as a path may have, and one more.
      {"DepfileSpelling", Spelling, Deep(kMostDepfileSeparators), Deep(kMostDepfileSeparators)},
      {"DepfileSpelling", Spelling, Deep(kMostDepfileSeparators + 1), "<none>"},
      {"DepfileBestSpelling", DepfileBestSpelling, "/b d/x.cc", "/b\\ d/x.cc"},
      {"DepfileBestSpelling", DepfileBestSpelling, "/b d/#$;.cc", "/b\\ d/\\#$$;.cc"},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a failure. The input is printed through LogText so
    // that its control bytes do not break up the message.
    EXPECT_EQ(c.escape(c.in), c.want) << c.fn << "(\"" << LogText(c.in) << "\")";
  }
}

}  // namespace
}  // namespace base
