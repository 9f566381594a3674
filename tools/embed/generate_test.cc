#include "tools/embed/generate.h"

#include <sys/stat.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <span>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <libdeflate.h>

#include "base/file.h"
#include "codecs/base64.h"
#include "codecs/content.h"
#include "records/records.h"
#include "tools/embed/encode.h"
#include "testing/disk_util.h"

namespace embed {
namespace {

using kestrelbox::testing::makeDir;
using kestrelbox::testing::TempDir;
using kestrelbox::testing::writeFile;

Node File(std::string name, std::string rel, std::string content, std::uint32_t mode) {
  Node n;
  n.Name = name;
  n.Rel = rel;
  n.Size = static_cast<std::int64_t>(content.size());
  n.Mode = mode;
  n.ModTime = 1000;
  n.Content = std::move(content);
  return n;
}

Node Dir(std::string name, std::string rel, std::int64_t size, std::uint32_t perm) {
  Node n;
  n.Name = name;
  n.Rel = rel;
  n.Size = size;
  n.Mode = ModeDir | perm;
  n.ModTime = 7;
  n.IsDir = true;
  return n;
}

Node Tree() {
  Node root = Dir("res", ".", 128, 0777);
  Node dir = Dir("App.app", "App.app", 96, 0755);
  dir.Children.push_back(File("big", "App.app/big", std::string(300000, 'z'), 0755));
  root.Children.push_back(std::move(dir));
  root.Children.push_back(File("a \"q\"", "a \"q\"", "hello", 0777));
  root.Children.push_back(File("empty", "empty", "", 0644));
  return root;
}

Generated Gen(const Node& tree, GenerateOptions options) {
  base::Result<Generated> g = Generate(tree, options);
  EXPECT_FALSE(g.err) << g.err->Text();
  return std::move(g.value);
}

// The generated files of the test trees, byte for byte, against the golden
// files in tools/embed/testdata/generate/ (doc/payload_format.md shows
// what they hold). After a deliberate change of the format, run the test
// with KESTRELBOX_UPDATE_GOLDEN=1 to write them anew, and read the diff.
// Each case: the golden file's name (a part's ends .K.cc), the tree and
// the options. The first tree's file longer than the default block
// (filestore::kPieceBytes) is two members: the member index comes before
// the records, breadth-first, that file's index after an empty target.
TEST(GenerateTest, FilesAreTheGoldenOnes) {
  ASSERT_GT(300000u, filestore::kPieceBytes);
  Node links = Tree();
  Node link;
  link.Name = "l";
  link.Rel = "l";
  link.Mode = ModeSymlink | 0777;
  link.ModTime = 5;
  link.Target = "App.app/big";
  link.Size = static_cast<std::int64_t>(link.Target.size());
  links.Children.push_back(std::move(link));
  const struct {
    std::string name;
    Node tree;
    GenerateOptions options;
  } cases[] = {
      {"tree", Tree(), {.SourceName = "res", .Level = 9, .Threads = 1}},
      {"parts", Tree(), {.SourceName = "res", .Level = 9, .Threads = 1, .Parts = 2, .MaxLiteral = 30}},
      {"cache", Tree(), {.SourceName = "res", .Level = 9, .Threads = 1, .CacheName = "My App"}},
      {"link", links, {.SourceName = "res", .Level = 1, .Threads = 1, .MaxBlock = 100000}},
  };
  const bool update = std::getenv("KESTRELBOX_UPDATE_GOLDEN") != nullptr;
  for (const auto& c : cases) {
    Generated g = Gen(c.tree, c.options);
    std::vector<std::pair<std::string, const std::string*>> files = {{c.name + ".cc", &g.Main}};
    for (std::size_t k = 0; k < g.Parts.size(); ++k) {
      files.emplace_back(c.name + "." + std::to_string(k + 1) + ".cc", &g.Parts[k]);
    }
    for (const auto& [file, text] : files) {
      const std::string path = std::string(KESTRELBOX_EMBED_TESTDATA) + "/generate/" + file;
      if (update) {
        writeFile(path, *text);
        continue;
      }
      base::Result<std::string> golden = base::ReadWholeFile(path);
      ASSERT_FALSE(golden.err) << golden.err->Text()
                               << " (KESTRELBOX_UPDATE_GOLDEN=1 writes the golden files)";
      EXPECT_EQ(*text, golden.value) << file << " differs from its golden file";
    }
  }
}

// Files of one member each give no index: neither the Members helper nor
// the array, and records that end where they always did.
TEST(GenerateTest, NoIndexWhenEveryFileIsOneMember) {
  Node tree = Tree();
  for (std::size_t block : {std::size_t{300000}, std::size_t{1} << 20}) {
    const std::string out =
        Gen(tree, {.SourceName = "res", .Level = 9, .Threads = 1, .MaxBlock = block}).Main;
    EXPECT_EQ(out.find("Member"), std::string::npos) << out;
    EXPECT_NE(out.find(", 300000, 0x1edu, 1000, false, Chunks(chunks + 2, 1), {}},\n"),
              std::string::npos)
        << out;
  }
}

// The widest values a record can carry are written whole.
TEST(GenerateTest, WritesTheLargestSizesAndTimesWhole) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  Node root = Dir("res", ".", kMax, 0777);
  root.ModTime = kMax;
  std::string out = Gen(root, {.SourceName = "res", .Level = 9, .Threads = 1}).Main;
  EXPECT_NE(out.find("{\"/res\"sv, \"res\"sv, 9223372036854775807, 0x800001ffu, "
                     "9223372036854775807, true, {}, {}},\n"),
            std::string::npos)
      << out;
}

// The number of threads compressing files never shows in the output, nor
// does it when files are compressed a block at a time.
// Neither the threads nor members set aside on disk (all of them, or
// those past a few held in memory) change a byte.
TEST(GenerateTest, SameOutputWhateverTheThreadsAndTheSpill) {
  Node tree = Tree();
  for (int parts : {0, 3}) {
    for (std::size_t block : {kDefaultMaxBlock, std::size_t{7000}}) {
      GenerateOptions o{.SourceName = "res", .Level = 6, .Threads = 1, .Parts = parts,
                        .MaxLiteral = 1000, .MaxBlock = block};
      Generated one = Gen(tree, o);
      for (auto [threads, spillAbove] :
           {std::pair<unsigned, std::size_t>{4, kDefaultSpillAbove}, {1, 0}, {4, 0}, {4, 3000}}) {
        o.Threads = threads;
        o.SpillAbove = spillAbove;
        Generated other = Gen(tree, o);
        const std::string what = std::to_string(parts) + " parts, blocks of " +
                                 std::to_string(block) + ", " + std::to_string(threads) +
                                 " threads, spill above " + std::to_string(spillAbove);
        EXPECT_EQ(other.Main, one.Main) << what;
        EXPECT_EQ(other.Parts, one.Parts) << what;
      }
    }
  }
}

std::size_t Count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// Literals never pass MaxLiteral characters; with parts, each file's
// chunks go whole into one part.
TEST(GenerateTest, CutsLiteralsAndSpreadsThemOverTheParts) {
  Node root = Dir("res", ".", 96, 0755);
  std::string noise;
  for (std::uint32_t x = 1; noise.size() < 20000;) {
    x = x * 1103515245 + 12345;
    noise.push_back(static_cast<char>(x >> 16));
  }
  root.Children.push_back(File("noise", "noise", noise, 0644));
  root.Children.push_back(File("small", "small", "hi", 0644));
  struct Case {
    int parts;
    std::size_t literal;
  } cases[] = {{0, 1000}, {1, 1000}, {2, 81}, {5, 500}, {7, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.parts) + " parts, literals of " +
                 std::to_string(c.literal));
    Generated g = Gen(root, {.SourceName = "res", .Level = 0, .Threads = 1,
                             .Parts = c.parts, .MaxLiteral = c.literal});
    ASSERT_EQ(g.Parts.size(), static_cast<std::size_t>(c.parts));
    std::vector<std::string> all = g.Parts;
    all.push_back(g.Main);
    std::size_t literals = 0;
    for (std::size_t k = 0; k < all.size(); ++k) {
      const std::string& text = all[k];
      for (std::size_t at = text.find("R\"kb("); at != std::string::npos;
           at = text.find("R\"kb(", at + 1)) {
        std::size_t end = text.find(")kb\"", at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - at - 5, c.literal);
        EXPECT_GE(end - at - 5, 1u);
        ++literals;
      }
    }
    const std::size_t encoded = 20000 * 4 / 3;
    EXPECT_GE(literals, encoded / c.literal);
    EXPECT_EQ(Count(g.Main, "R\"kb("), c.parts == 0 ? literals : 0);
    // A file's chunks lie in one array: the large file fills the first
    // part, the small one goes into the second; later parts hold none.
    if (c.parts > 0) {
      EXPECT_NE(g.Main.find("Chunks(part1 + 0, "), std::string::npos) << g.Main;
      if (c.parts == 1) {
        EXPECT_EQ(Count(g.Main, "Chunks(part1 + "), 2u);
      } else {
        EXPECT_NE(g.Main.find("Chunks(part2 + 0, "), std::string::npos) << g.Main;
        EXPECT_EQ(Count(g.Main, "Chunks(part1 + "), 1u);
      }
      EXPECT_EQ(g.Main.find("part3["), std::string::npos);
      if (c.parts > 2) {
        EXPECT_EQ(Count(g.Parts.back(), "R\"kb("), 0u);
      }
    }
  }
}

