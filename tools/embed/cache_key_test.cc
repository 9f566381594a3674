#include "tools/embed/cache_key.h"

#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/embed/generate.h"
#include "tools/embed/list.h"
#include "tools/embed/sha256.h"

namespace embed {
namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and so work only in void
// functions.
std::string HexOf(std::string_view bytes) {
  Sha256 h;
  h.Update(bytes);
  base::Result<Digest> d = h.Finish();
  EXPECT_TRUE(d.ok());
  return Hex(d.value);
}

TEST(Sha256Test, KnownDigestsWholeOrInPieces) {
  EXPECT_EQ(HexOf(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A million "a"s (FIPS 180-2's third example), fed in uneven pieces.
  const std::string a(1000000, 'a');
  Sha256 h;
  // The steps run 1, 4, 13, 40 and so on, so the pieces start at 0, 1, 5, 18 and fall at changing
  // positions within SHA-256's 64-byte blocks. The last piece may ask for more than is left, and
  // substr shortens it.
  for (std::size_t at = 0, step = 1; at < a.size(); at += step, step = step * 3 % 65521 + 1) {
    h.Update(std::string_view(a).substr(at, step));
  }
  base::Result<Digest> d = h.Finish();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(Hex(d.value), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Finished once only.
  EXPECT_FALSE(h.Finish().ok());
}

Node File(std::string name, std::string content, std::uint32_t perm = 0644) {
  Node n;
  n.Name = std::move(name);
  // The size has to be read before the content is moved out below.
  n.Size = static_cast<std::int64_t>(content.size());
  n.Mode = perm;
  n.ModTime = 1000;
  n.Content = std::move(content);
  return n;
}

Node Link(std::string name, std::string target) {
  Node n;
  n.Name = std::move(name);
  n.Size = static_cast<std::int64_t>(target.size());
  n.Mode = ModeSymlink | 0777;
  n.Target = std::move(target);
  return n;
}

// Size is made up from the number of children, 128 for two of them, so that directories carry a
// nonzero size which the key must ignore. It is computed before the vector is moved.
Node Dir(std::string name, std::uint32_t perm, std::vector<Node> children) {
  Node n;
  n.Name = std::move(name);
  n.Mode = ModeDir | perm;
  n.IsDir = true;
  n.Size = 64 + 32 * static_cast<std::int64_t>(children.size());
  n.Children = std::move(children);
  return n;
}

// The tests below reach into this tree by index: Children[0] is App.app, holding run and then
// Current, Children[1] is the 5000-byte data and Children[2] is empty. Reordering the entries
// would make those edits hit other nodes.
Node Tree() {
  return Dir("res", 0777,
             {Dir("App.app", 0755, {File("run", "#!/bin/sh\n", 0755), Link("Current", "run")}),
              File("data", std::string(5000, 'd')), File("empty", "")});
}

// The key, the content digests taken of each file's Content; the times
// counted with `keepTimes`.
std::string KeyOf(const Node& root, bool keepTimes = false) {
  base::Result<std::string> k = CacheKey(
      root,
      [](const Node& f) {
        Sha256 h;
        h.Update(f.Content);
        return h.Finish().value;
      },
      keepTimes);
  EXPECT_TRUE(k.ok());
  return k.value;
}

// Every change to what the launcher writes gives another key; nothing else
// changes it. With the times kept they are written too: each entry's
// changes the key (the root's, never written, does not), and no key is the
// same tree's without them.
TEST(CacheKeyTest, ChangesWithWhatIsWrittenOnly) {
  const std::string key = KeyOf(Tree());
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
  const std::string timedKey = KeyOf(Tree(), true);
  EXPECT_NE(timedKey, key);

  struct Change {
    const char* what;
    std::function<void(Node&)> apply;
    bool changesKey;
    bool changesTimedKey = false;
  };
  const Change changes[] = {
      {"a byte of content", [](Node& t) { t.Children[1].Content[4999] = 'e'; }, true},
      {"a file's length",
       [](Node& t) {
         t.Children[1].Content += 'd';
         t.Children[1].Size += 1;
       },
       true},
      {"a file's name", [](Node& t) { t.Children[2].Name = "Empty"; }, true},
      {"a directory's name", [](Node& t) { t.Children[0].Name = "App2.app"; }, true},
      {"a file's permission bits", [](Node& t) { t.Children[1].Mode = 0600; }, true},
      {"a directory's permission bits",
       [](Node& t) { t.Children[0].Mode = ModeDir | 0700; }, true},
      {"a link's target", [](Node& t) { t.Children[0].Children[1].Target = "./run"; }, true},
      {"a file made a link",
       [](Node& t) { t.Children[2] = Link("empty", ""); }, true},
      {"an empty file made an empty directory",
       [](Node& t) { t.Children[2] = Dir("empty", 0644, {}); }, true},
      {"a file moved into a directory",
       [](Node& t) {
         t.Children[0].Children.push_back(t.Children[2]);
         t.Children.pop_back();
       },
       true},
      {"an entry added", [](Node& t) { t.Children.push_back(File("more", "")); }, true},
      {"an extended attribute added",
       [](Node& t) { t.Children[0].Xattrs = {{"user.a", ""}}; }, true},
      {"an attribute on a link", [](Node& t) { t.Children[0].Children[1].Xattrs = {{"a", "b"}}; },
       true},
      {"a file's time", [](Node& t) { t.Children[1].ModTime = 5; }, false, true},
      {"a link's time", [](Node& t) { t.Children[0].Children[1].ModTime = 5; }, false, true},
      {"a directory's time", [](Node& t) { t.Children[0].ModTime = -5; }, false, true},
      {"directory sizes", [](Node& t) { t.Children[0].Size = 4096; }, false},
      {"the root's name, mode and time",
       [](Node& t) {
         t.Name = "other";
         t.Mode = ModeDir | 0700;
         t.ModTime = 5;
       },
       false},
      {"the order of the children in memory",
       [](Node& t) { std::swap(t.Children[1], t.Children[2]); }, false},
  };
  for (const Change& c : changes) {
    Node t = Tree();
    c.apply(t);
    EXPECT_EQ(KeyOf(t) != key, c.changesKey) << c.what;
    EXPECT_EQ(KeyOf(t, true) != timedKey, c.changesKey || c.changesTimedKey) << c.what;
    EXPECT_NE(KeyOf(t, true), KeyOf(t)) << c.what;
  }
  // Each byte of an attribute's name and value counts, and where one ends.
  const auto attrs = [](std::vector<std::pair<std::string, std::string>> xs) {
    Node t = Tree();
    t.Children[1].Xattrs = std::move(xs);
    return KeyOf(t);
  };
  const std::string one = attrs({{"user.a", "1"}});
  EXPECT_NE(one, attrs({{"user.a", "2"}}));
  EXPECT_NE(one, attrs({{"user.b", "1"}}));
  EXPECT_NE(one, attrs({{"user.a", "1"}, {"user.b", ""}}));
  EXPECT_NE(attrs({{"user.a", "bc"}}), attrs({{"user.ab", "c"}}));
  // A later name of a file (a hard link) is not a copy of it, and the key
  // says which file it names.
  Node copy = Tree();
  copy.Children.push_back(File("more", std::string(5000, 'd')));
  Node linked = copy;
  linked.Children.back().HardLink = "data";
  Node other = copy;
  other.Children.back().HardLink = "App.app/run";
  EXPECT_NE(KeyOf(copy), KeyOf(linked));
  EXPECT_NE(KeyOf(linked), KeyOf(other));
  // A path is length-prefixed: "a" + "bc" and "ab" + "c" differ.
  EXPECT_NE(KeyOf(Dir("r", 0755, {Dir("a", 0755, {File("bc", "")})})),
            KeyOf(Dir("r", 0755, {Dir("ab", 0755, {File("c", "")})})));
}

TEST(CacheKeyTest, NamesMustBeOnePlainComponent) {
  // The status holds an error only when the name is refused, so false means accepted. Spaces,
  // non-ASCII UTF-8 bytes and three dots are all allowed.
  for (const char* good : {"MyApp", "Larkspur - Client", "a.b", "\xc3\xa9t\xc3\xa9", "..."}) {
    EXPECT_FALSE(CheckCacheName(good)) << good;
  }
  // Together with the 256-character name below, this pins the limit from both sides.
  const std::string longest(255, 'n');
  EXPECT_FALSE(CheckCacheName(longest));
  // The explicit length 5 keeps the embedded null byte. Without it the string would end at "nul",
  // an acceptable name, and the check would fail.
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."),
                                 std::string("a/b"), std::string("/"), std::string("tab\t"),
                                 std::string("nul\0x", 5), std::string("\x7f"),
                                 std::string(256, 'n')}) {
    base::Status err = CheckCacheName(bad);
    ASSERT_TRUE(err) << bad;
    // A match of rfind at position 0 means the text starts with the prefix.
    EXPECT_EQ(err->Text().rfind("cache name: ", 0), 0u) << err->Text();
    EXPECT_NE(err->Text().find("must be one plain path component"), std::string::npos);
  }
}

// The key in the generated source and in the listing is the key of the
// bytes read, whatever the blocks and threads that read them.
TEST(CacheKeyTest, GeneratedAndListedAlikeWhateverTheBlocksAndThreads) {
  Node tree = Tree();
  // A file of many blocks, each different, so that their order counts.
  std::string many;
  for (int i = 0; i < 40000; ++i) many += std::to_string(i * 7919 % 10007) + ",";
  tree.Children.push_back(File("many", many));
  // And a later name of it, which carries nothing of its own.
  tree.Children.push_back(File("many again", ""));
  tree.Children.back().HardLink = "many";
  const std::string key = KeyOf(tree);
  const std::regex def(
      "\nconstexpr CacheIdentity cacheIdentity = \\{\"My App\"sv, \"([0-9a-f]{64})\"sv\\};\n"
      "\n\\}  // namespace records::kestrelbox_payload\n");
  for (std::size_t block : {std::size_t{1000}, std::size_t{7}, kDefaultMaxBlock}) {
    for (unsigned threads : {1u, 4u}) {
      base::Result<Generated> g =
          Generate(tree, {.SourceName = "res", .Threads = threads, .MaxBlock = block,
                          .CacheName = "My App"});
      ASSERT_TRUE(g.ok()) << g.err->Text();
      std::smatch m;
      ASSERT_TRUE(std::regex_search(g.value.Main, m, def)) << g.value.Main.substr(0, 2000);
      EXPECT_EQ(m[1], key) << block << " " << threads;
      EXPECT_TRUE(g.value.Main.ends_with(
          "const records::CacheIdentity* records::PayloadCache() {\n"
          "  return &kestrelbox_payload::cacheIdentity;\n"
          "}\n"));

      base::Result<std::string> listed = List(tree, 0, threads, block, true);
      ASSERT_TRUE(listed.ok());
      EXPECT_TRUE(listed.value.ends_with("encoded characters\ncache key " + key + "\n"))
          << listed.value;
    }
  }
  // With the times kept, the key with them, in both.
  const Launch timed{.KeepTimes = true};
  const std::string timedKey = KeyOf(tree, true);
  base::Result<Generated> g =
      Generate(tree, {.SourceName = "res", .Threads = 2, .CacheName = "My App", .Launch = timed});
  ASSERT_TRUE(g.ok()) << g.err->Text();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(g.value.Main, m, std::regex("cacheIdentity = \\{\"My App\"sv, \"([0-9a-f]{64})\"sv")));
  EXPECT_EQ(m[1], timedKey);
  base::Result<std::string> listed = List(tree, 0, 2, kDefaultMaxBlock, true, timed);
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed.value.ends_with("keep times\ncache key " + timedKey + "\n")) << listed.value;
}

// Without a name no identity is written, and PayloadCache returns null.
// A name that is no plain component is refused before anything is read.
TEST(CacheKeyTest, NoCacheNoIdentityAndBadNamesRefused) {
  base::Result<Generated> plain = Generate(Tree(), {.SourceName = "res", .CacheName = std::nullopt});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value.Main.find("cacheIdentity"), std::string::npos);
  const std::string nullIdentity = "  return nullptr;\n}\n";
  EXPECT_TRUE(plain.value.Main.ends_with(nullIdentity)) << plain.value.Main;
  base::Result<Generated> cached = Generate(Tree(), {.SourceName = "res", .CacheName = "x"});
  ASSERT_TRUE(cached.ok());
  // The same text, with the definition before the namespace's end and
  // PayloadCache returning it.
  const std::size_t at = cached.value.Main.find("\n// Built with --cache");
  ASSERT_NE(at, std::string::npos);
  const std::size_t end = cached.value.Main.find("\n}  // namespace", at);
  const std::string identity = "  return &kestrelbox_payload::cacheIdentity;\n}\n";
  ASSERT_TRUE(cached.value.Main.ends_with(identity));
  std::string same = cached.value.Main.substr(0, at) + cached.value.Main.substr(end);
  same.replace(same.size() - identity.size(), identity.size(), nullIdentity);
  EXPECT_EQ(same, plain.value.Main);

  base::Result<std::string> listed = List(Tree(), 0, 1);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed.value.find("cache key"), std::string::npos);

  Node unreadable = Tree();
  unreadable.Children[1].Source = "/nonexistent/file";
  base::Result<Generated> bad =
      Generate(unreadable, {.SourceName = "res", .CacheName = "a/b"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.err->Text().rfind("cache name: a/b: ", 0), 0u) << bad.err->Text();
}

}  // namespace
}  // namespace embed
