#include "base/link_walk.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace base {
namespace {

// A tree of directories, files and links, each node named by its path.
struct Node {
  std::string path;
  bool isDir = false;
  bool isLink = false;
  std::string target = {};
  std::vector<const Node*> children = {};
};

class Tree {
 public:
  Tree() { Dir(""); }

  const Node* root() const { return &nodes_.front(); }

  // Adds a directory, a file, or (with a target) a link at `path`, whose
  // parent directory must be there already.
  void Dir(std::string path) { Add({std::move(path), true, false}); }
  void File(std::string path) { Add({std::move(path), false, false}); }
  void Link(std::string path, std::string target) {
    Add({std::move(path), false, true, std::move(target)});
  }

  // The node at `path`, exactly as added.
  const Node* At(std::string_view path) const {
    for (const Node& n : nodes_) {
      if (n.path == path) return &n;
    }
    return nullptr;
  }

  // What WalkLinks asks.
  const Node* Child(const Node* dir, std::string_view name) const {
    for (const Node* c : dir->children) {
      if (c->path.substr(c->path.rfind('/') + 1) == name) return c;
    }
    return nullptr;
  }
  bool IsDir(const Node* n) const { return n->isDir; }
  bool IsLink(const Node* n) const { return n->isLink; }
  std::string_view Target(const Node* n) const { return n->target; }

 private:
  void Add(Node n) {
    if (nodes_.empty()) {  // the root
      nodes_.push_back(std::move(n));
      return;
    }
    const std::size_t slash = n.path.rfind('/');
    const std::string parent = slash == std::string::npos ? "" : n.path.substr(0, slash);
    nodes_.push_back(std::move(n));
    for (Node& p : nodes_) {
      if (p.path == parent) p.children.push_back(&nodes_.back());
    }
  }

  std::deque<Node> nodes_;  // stable addresses
};

// The walk the generator and the store share: it must resolve as the file
// system does, stop where the tree ends, and give up after kMaxLinkHops
// links, exactly at that count.
TEST(WalkLinksTest, ResolvesAsTheFileSystemDoes) {
  Tree t;
  t.Dir("A");
  t.File("A/f");
  t.Dir("a");
  t.File("a/g");
  t.File("f");
  t.Link("Cur", "A");
  t.Link("L", "Cur");
  t.Link("a/up", "..");
  t.Link("a/far", "up/..");
  t.Link("a/abs", "/etc");
  t.Link("c1", "c2");
  t.Link("c2", "c1");
  t.Link("self", "./self");
  // l0 -> l1 -> ... -> l31 -> A: kMaxLinkHops links in a row; m0 one more.
  for (int k = 0; k < kMaxLinkHops; ++k) {
    t.Link("l" + std::to_string(k), k + 1 < kMaxLinkHops ? "l" + std::to_string(k + 1) : "A");
  }
  for (int k = 0; k <= kMaxLinkHops; ++k) {
    t.Link("m" + std::to_string(k), k < kMaxLinkHops ? "m" + std::to_string(k + 1) : "A");
  }

  using E = LinkWalkEnd;
  struct Case {
    const char* from;  // the directory the walk starts in
    const char* path;
    bool followLast;
    E end;
    const char* node;  // for kFound
    bool viaLink;
  };
  const Case cases[] = {
      {"", "A/f", true, E::kFound, "A/f", false},
      {"", "", true, E::kFound, "", false},
      {"", ".//A/./f", true, E::kFound, "A/f", false},
      {"", "A/..", true, E::kFound, "", false},
      {"a", "../A/f", true, E::kFound, "A/f", false},
      {"", "..", true, E::kAboveRoot, nullptr, false},
      {"a", "../..", true, E::kAboveRoot, nullptr, false},
      {"", "A/missing", true, E::kMissing, nullptr, false},
      {"", "f/x", true, E::kMissing, nullptr, false},
      {"", "f/", true, E::kMissing, nullptr, false},
      {"", "f/.", true, E::kMissing, nullptr, false},
      {"", "Cur/f", true, E::kFound, "A/f", true},
      {"", "L/f", true, E::kFound, "A/f", true},
      {"", "Cur", true, E::kFound, "A", true},
      {"", "Cur", false, E::kFound, "Cur", false},
      {"", "Cur/", false, E::kFound, "A", true},
      {"", "L/../f", true, E::kFound, "f", true},
      {"", "a/up/A", true, E::kFound, "A", true},
      {"", "a/far", true, E::kAboveRoot, nullptr, false},
      {"", "a/abs", false, E::kFound, "a/abs", false},
      {"", "a/abs/x", true, E::kAbsoluteLink, nullptr, false},
      {"", "c1", true, E::kTooManyLinks, nullptr, false},
      {"", "c1", false, E::kFound, "c1", false},
      {"", "self", true, E::kTooManyLinks, nullptr, false},
      {"", "l0/f", true, E::kFound, "A/f", true},
      {"", "m0", true, E::kTooManyLinks, nullptr, false},
      {"", "m1", true, E::kFound, "A", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " | " + c.path +
                 (c.followLast ? "" : " (last not followed)"));
    std::vector<const Node*> dirs{t.root()};
    if (*c.from != '\0') dirs.push_back(t.At(c.from));
    const LinkWalk<const Node*> got = WalkLinks(t, dirs, c.path, c.followLast);
    EXPECT_EQ(got.end, c.end);
    if (c.end == E::kFound) {
      ASSERT_NE(got.node, nullptr);
      EXPECT_EQ(got.node->path, c.node);
      EXPECT_EQ(got.viaLink, c.viaLink);
    } else {
      EXPECT_EQ(got.node, nullptr);
    }
  }
}

// A walk that leaves the tree names the link whose own target took it out,
// however deep in the chain of links it stands: the generator carries that
// one and resolves the others again.
TEST(WalkLinksTest, NamesTheLinkThatTookTheWalkOut) {
  Tree t;
  t.Dir("a");
  t.Link("a/up", "..");
  t.Link("a/far", "up/..");
  t.Link("a/abs", "/etc");
  t.Link("via", "a/far/x");
  t.Link("viaAbs", "a/abs");
  struct Case {
    const char* from;
    const char* path;
    LinkWalkEnd end;
    const char* outLink;  // nullptr: the path itself
  } cases[] = {
      {"", "..", LinkWalkEnd::kAboveRoot, nullptr},
      {"a", "up/../x", LinkWalkEnd::kAboveRoot, nullptr},
      {"", "a/far", LinkWalkEnd::kAboveRoot, "a/far"},
      {"", "via", LinkWalkEnd::kAboveRoot, "a/far"},
      {"", "a/abs/x", LinkWalkEnd::kAbsoluteLink, "a/abs"},
      {"", "viaAbs", LinkWalkEnd::kAbsoluteLink, "a/abs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " | " + c.path);
    std::vector<const Node*> dirs{t.root()};
    if (*c.from != '\0') dirs.push_back(t.At(c.from));
    const LinkWalk<const Node*> got = WalkLinks(t, dirs, c.path, true);
    EXPECT_EQ(got.end, c.end);
    EXPECT_EQ(got.outLink, c.outLink ? t.At(c.outLink) : nullptr);
  }
}

}  // namespace
}  // namespace base