// What does not fit is refused with one line naming the limit.
TEST(GenerateTest, RefusesFilesLargerThanTheLimit) {
  Node tree = Tree();
  struct Case {
    int parts;
    std::size_t unit;
    std::string want;
  } cases[] = {
      {0, 100000, "the main source would take "},
      {0, 1000, "the main source would take "},
      {2, 1000, "the main source would take "},
      {1, 50000, "part 1 would take "},
      {2, 50000, "part 2 would take "},
      // A file is never split between parts, however many there are.
      {4, 200000, "part 2 would take "},
  };
  for (const Case& c : cases) {
    base::Result<Generated> g =
        Generate(tree, {.SourceName = "res", .Level = 0, .Threads = 1,
                        .Parts = c.parts, .MaxLiteral = 1000, .MaxUnit = c.unit});
    ASSERT_TRUE(g.err) << c.parts << " " << c.unit;
    EXPECT_EQ(g.err->Text().rfind(c.want, 0), 0u) << g.err->Text();
    EXPECT_NE(g.err->Text().find("more than --max-unit " + std::to_string(c.unit)),
              std::string::npos)
        << g.err->Text();
    EXPECT_EQ(g.err->Text().find('\n'), std::string::npos);
  }
  // The same with room enough for the largest file's 400,000 characters.
  EXPECT_FALSE(Generate(tree, {.SourceName = "res", .Level = 0, .Threads = 1, .Parts = 2,
                               .MaxLiteral = 1000, .MaxUnit = 450000})
                   .err);
}

