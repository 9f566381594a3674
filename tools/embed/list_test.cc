#include "tools/embed/list.h"

#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "records/records.h"
#include "tools/embed/encode.h"

namespace embed {
namespace {

Node Entry(std::string name, std::string rel, std::uint32_t mode) {
  Node n;
  n.Name = std::move(name);
  n.Rel = std::move(rel);
  n.Mode = mode;
  n.ModTime = 1000;
  return n;
}

Node File(std::string name, std::string rel, std::string content) {
  Node n = Entry(std::move(name), std::move(rel), 0644);
  n.Size = static_cast<std::int64_t>(content.size());
  n.Content = std::move(content);
  return n;
}

// A directory, a file, a link and a name that JSON must escape.
Node Tree(std::string rootName = "tree") {
  Node root = Entry(std::move(rootName), ".", ModeDir | 0755);
  root.IsDir = true;
  root.Size = 128;
  Node dir = Entry("d", "d", ModeDir | 0700);
  dir.IsDir = true;
  dir.Size = 96;
  dir.Children.push_back(File("a \"q\"\t", "d/a \"q\"\t", "hello"));
  root.Children.push_back(std::move(dir));
  Node link = Entry("l", "l", ModeSymlink | 0777);
  link.Target = "d/a \"q\"\t";
  link.Size = static_cast<std::int64_t>(link.Target.size());
  root.Children.push_back(std::move(link));
  return root;
}

std::string Json(const Node& tree, const ListOptions& options) {
  base::Result<std::string> j = ListJson(tree, options);
  EXPECT_FALSE(j.err) << j.err->Text();
  return j.value;
}

std::size_t Encoded(const std::string& content, int level) {
  return Base64LinesSize(
      GzipMember({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()}, level)
          .size());
}

// The whole text, once: every field of every kind of record, the settings
// and the totals, in the order List lists them.
TEST(ListJsonTest, DescribesEveryRecordAndTheSettings) {
  const std::string piece = std::to_string(records::kPieceBytes);
  const std::string hello = std::to_string(Encoded("hello", 9));
  EXPECT_EQ(Json(Tree(), {.Level = 9, .Threads = 1}),
            "{\"format\": 1, \"generator\": \"kestrelbox-embed\",\n"
            " \"root\": \"tree\", \"piece_bytes\": " + piece + ", \"max_block\": " + piece +
                ", \"level\": 9, \"parts\": 0, \"max_literal\": 1048576,\n"
                " \"records\": [\n"
                "  {\"path\": \"/tree\", \"name\": \"tree\", \"kind\": \"dir\", \"mode\": 493, "
                "\"time\": 1000, \"size\": 128},\n"
                "  {\"path\": \"/tree/d\", \"name\": \"d\", \"kind\": \"dir\", \"mode\": 448, "
                "\"time\": 1000, \"size\": 96},\n"
                "  {\"path\": \"/tree/d/a \\\"q\\\"\\u0009\", \"name\": \"a \\\"q\\\"\\u0009\", "
                "\"kind\": \"file\", \"mode\": 420, \"time\": 1000, \"size\": 5, \"encoded\": " +
                hello + ", \"members\": []},\n"
                "  {\"path\": \"/tree/l\", \"name\": \"l\", \"kind\": \"link\", \"mode\": 511, "
                "\"time\": 1000, \"size\": 8, \"target\": \"d/a \\\"q\\\"\\u0009\"}],\n"
                " \"totals\": {\"entries\": 4, \"directories\": 2, \"files\": 1, \"links\": 1, "
                "\"bytes\": 5, \"encoded\": " + hello + "}}\n");
}

// A later name of a file (a hard link) carries no text, has the size its
// first name was read with, and names it; the totals count it apart.
TEST(ListTest, HardLinksNameTheirFirstName) {
  Node root = Tree();
  for (const char* name : {"h", "i"}) {
    Node later = File(name, name, "");
    later.HardLink = "d/a \"q\"\t";
    root.Children.push_back(std::move(later));
  }
  const std::string hello = std::to_string(Encoded("hello", 9));
  base::Result<std::string> text = List(root, 9, 1);
  ASSERT_FALSE(text.err) << text.err->Text();
  const std::string lines = "hrw-r--r--   5  - h link to d/a \"q\"\\011\n"
                            "hrw-r--r--   5  - i link to d/a \"q\"\\011\n"
                            "6 entries (2 directories, 1 files, 2 hard links, 1 links), 5 bytes, " +
                            hello + " encoded characters\n";
  EXPECT_TRUE(text.value.ends_with(lines)) << text.value;
  const std::string json = Json(root, {.Level = 9, .Threads = 1});
  for (const std::string& want :
       {std::string("{\"path\": \"/tree/h\", \"name\": \"h\", \"kind\": \"file\", \"mode\": 420, "
                    "\"time\": 1000, \"size\": 5, \"hard_link\": \"/tree/d/a \\\"q\\\"\\u0009\", "
                    "\"encoded\": 0, \"members\": []}"),
        std::string("\"files\": 1, \"links\": 1, \"hard_links\": 2, \"bytes\": 5, \"encoded\": " +
                    hello + "}")}) {
    EXPECT_NE(json.find(want), std::string::npos) << want << "\n" << json;
  }
}

// Extended attributes: a column of their numbers only in a tree where
// some entry has any, and their names and value sizes in JSON.
TEST(ListTest, AttributesAreCountedAndNamed) {
  Node root = Tree();
  root.Children[0].Xattrs = {{"user.a", "123"}, {"user.\xff", ""}};
  base::Result<std::string> text = List(root, 9, 1);
  ASSERT_FALSE(text.err) << text.err->Text();
  const std::string hello = std::to_string(Encoded("hello", 9));
  EXPECT_TRUE(text.value.starts_with("drwxr-xr-x 128  - 0 .\n"
                                     "drwx------  96  - 2 d\n"
                                     "-rw-r--r--   5 " + hello + " 0 d/a \"q\"\\011\n"))
      << text.value;
  const std::string json = Json(root, {.Level = 9, .Threads = 1});
  const std::string want = "\"size\": 96, \"xattrs\": [{\"name\": \"user.a\", \"size\": 3}, "
                           "{\"name\": {\"hex\": \"757365722eff\"}, \"size\": 0}]}";
  EXPECT_NE(json.find(want), std::string::npos) << json;
  EXPECT_EQ(json.find("xattrs"), json.rfind("xattrs")) << "on one record only";
  base::Result<std::string> none = List(Tree(), 9, 1);
  EXPECT_TRUE(none.value.starts_with("drwxr-xr-x 128  - .\n")) << none.value;
}

// Each case: the root's name, options (and the launcher's name, "" for
// none), and a piece of the text they give.
TEST(ListJsonTest, SettingsAndNamesThatAreNotUtf8) {
  const struct {
    std::string root;
    std::size_t maxBlock = kDefaultMaxBlock;
    int parts = kAutoParts;
    std::size_t maxLiteral = kDefaultMaxLiteral;
    bool cache = false;
    std::string cacheName = "";
    std::string want = "";
  } cases[] = {
      {.root = "tree \xff", .want = " \"root\": {\"hex\": \"7472656520ff\"}, "},
      {.root = "tree \xff", .want = "{\"path\": {\"hex\": \"2f7472656520ff2f64\"}, \"name\": \"d\", "},
      {.root = "tree", .maxBlock = 1000, .parts = 3, .maxLiteral = 7,
       .want = "\"max_block\": 1000, \"level\": 9, \"parts\": 3, \"max_literal\": 7,\n"},
      {.root = "tree", .cache = true, .want = ",\n \"cache\": {\"key\": \""},
      {.root = "tree", .cache = true, .cacheName = "My App",
       .want = ",\n \"cache\": {\"name\": \"My App\", \"key\": \""},
  };
  for (const auto& c : cases) {
    ListOptions options{.MaxBlock = c.maxBlock, .Parts = c.parts, .MaxLiteral = c.maxLiteral,
                        .Cache = c.cache};
    if (!c.cacheName.empty()) options.CacheName = c.cacheName;
    const std::string json = Json(Tree(c.root), options);
    EXPECT_NE(json.find(c.want), std::string::npos) << c.want << "\n" << json;
  }
  EXPECT_EQ(Json(Tree(), {}).find("\"cache\""), std::string::npos);
}

// The listing's launch line: after the totals, before the cache key, and
// none for the default.
TEST(ListTest, LaunchLineButForTheDefault) {
  using records::LaunchMode;
  const struct {
    Launch launch;
    bool key;
    std::string tail;
  } cases[] = {
      {{}, false, " encoded characters\n"},
      {{LaunchMode::kExec, false, "run"}, false, " encoded characters\nlaunch exec, executable run\n"},
      {{LaunchMode::kWait, true, ""}, false, " encoded characters\nlaunch wait, clean\n"},
      {{LaunchMode::kWait, false, ""}, true, " encoded characters\nlaunch wait\ncache key "},
      {{LaunchMode::kOpen, false, "", true}, false, " encoded characters\nlaunch open, keep times\n"},
      {{LaunchMode::kExec, true, "run", true}, false,
       " encoded characters\nlaunch exec, executable run, clean, keep times\n"},
  };
  for (const auto& c : cases) {
    base::Result<std::string> listed = List(Tree(), 9, 1, kDefaultMaxBlock, c.key, c.launch);
    ASSERT_FALSE(listed.err) << listed.err->Text();
    const std::string& text = listed.value;
    const std::size_t at = text.rfind(" encoded characters\n");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(at, c.tail.size()), c.tail) << text;
    if (!c.key) {
      EXPECT_EQ(text.size(), at + c.tail.size()) << text;
    }
  }
}

// Launch settings but the default are described after the settings, before
// the cache; the default is left out, and the listing reads as before.
TEST(ListJsonTest, LaunchSettingsButTheDefault) {
  using records::LaunchMode;
  const struct {
    Launch launch;
    bool cache;
    std::string want;  // "" for none
  } cases[] = {
      {{}, false, ""},
      {{LaunchMode::kWait, false, ""}, false,
       "\"max_literal\": 1048576,\n \"launch\": {\"mode\": \"wait\", \"clean\": false, "
       "\"keep_times\": false},\n \"records\""},
      {{LaunchMode::kWait, false, ""}, true,
       ",\n \"launch\": {\"mode\": \"wait\", \"clean\": false, \"keep_times\": false},\n \"cache\": {"},
      {{LaunchMode::kExec, true, "run \"me\""}, false,
       ",\n \"launch\": {\"mode\": \"exec\", \"clean\": true, \"keep_times\": false, "
       "\"executable\": \"run \\\"me\\\"\"},\n"},
      {{LaunchMode::kOpen, false, "", true}, false,
       ",\n \"launch\": {\"mode\": \"open\", \"clean\": false, \"keep_times\": true},\n"},
  };
  for (const auto& c : cases) {
    const std::string json = Json(Tree(), {.Cache = c.cache, .Launch = c.launch});
    if (c.want.empty()) {
      EXPECT_EQ(json.find("\"launch\""), std::string::npos) << json;
    } else {
      EXPECT_NE(json.find(c.want), std::string::npos) << c.want << "\n" << json;
    }
  }
}

// A file longer than the block: one member per block, the index Generate
// writes for it (MemberIndex of the members' lengths), and the encoded
// length that of the members' text.
TEST(ListJsonTest, FilesOfSeveralMembersCarryTheirIndex) {
  Node root = Tree();
  std::string big;
  for (int i = 0; i < 2500; ++i) big += static_cast<char>('a' + (i * 7919) % 26);
  root.Children.push_back(File("big", "big", big));
  std::vector<std::size_t> sizes;
  for (std::size_t at = 0; at < big.size(); at += 1000) {
    const std::string block = big.substr(at, 1000);
    sizes.push_back(
        GzipMember({reinterpret_cast<const std::uint8_t*>(block.data()), block.size()}, 9).size());
  }
  std::string members;
  std::size_t total = 0;
  for (const records::Member& m : MemberIndex(sizes, 1000)) {
    members += std::string(members.empty() ? "" : ", ") + "{\"text_at\": " +
               std::to_string(m.TextAt) + ", \"drop\": " + std::to_string(m.Drop) +
               ", \"file_at\": " + std::to_string(m.FileAt) + "}";
  }
  for (std::size_t n : sizes) total += n;
  const std::string want = "\"size\": 2500, \"encoded\": " + std::to_string(Base64LinesSize(total)) +
                           ", \"members\": [" + members + "]}";
  for (unsigned threads : {1u, 3u}) {
    const std::string json = Json(root, {.Threads = threads, .MaxBlock = 1000});
    EXPECT_NE(json.find(want), std::string::npos) << want << "\n" << json;
    EXPECT_NE(json.find("{\"text_at\": 1, \"drop\": 0, \"file_at\": 0}, {"), std::string::npos);
  }
}

// Blocks of nothing but zeros, the last one partial, carry "zeros": true,
// and only they: a block of zeros but one byte does not, nor a file of one
// member of zeros, which has no index.
TEST(ListJsonTest, BlocksOfZerosAreMarked) {
  Node root = Tree();
  std::string sparse(2500, '\0');
  sparse[1999] = 'x';
  root.Children.push_back(File("sparse", "sparse", sparse));
  root.Children.push_back(File("small", "small", std::string(999, '\0')));
  const std::string json = Json(root, {.MaxBlock = 1000});
  EXPECT_NE(json.find("\"file_at\": 0, \"zeros\": true}, {"), std::string::npos) << json;
  EXPECT_NE(json.find("\"file_at\": 1000}, {"), std::string::npos) << json;
  EXPECT_NE(json.find("\"file_at\": 2000, \"zeros\": true}]"), std::string::npos) << json;
  const std::size_t small = json.find("\"name\": \"small\"");
  ASSERT_NE(small, std::string::npos) << json;
  const std::string line = json.substr(small, json.find('\n', small) - small);
  EXPECT_NE(line.find("\"size\": 999, \"encoded\": "), std::string::npos) << line;
  EXPECT_NE(line.find("\"members\": []"), std::string::npos) << line;
}

}  // namespace
}  // namespace embed
