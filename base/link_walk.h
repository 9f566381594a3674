// Symbolic links resolved inside a tree held in memory, the way the file
// system resolves them: the generator checks with it that every link of a
// tree leads into the tree, and the store resolves names through the links
// it carries. One walk for both, so that a tree the generator accepts
// resolves in the store exactly as it was checked.
#pragma once

#include <string_view>
#include <vector>

namespace base {

// The most symbolic links one walk follows before it gives up: the
// smaller of what Linux (40) and macOS (32) follow, so that a tree the
// generator accepts resolves alike everywhere.
inline constexpr int kMaxLinkHops = 32;

// How a walk ended.
enum class LinkWalkEnd {
  kFound,         // at a directory, a file or (not followed) a link
  kMissing,       // a name its directory lacks, or any name after a file
  kAboveRoot,     // ".." in the root
  kAbsoluteLink,  // a link met on the way has an absolute target
  kTooManyLinks,  // following one more link would pass kMaxLinkHops
};

// The components a walk still has to take, and the links it has followed.
// Components are the texts between "/"s (base::Components), "" included.
class LinkSteps {
 public:
  // Starts with the components of `path`, which must outlive the object.
  explicit LinkSteps(std::string_view path) { Push(path, 0); }

  bool Done() const { return todo_.empty(); }
  // Takes the next component; only when !Done().
  std::string_view Take();
  // Where the component last taken came from: 0 for the path, k for the
  // target of the k-th link followed.
  int From() const { return taken_from_; }
  // Goes on with the components of the link target `target` (which must
  // outlive the object) before the rest. Returns false, and changes
  // nothing, when that would be link kMaxLinkHops + 1.
  bool Follow(std::string_view target);

 private:
  void Push(std::string_view text, int from);

  std::vector<std::string_view> todo_;  // the next one last
  std::vector<int> from_;               // beside todo_: where each came from
  int taken_from_ = 0;
  int hops_ = 0;
};

// Where a walk ended: `node` for kFound, else null, and whether a link was
// followed on the way. For kAboveRoot and kAbsoluteLink, `outLink` is the
// link met on the way whose own target took the walk out (its target
// absolute, or its components climbing above the root), null when it was
// the walked path itself.
template <class NodePtr>
struct LinkWalk {
  LinkWalkEnd end = LinkWalkEnd::kMissing;
  NodePtr node{};
  bool viaLink = false;
  NodePtr outLink{};
};

// Walks `path` component by component from the directory `dirs.back()`,
// `dirs` running from the tree's root down to it: "" and "." stay, ".."
// climbs (kAboveRoot in the root), a name is looked up in the current
// directory (kMissing when absent, or when a file was reached before it),
// and a link is followed from its own directory, its target's components
// walked before the rest; a link that is the last component is followed
// only when `followLast`. Every link counts towards kMaxLinkHops, and one
// whose target is absolute ends the walk (kAbsoluteLink), whatever it
// would lead to. kFound gives the directory, file or unfollowed link the
// walk stopped at.
// `tree` answers what the walk asks of a node, as
//   NodePtr Child(NodePtr dir, std::string_view name) const  (null: none)
//   bool IsDir(NodePtr) const, bool IsLink(NodePtr) const
//   std::string_view Target(NodePtr) const  (a link's target text)
// and the texts it gives must outlive the call.
template <class NodePtr, class Tree>
LinkWalk<NodePtr> WalkLinks(const Tree& tree, std::vector<NodePtr> dirs, std::string_view path,
                            bool followLast) {
  LinkSteps steps(path);
  NodePtr leaf{};  // a file or unfollowed link, after which nothing may come
  bool viaLink = false;
  std::vector<NodePtr> followed;  // link k is followed[k - 1] (LinkSteps::From)
  while (!steps.Done()) {
    const std::string_view c = steps.Take();
    if (leaf) return {};
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (dirs.size() == 1) {
        const int from = steps.From();
        return {.end = LinkWalkEnd::kAboveRoot,
                .outLink = from == 0 ? NodePtr{} : followed[static_cast<std::size_t>(from - 1)]};
      }
      dirs.pop_back();
      continue;
    }
    NodePtr next = tree.Child(dirs.back(), c);
    if (!next) return {};
    if (tree.IsLink(next) && (followLast || !steps.Done())) {
      const std::string_view target = tree.Target(next);
      if (!steps.Follow(target)) return {.end = LinkWalkEnd::kTooManyLinks};
      if (target.starts_with('/')) return {.end = LinkWalkEnd::kAbsoluteLink, .outLink = next};
      followed.push_back(next);
      viaLink = true;
    } else if (tree.IsDir(next)) {
      dirs.push_back(next);
    } else {
      leaf = next;
    }
  }
  return {.end = LinkWalkEnd::kFound, .node = leaf ? leaf : dirs.back(), .viaLink = viaLink};
}

}  // namespace base