// --parts auto counts the bytes of the files as they are read, not their
// text, as kestrelbox_embed() counts them when the build is configured: a
// tree of kAutoPartBytes and one byte more, almost all of it zeros that
// compress to a few hundred characters, is two parts; a byte less, none.
TEST(GenerateTest, AutoPartsCountTheFilesBytes) {
  for (std::uint64_t more : {0, 1}) {
    SCOPED_TRACE(more);
    Node tree = Tree();  // files of 300,005 bytes
    tree.Children.push_back(
        File("zeros", "zeros", std::string(kAutoPartBytes - 300005 + more, '\0'), 0644));
    Generated g = Gen(tree, {.SourceName = "res", .Level = 1, .Threads = 1, .Parts = kAutoParts});
    EXPECT_EQ(g.Parts.size(), more == 0 ? 0u : 2u);
    EXPECT_LT(g.Main.size() + (g.Parts.empty() ? 0 : g.Parts[0].size() + g.Parts[1].size()),
              std::size_t{1} << 20);
  }
}

// The chunks worked out from a member's size are those the text itself
// gives when cut at the last line break within reach of each limit: line
// breaks at chunk ends, limits shorter than, equal to and longer than a
// line, texts whose last line is short or full.
TEST(ChunkLengthsTest, CutTheTextAtItsLineBreaks) {
  for (std::size_t member : {18u, 59u, 60u, 61u, 119u, 120u, 121u, 1000u, 4099u}) {
    const std::string bytes(member, 'x');
    const std::string text = Base64Lines(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    for (std::size_t max : {1u, 2u, 30u, 80u, 81u, 82u, 100u, 162u, 163u, 500u, 100000u}) {
      std::vector<std::size_t> want;
      for (std::size_t pos = 0; pos < text.size();) {
        std::size_t len = std::min(max, text.size() - pos);
        if (pos + len < text.size()) {
          std::size_t nl = text.rfind('\n', pos + len - 1);
          if (nl != std::string::npos && nl >= pos) len = nl + 1 - pos;
        }
        want.push_back(len);
        pos += len;
      }
      EXPECT_EQ(ChunkLengths(member, max), want) << member << " bytes, max " << max;
    }
  }
}

// A walked tree's files are read when they are encoded, not when walked:
// what a file holds then is what is carried, its length the record's size,
// and a file gone by then fails the generation, naming it, before any part
// is handed out.
TEST(GenerateTest, ReadsWalkedFilesWhenEncodingThem) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> change;  // given the file's path
    std::string want;  // its content as carried, or the error ("%s": the path)
  } cases[] = {
      {"unchanged", [](const std::string&) {}, "first"},
      {"grown", [](const std::string& p) { writeFile(p, "second, longer"); },
       "second, longer"},
      {"removed", [](const std::string& p) { ::unlink(p.c_str()); },
       "open %s: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    writeFile(t / "src/a/f", "first");
    writeFile(t / "src/b", std::string(100000, 'b'));
    auto walked = Walk(t / "src", "res", 1);
    ASSERT_FALSE(walked.err) << walked.err->Text();
    c.change(t / "src/a/f");
    int opened = 0;
    std::string main;
    base::Status got = Generate(std::move(walked.value),
                                {.SourceName = "src", .Level = 9, .Threads = 2, .Parts = 1},
                                [&](int k) -> base::Result<std::unique_ptr<TextOut>> {
                                  ++opened;
                                  static std::string part;
                                  return {std::make_unique<StringOut>(k == 0 ? main : part),
                                          std::nullopt};
                                });
    if (c.want.starts_with("open ")) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Text(), "open " + (t / "src/a/f") + ": No such file or directory");
      EXPECT_EQ(opened, 0);
      continue;
    }
    ASSERT_FALSE(got) << got->Text();
    // The same as the tree made in memory with what the file held then.
    Node tree = Dir("res", ".", 128, 0755);
    Node a = Dir("a", "a", 96, 0755);
    a.Children.push_back(File("f", "a/f", c.want, 0644));
    tree.Children.push_back(std::move(a));
    tree.Children.push_back(File("b", "b", std::string(100000, 'b'), 0644));
    auto fix = [](Node& n, auto& self) -> void {
      n.ModTime = 1;
      for (Node& k : n.Children) self(k, self);
    };
    fix(tree, fix);
    Generated want = Gen(tree, {.SourceName = "src", .Level = 9, .Threads = 1, .Parts = 1});
    EXPECT_EQ(main, want.Main);
  }
}

