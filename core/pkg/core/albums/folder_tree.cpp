/*
 * Turns the stored names of album rows into an in-memory folder tree and reads listing entries off
 * it. The tree is built once from the rows; a caller then walks down to a node by path and has
 * that node's level flattened into entries. For each child folder the flattening works out a total
 * count, a few cover ids and the highest id and update text, each gathered from the subtree on
 * demand, since the nodes store no sums. Counts and covers come from a separate stats value, so
 * building the tree needs names alone. The subtree walks use an explicit stack.
 */
#include "core/albums/folder_tree.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include "core/albums/albums_area.h"

namespace orvanta::core {

namespace {

// Caps the cover ids of a folder entry only; an album entry passes on its whole cover list.
constexpr size_t kFolderCoverIds = 4;

// Places the row by segments[i..]: into the child folders the segments before the last name,
// skipping empty ones; the last non-empty one names the album.
void addToTreeNode(folderNode& node, const db::CollectionWithOwnerName& row, const std::vector<std::string>& segments,
                   size_t i) {
  // A moving pointer takes the place of recursion, so the depth of a name costs no call stack.
  folderNode* at = &node;
  for (; i < segments.size(); i++) {
    const std::string& segment = segments[i];
    if (segment.empty()) continue;
    // The test is on position. "A||||||B" splits into "A", "" and "B", so B lands in folder A.
    // "A|||" splits into "A" and "": A is not last and becomes a folder, then the empty segment is
    // skipped and the loop ends without recording the row.
    if (i + 1 == segments.size()) {
      at->Collections.push_back(&row);
      return;
    }
    at = &at->childOrNew(segment);
  }
}

}  // namespace

std::vector<std::string> splitFolderPath(std::string_view text) {
  std::vector<std::string> segments;
  size_t from = 0;
  for (size_t at = text.find(kFolderSeparator); at != std::string_view::npos; at = text.find(kFolderSeparator, from)) {
    segments.emplace_back(text.substr(from, at - from));
    // The search resumes behind the whole separator, so matches never overlap: "a||||b" gives "a"
    // and "|b".
    from = at + kFolderSeparator.size();
  }
  // Added without a test for emptiness, so a text ending in the separator yields a final empty
  // segment, which the placing of marker rows depends on.
  segments.emplace_back(text.substr(from));
  return segments;
}

// Undoes splitFolderPath exactly, empty segments included: "A" and "" join to "A|||".
std::string joinFolderPath(const std::vector<std::string>& segments) {
  std::string out;
  for (size_t i = 0; i < segments.size(); i++) {
    if (i > 0) out += kFolderSeparator;
    out += segments[i];
  }
  return out;
}

bool isInOrUnderFolder(std::string_view fullName, std::string_view folderPath) {
  if (fullName == folderPath) return true;
  // The separator must follow the prefix directly, otherwise "Travel2|||Rome" would count as lying
  // under "Travel".
  return fullName.size() >= folderPath.size() + kFolderSeparator.size() && fullName.starts_with(folderPath) &&
         fullName.substr(folderPath.size()).starts_with(kFolderSeparator);
}

bool folderMoveWouldNestInItself(std::string_view oldPath, std::string_view newPath) {
  // The arguments swap places: the target is the name and the old path the folder. Moving "A" to
  // "A|||B" is true, moving "A|||B" to "A" is false.
  return isInOrUnderFolder(newPath, oldPath);
}

folderNode::~folderNode() {
  // Children are taken out before they go, so that a tree as deep as a name's levels is freed
  // without one nested destructor call per level.
  std::vector<std::unique_ptr<folderNode>> pending = std::move(SubFolders);
  while (!pending.empty()) {
    std::unique_ptr<folderNode> node = std::move(pending.back());
    pending.pop_back();
    for (auto& child : node->SubFolders) pending.push_back(std::move(child));
    // The moves above leave null pointers in the vector. Without the clear, this node's own
    // destructor would take them over and dereference them.
    node->SubFolders.clear();
  }
}

const folderNode* folderNode::child(std::string_view segment) const {
  auto it = byName_.find(std::string(segment));
  return it == byName_.end() ? nullptr : it->second;
}

folderNode& folderNode::childOrNew(const std::string& segment) {
  // One lookup both finds the segment and reserves its slot; the null placed there is replaced
  // before the function returns.
  auto [it, added] = byName_.try_emplace(segment, nullptr);
  if (added) {
    SubFolders.push_back(std::make_unique<folderNode>());
    SubFolders.back()->Name = segment;
    // The map only borrows the node that SubFolders owns. The pointer stays good while the vector
    // grows, because growth moves the unique_ptrs and not the nodes. A child added to SubFolders
    // alone would not be found by name.
    it->second = SubFolders.back().get();
  }
  return *it->second;
}

std::unique_ptr<folderNode> buildCollectionTree(const std::vector<db::CollectionWithOwnerName>& rows) {
  auto root = std::make_unique<folderNode>();
  // Bound by reference because the tree keeps the address of the row; a copy here would leave
  // dangling pointers.
  for (const db::CollectionWithOwnerName& row : rows) {
    std::string_view name = row.Name;
    if (name.starts_with(kFolderSeparator)) name.remove_prefix(kFolderSeparator.size());
    addToTreeNode(*root, row, splitFolderPath(name), 0);
  }
  return root;
}

const folderNode* findFolderNode(const folderNode& root, std::string_view path) {
  const folderNode* node = &root;
  if (path.empty()) return node;
  for (const std::string& segment : splitFolderPath(path)) {
    // "A||||||B" therefore reaches the same folder as "A|||B", matching how names were placed.
    if (segment.empty()) continue;
    node = node->child(segment);
    if (!node) return nullptr;
  }
  return node;
}

int64_t getTotalItemCountInNode(const folderNode& node, const collectionStats& stats) {
  int64_t total = 0;
  std::vector<const folderNode*> pending{&node};
  while (!pending.empty()) {
    const folderNode* at = pending.back();
    pending.pop_back();
    for (const db::CollectionWithOwnerName* row : at->Collections) {
      // An album missing from the counts adds nothing; the visiting order does not matter for a
      // sum.
      auto count = stats.counts.find(row->ID);
      if (count != stats.counts.end()) total += count->second;
    }
    for (const auto& child : at->SubFolders) pending.push_back(child.get());
  }
  return total;
}

std::pair<int64_t, std::string> getMaxCollectionInfoInNode(const folderNode& node) {
  std::pair<int64_t, std::string> max{0, ""};
  std::vector<const folderNode*> pending{&node};
  while (!pending.empty()) {
    const folderNode* at = pending.back();
    pending.pop_back();
    for (const db::CollectionWithOwnerName* row : at->Collections) {
      // The two maxima are independent and may come from different albums: id 7 with text "a" and
      // id 3 with text "b" give 7 and "b".
      max.first = std::max(max.first, row->ID);
      std::string updated = collectionUpdatedAt(*row);
      if (updated > max.second) max.second = std::move(updated);
    }
    for (const auto& child : at->SubFolders) pending.push_back(child.get());
  }
  return max;
}

namespace {

// The first cover id met walking the node's tree depth first, each folder's own albums before
// its child folders.
std::optional<int64_t> firstCoverMediaIdUnder(const folderNode& node, const collectionStats& stats) {
  std::vector<const folderNode*> pending{&node};
  while (!pending.empty()) {
    const folderNode* at = pending.back();
    pending.pop_back();
    for (const db::CollectionWithOwnerName* row : at->Collections) {
      std::vector<int64_t> covers = buildCoverMediaIds(*row, stats.covers);
      if (!covers.empty()) return covers.front();
    }
    // Reversed onto the stack, so that the first child is walked first.
    for (auto child = at->SubFolders.rbegin(); child != at->SubFolders.rend(); ++child) {
      pending.push_back(child->get());
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<int64_t> getCoverMediaIdsFromNode(const folderNode& node, size_t limit, const collectionStats& stats) {
  std::vector<int64_t> ids;
  for (const db::CollectionWithOwnerName* row : node.Collections) {
    // Checked before each candidate, so a limit of 0 gives no ids. With a limit of 4, three albums
    // with covers and two such child folders, the result is three album ids and one from the first
    // child.
    if (ids.size() >= limit) return ids;
    std::vector<int64_t> covers = buildCoverMediaIds(*row, stats.covers);
    if (!covers.empty()) ids.push_back(covers.front());
  }
  for (const auto& child : node.SubFolders) {
    if (ids.size() >= limit) return ids;
    if (std::optional<int64_t> first = firstCoverMediaIdUnder(*child, stats)) ids.push_back(*first);
  }
  return ids;
}

FolderTreeItemList flattenTreeNode(const folderNode& node, const std::vector<std::string>& parentPath,
                                   const collectionStats& stats) {
  FolderTreeItemList list;
  list.Items.reserve(node.SubFolders.size() + node.Collections.size());
  for (const auto& child : node.SubFolders) {
    FolderTreeItem& item = list.Items.emplace_back();
    // Copied afresh for each child so that siblings do not pile up. The node's own name is not
    // added, so parentPath must already include it: "Travel" with child "2024" gives
    // "Travel|||2024".
    std::vector<std::string> path = parentPath;
    path.push_back(child->Name);
    item.IsFolder = true;
    item.FolderName = child->Name;
    item.FolderPath = joinFolderPath(path);
    item.ItemCount = getTotalItemCountInNode(*child, stats);
    item.CoverMediaIds = toIDList(getCoverMediaIdsFromNode(*child, kFolderCoverIds, stats));
    std::tie(item.maxCollectionId, item.maxUpdatedAt) = getMaxCollectionInfoInNode(*child);
  }
  for (const db::CollectionWithOwnerName* row : node.Collections) {
    FolderTreeItem& item = list.Items.emplace_back();
    Collection c = mapCollectionWithOwner(*row, stats.counts, toIDList(buildCoverMediaIds(*row, stats.covers)));
    item.IsFolder = false;
    item.ItemCount = c.ItemCount;
    item.CollectionId = c.Id;
    item.DisplayName = c.Name;
    item.maxCollectionId = c.Id;
    item.maxUpdatedAt = c.UpdatedAt;
    // Moved last, since the lines above still read from c.
    item.Collection = std::move(c);
  }
  return list;
}

}  // namespace orvanta::core