// Writes the generated files of `tree` to `output` and its parts, as the
// generator's command does.
base::Status StreamTo(const Node& tree, const GenerateOptions& options,
                      const std::string& output) {
  return Generate(Node(tree), options, [&](int k) -> base::Result<std::unique_ptr<TextOut>> {
    base::Result<OutputFile> f = OutputFile::Create(k == 0 ? output : PartPath(output, k));
    if (!f.ok()) return {nullptr, std::move(f.err)};
    return {std::make_unique<OutputFile>(std::move(f.value)), std::nullopt};
  });
}

// The files written as they are made hold the texts made in memory, for
// files of several members, texts longer than a write at a time, members
// read back from disk, in the main file or in parts. Written again, every
// file is left alone; after a change in the tree, exactly the files whose
// text changed are replaced.
TEST(GenerateTest, StreamedFilesAreTheTextsAndEqualOnesAreLeftAlone) {
  std::string random(std::size_t{3} << 20, '\0');
  std::uint32_t x = 99;
  for (char& c : random) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  auto tree = [&](std::string_view small) {
    Node root = Dir("res", ".", 128, 0755);
    Node app = Dir("App.app", "App.app", 96, 0755);
    app.Children.push_back(File("big", "App.app/big", random, 0644));
    root.Children.push_back(std::move(app));
    root.Children.push_back(File("small", "small", std::string(small), 0644));
    return root;
  };
  struct Case {
    const char* name;
    int parts;
    std::size_t maxLiteral, maxBlock, spillAbove;
  } cases[] = {
      {"main file", 0, kDefaultMaxLiteral, kDefaultMaxBlock, kDefaultSpillAbove},
      {"parts, one member a block", 2, 100000, std::size_t{1} << 20, kDefaultSpillAbove},
      {"parts, every member read back", 3, 4096, std::size_t{1} << 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GenerateOptions options{.SourceName = "res", .Level = 0, .Threads = 2,
                                  .Parts = c.parts, .MaxLiteral = c.maxLiteral,
                                  .MaxBlock = c.maxBlock, .SpillAbove = c.spillAbove};
    TempDir t;
    const std::string out = t / "gen.cc";
    std::vector<std::string> paths = {out};
    for (int k = 1; k <= c.parts; ++k) paths.push_back(PartPath(out, k));
    auto texts = [&](const Generated& g) {
      std::vector<std::string> all = {g.Main};
      all.insert(all.end(), g.Parts.begin(), g.Parts.end());
      return all;
    };
    const std::vector<std::string> before = texts(Gen(tree("one"), options));
    const std::vector<std::string> after = texts(Gen(tree("two"), options));
    ASSERT_EQ(before.size(), paths.size());

    base::Status err = StreamTo(tree("one"), options, out);
    ASSERT_FALSE(err) << err->Text();
    for (std::size_t i = 0; i < paths.size(); ++i) {
      auto got = base::ReadWholeFile(paths[i]);
      ASSERT_FALSE(got.err) << got.err->Text();
      EXPECT_TRUE(got.value == before[i]) << paths[i];
    }

    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    for (const std::string& p : paths) ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), old, 0), 0);
    for (const auto& [small, want] : {std::pair{"one", &before}, std::pair{"two", &after}}) {
      err = StreamTo(tree(small), options, out);
      ASSERT_FALSE(err) << err->Text();
      for (std::size_t i = 0; i < paths.size(); ++i) {
        auto got = base::ReadWholeFile(paths[i]);
        ASSERT_FALSE(got.err) << got.err->Text();
        EXPECT_TRUE(got.value == (*want)[i]) << small << ": " << paths[i];
        struct stat st;
        ASSERT_EQ(stat(paths[i].c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime == 1000, (*want)[i] == before[i]) << small << ": " << paths[i];
      }
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.path()),
                            std::filesystem::directory_iterator()),
              static_cast<std::ptrdiff_t>(paths.size()))
        << "a temporary file was left behind";
  }
}

// The texts of every content literal of `source`, one after the other.
std::string Literals(std::string_view source) {
  std::string out;
  for (std::size_t at = source.find("R\"kb("); at != std::string_view::npos;
       at = source.find("R\"kb(", at)) {
    at += 5;
    const std::size_t end = source.find(")kb\"", at);
    out += source.substr(at, end - at);
  }
  return out;
}

// A file longer than MaxBlock is carried as one gzip member per block, in
// order, and decodes to its bytes; one of at most a block is one member,
// as it always was. Files made in memory and read from disk alike, at
// every length about the block's.
TEST(GenerateTest, FilesLongerThanABlockAreOneMemberPerBlock) {
  constexpr std::size_t kBlock = 1000;
  std::string random(3 * kBlock + 7, '\0');
  std::uint32_t x = 12345;
  for (char& c : random) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  std::string text;
  for (std::size_t i = 0; text.size() < random.size(); ++i) {
    text += "line " + std::to_string(i % 97) + " of the text\n";
  }
  struct Case {
    std::size_t size;
    std::vector<std::size_t> blocks;  // the lengths of the members' blocks
  } cases[] = {
      {0, {0}},
      {1, {1}},
      {kBlock - 1, {kBlock - 1}},
      {kBlock, {kBlock}},
      {kBlock + 1, {kBlock, 1}},
      {3 * kBlock + 7, {kBlock, kBlock, kBlock, 7}},
  };
  for (const Case& c : cases) {
    for (const std::string* kind : {&text, &random}) {
      for (bool onDisk : {false, true}) {
        const std::string bytes = kind->substr(0, c.size);
        SCOPED_TRACE(std::to_string(c.size) + (kind == &text ? " text" : " random") +
                     (onDisk ? " on disk" : " in memory"));
        TempDir t;
        Node tree = Dir("res", ".", 96, 0755);
        if (onDisk) {
          writeFile(t / "src/f", bytes);
          auto walked = Walk(t / "src", "res", 1);
          ASSERT_FALSE(walked.err) << walked.err->Text();
          tree = std::move(walked.value);
        } else {
          tree.Children.push_back(File("f", "f", bytes, 0644));
        }
        Generated g = Gen(tree, {.SourceName = "res", .Level = 9, .Threads = 2,
                                 .MaxLiteral = 100, .MaxBlock = kBlock});
        const std::string got = Literals(g.Main);
        std::string members;
        std::size_t pos = 0;
        for (std::size_t len : c.blocks) {
          members += GzipMember(
              {reinterpret_cast<const std::uint8_t*>(bytes.data()) + pos, len}, 9);
          pos += len;
        }
        EXPECT_EQ(got, Base64Lines({reinterpret_cast<const std::uint8_t*>(members.data()),
                                    members.size()}));
        base::Result<filestore::Buffer> decoded = filestore::DecodeContent(got);
        ASSERT_FALSE(decoded.err) << decoded.err->Text();
        EXPECT_EQ(decoded.value.view(), bytes);
        EXPECT_NE(g.Main.find("\"f\"sv, " + std::to_string(c.size) + ", "),
                  std::string::npos);
      }
    }
  }
}

// Base64Lines of the gzip members of `bytes` cut into blocks of `block`
// bytes, one after the other: a file's text made without the generator.
std::string MemberText(std::string_view bytes, std::size_t block, int level) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::string members;
  std::size_t pos = 0;
  do {
    const std::size_t n = std::min(block, bytes.size() - pos);
    members += GzipMember({data + pos, n}, level);
    pos += n;
  } while (pos < bytes.size());
  return Base64Lines({reinterpret_cast<const std::uint8_t*>(members.data()), members.size()});
}

// The blocks of one file are compressed on every thread there is, but its
// members stay in block order: a tree that is mostly one file of many
// blocks gives the same texts on any number of threads, its text that of
// the members made one by one, wherever its bytes come from, and whether
// the members wait in memory or on disk.
TEST(GenerateTest, FileOfManyBlocksIsTheSameOnEveryThread) {
  constexpr std::size_t kBlock = 1000;
  // Blocks that compress to members of different lengths, so that members
  // in the wrong places change the text.
  std::string big;
  std::uint32_t x = 99;
  for (std::size_t i = 0; big.size() < 37 * kBlock + 123; ++i) {
    x = x * 1103515245u + 12345u;
    big += i % 3 == 0 ? std::string(1 + (x >> 24) % 200, static_cast<char>('a' + i % 26))
                      : "word " + std::to_string(x >> 20) + "\n";
  }
  const std::string mid = big.substr(5000, 5 * kBlock + 1);
  struct Case {
    unsigned threads;
    bool onDisk;
    int parts;
    std::size_t spillAbove;
  } cases[] = {
      {1, false, 0, kDefaultSpillAbove}, {2, false, 0, kDefaultSpillAbove},
      {4, false, 3, kDefaultSpillAbove}, {8, false, 0, 0},
      {1, true, 0, kDefaultSpillAbove},  {2, true, 3, kDefaultSpillAbove},
      {4, true, 0, 0},                   {8, true, 3, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads" + (c.onDisk ? ", on disk" : "") +
                 ", " + std::to_string(c.parts) + " parts, spill above " +
                 std::to_string(c.spillAbove));
    TempDir t;
    Node tree = Dir("res", ".", 160, 0755);
    tree.Children.push_back(File("a", "a", "small", 0644));
    tree.Children.push_back(File("big", "big", big, 0644));
    tree.Children.push_back(File("mid", "mid", mid, 0644));
    tree.ModTime = 1;
    for (Node& f : tree.Children) f.ModTime = 1;
    Node memory = tree;
    if (c.onDisk) {
      for (const Node& f : tree.Children) writeFile(t / ("src/" + f.Name), f.Content);
      auto walked = Walk(t / "src", "res", 1);
      ASSERT_FALSE(walked.err) << walked.err->Text();
      tree = std::move(walked.value);
    }
    GenerateOptions o{.SourceName = "res", .Level = 6, .Threads = c.threads, .Parts = c.parts,
                      .MaxLiteral = 700, .MaxBlock = kBlock, .SpillAbove = c.spillAbove};
    const Generated g = Gen(tree, o);
    std::string all;
    for (const std::string& part : g.Parts) all += part;
    all += g.Main;
    EXPECT_EQ(Literals(all),
              MemberText("small", kBlock, 6) + MemberText(big, kBlock, 6) +
                  MemberText(mid, kBlock, 6));
    o.Threads = 1;
    o.SpillAbove = kDefaultSpillAbove;
    const Generated one = Gen(memory, o);
    EXPECT_EQ(g.Main, one.Main);
    EXPECT_EQ(g.Parts, one.Parts);
  }
}

// A file that cannot be read, or that grows or shrinks while it is read,
// fails the generation with the error reading it alone gives, and it is
// that of the first such file in record order, however many threads
// there are: here the first record is the smallest file, taken up last,
// and a larger one after it cannot be opened. Files the kernel makes up
// stand for those that change, as they are no longer (or shorter) than
// fstat says when read.
TEST(GenerateTest, RefusesTheFirstFileInRecordOrderThatCannotBeRead) {
  TempDir t;
  makeDir(t / "src");
  const std::string fifo = t / "src/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string changed = ": the file changed size while it was read (";
  struct Case {
    std::string source;  // where the first file's bytes are read from
    std::string want;
  } cases[] = {
      {"/proc/self/status", "read /proc/self/status" + changed + "0 bytes when opened)"},
      {"/sys/devices/system/cpu/online",
       "read /sys/devices/system/cpu/online" + changed + "4096 bytes when opened)"},
      {"/proc/self/mem", "read /proc/self/mem: Input/output error"},
      {t / "src/gone", "open " + (t / "src/gone") + ": No such file or directory"},
      {fifo, "unsupported file type: " + fifo +
                 ": FIFO (only directories, regular files and symbolic links can be embedded)"},
  };
  for (const Case& c : cases) {
    if (c.source.starts_with("/") && !c.source.starts_with(t.path()) &&
        access(c.source.c_str(), R_OK) != 0) {
      ADD_FAILURE() << c.source << " cannot be read on this machine";
      continue;
    }
    for (unsigned threads : {1u, 2u, 4u}) {
      SCOPED_TRACE(c.source + ", " + std::to_string(threads) + " threads");
      Node tree = Dir("res", ".", 160, 0755);
      Node first = File("a", "a", "", 0644);
      first.Source = c.source;
      tree.Children.push_back(std::move(first));
      tree.Children.push_back(File("b", "b", std::string(20000, 'b'), 0644));
      Node later = File("c", "c", "", 0644);
      later.Size = 50000;
      later.Source = t / "src/also-gone";
      tree.Children.push_back(std::move(later));
      base::Result<Generated> g =
          Generate(tree, {.SourceName = "res", .Level = 1, .Threads = threads,
                          .MaxBlock = 1000});
      ASSERT_TRUE(g.err);
      EXPECT_EQ(g.err->Text(), c.want);
    }
  }
}

// The index worked out from the members' lengths: one entry per member of a
// file of several, none for one. Members that end on each offset modulo 3,
// and one that reaches into the second line.
TEST(MemberIndexTest, FromTheMembersLengths) {
  using M = filestore::Member;
  struct Case {
    std::vector<std::size_t> sizes;
    std::size_t block;
    std::vector<M> want;
  } cases[] = {
      {{}, 7, {}},
      {{20}, 7, {}},
      // Members at bytes 0, 10 (quantum 3, characters 12..15, one byte
      // of it the first member's), 21 (quantum 7) and 33 (quantum 11).
      {{10, 11, 12, 5}, 7, {{1, 0, 0}, {13, 1, 7}, {29, 0, 14}, {45, 0, 21}}},
      {{11, 10}, 1000, {{1, 0, 0}, {13, 2, 1000}}},
      // Byte 100: quantum 33, character 132, the 53rd of the second line.
      {{100, 50}, 4, {{1, 0, 0}, {1 + 132 + 1, 1, 4}}},
      // Byte 60: the first character of the second line.
      {{60, 1}, 3, {{1, 0, 0}, {82, 0, 3}}},
  };
  for (const Case& c : cases) {
    const std::vector<M> got = MemberIndex(c.sizes, c.block);
    ASSERT_EQ(got.size(), c.want.size()) << c.sizes.size() << " members";
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ((std::tuple{got[k].TextAt, got[k].Drop, got[k].FileAt}),
                (std::tuple{c.want[k].TextAt, c.want[k].Drop, c.want[k].FileAt}))
          << "member " << k << " of " << c.sizes.size();
    }
  }
}

// A main file without parts read back: its chunk literals, its member
// index and, by name, each file's runs of both.
struct ReadBack {
  struct File {
    std::size_t chunk = 0, chunks = 0, member = 0, members = 0;
  };
  std::vector<std::string> chunks;
  std::vector<filestore::Member> members;
  std::map<std::string, File> files;
};

ReadBack ReadMain(const std::string& main) {
  ReadBack out;
  for (std::size_t at = main.find("R\"kb("); at != std::string::npos;
       at = main.find("R\"kb(", at)) {
    at += 5;
    const std::size_t end = main.find(")kb\"", at);
    out.chunks.push_back(main.substr(at, end - at));
  }
  static const std::regex entry(R"(    \{(\d+), (\d+), (\d+)\},\n)");
  if (std::size_t at = main.find("constexpr Member members["); at != std::string::npos) {
    const std::size_t end = main.find("};\n", at);
    const std::string body = main.substr(at, end - at);
    for (std::sregex_iterator it(body.begin(), body.end(), entry), e; it != e; ++it) {
      out.members.push_back({std::stoull((*it)[1]), static_cast<std::uint32_t>(std::stoul((*it)[2])),
                             std::stoull((*it)[3])});
    }
  }
  static const std::regex record(
      R"rx(\{"/res/([^"]*)"sv, [^\n]*Chunks\(chunks \+ (\d+), (\d+)\), \{\}(, \{\}, Members\(members \+ (\d+), (\d+)\))?\},\n)rx");
  for (std::sregex_iterator it(main.begin(), main.end(), record), e; it != e; ++it) {
    const std::smatch& m = *it;
    ReadBack::File f{std::stoul(m[2]), std::stoul(m[3]), 0, 0};
    if (m[4].matched) f = {f.chunk, f.chunks, std::stoul(m[5]), std::stoul(m[6])};
    out.files[m[1]] = f;
  }
  return out;
}

// The bytes of the text made of `chunks`, decoded from its character `at`
// on, as a reader that starts there sees them.
std::vector<std::uint8_t> DecodeFrom(std::span<const std::string> chunks, std::size_t at) {
  std::vector<std::string_view> rest;
  std::size_t pos = 0;
  for (const std::string& c : chunks) {
    if (pos + c.size() > at) rest.push_back(std::string_view(c).substr(at > pos ? at - pos : 0));
    pos += c.size();
  }
  filestore::Base64Decoder d(rest);
  std::vector<std::uint8_t> out;
  std::uint8_t buf[4096];
  while (std::size_t n = d.Read(buf)) out.insert(out.end(), buf, buf + n);
  EXPECT_FALSE(d.err()) << "from character " << at << ": " << d.err()->Text();
  return out;
}

// Every entry of a file's member index read on its own, as a reader that
// begins at that member does: from TextAt, its Drop bytes dropped, one
// gzip member whose bytes are the file's at FileAt and which ends exactly
// where the next entry says the next member begins (the last at the end
// of the text). Files of 0, 1, a block's, a block and one and many blocks'
// bytes, for blocks of several sizes, literals cut anywhere (inside quanta
// for the smallest), on one thread and several, which give the same files.
TEST(GenerateTest, EveryMemberDecodesFromItsIndexEntry) {
  std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)> inflater(
      libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
  // Runs of words and of noise, so that members differ in length and end
  // at every offset modulo 3.
  auto bytes = [](std::size_t n, std::uint32_t x) {
    std::string out;
    while (out.size() < n) {
      x = x * 1103515245u + 12345u;
      if (x >> 31) {
        out += "word " + std::to_string((x >> 16) % 977) + (x & 8 ? "\n" : " ");
      } else {
        for (int i = 0; i < 40; ++i, x = x * 1103515245u + 12345u) out.push_back(static_cast<char>(x >> 24));
      }
    }
    out.resize(n);
    return out;
  };
  for (std::size_t block : {std::size_t{1000}, std::size_t{3001}}) {
    struct Sized {
      std::string name;
      std::size_t size;
    };
    const Sized files[] = {{"a-empty", 0},           {"b-one", 1},
                          {"c-block", block},       {"d-block+1", block + 1},
                          {"e-many", 7 * block + 5}, {"f-many", 3 * block - 1}};
    Node tree = Dir("res", ".", 256, 0755);
    std::map<std::string, std::string> content;
    for (std::uint32_t i = 0; const Sized& f : files) {
      content[f.name] = bytes(f.size, ++i);
      tree.Children.push_back(File(f.name, f.name, content[f.name], 0644));
    }
    for (std::size_t literal : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{100},
                                kDefaultMaxLiteral}) {
      GenerateOptions o{.SourceName = "res", .Level = 9, .Threads = 1, .MaxLiteral = literal,
                        .MaxBlock = block};
      const std::string one = Gen(tree, o).Main;
      for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE("blocks of " + std::to_string(block) + ", literals of " +
                     std::to_string(literal) + ", " + std::to_string(threads) + " threads");
        o.Threads = threads;
        const std::string main = threads == 1 ? one : Gen(tree, o).Main;
        EXPECT_EQ(main, one);
        const ReadBack r = ReadMain(main);
        ASSERT_EQ(r.files.size(), std::size(files));
        std::size_t nextRun = 0;
        for (const Sized& f : files) {
          SCOPED_TRACE(f.name);
          const ReadBack::File& rf = r.files.at(f.name);
          const std::size_t blocks = f.size == 0 ? 1 : (f.size + block - 1) / block;
          EXPECT_EQ(rf.members, blocks > 1 ? blocks : 0u);
          if (rf.members == 0) continue;
          // Each file's run follows the one before, in record order.
          EXPECT_EQ(rf.member, nextRun);
          nextRun = rf.member + rf.members;
          ASSERT_LE(rf.member + rf.members, r.members.size());
          ASSERT_LE(rf.chunk + rf.chunks, r.chunks.size());
          const std::span<const std::string> text(r.chunks.data() + rf.chunk, rf.chunks);
          const std::string& want = content.at(f.name);
          for (std::size_t k = 0; k < rf.members; ++k) {
            SCOPED_TRACE("member " + std::to_string(k));
            const filestore::Member& m = r.members[rf.member + k];
            EXPECT_EQ(m.FileAt, k * block);
            ASSERT_LE(m.Drop, 2u);
            const std::vector<std::uint8_t> from = DecodeFrom(text, m.TextAt);
            ASSERT_GE(from.size(), m.Drop);
            // Where the member must end: where the next begins, or at the
            // end of the text.
            std::size_t length = from.size() - m.Drop;
            if (k + 1 < rf.members) {
              const filestore::Member& next = r.members[rf.member + k + 1];
              length -= DecodeFrom(text, next.TextAt).size() - next.Drop;
            }
            std::string got(block + 1, '\0');
            std::size_t in = 0, out = 0;
            ASSERT_EQ(libdeflate_gzip_decompress_ex(inflater.get(), from.data() + m.Drop,
                                                    from.size() - m.Drop, got.data(), got.size(),
                                                    &in, &out),
                      LIBDEFLATE_SUCCESS);
            EXPECT_EQ(in, length);
            got.resize(out);
            EXPECT_TRUE(got == want.substr(m.FileAt, block)) << out << " bytes";
          }
        }
        EXPECT_EQ(nextRun, r.members.size());
      }
    }
  }
}

}  // namespace
}  // namespace embed
