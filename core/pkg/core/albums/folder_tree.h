// The album folder tree. Folders have no rows of their own: an album's stored name is its folder
// path and its own title joined by "|||" ("Travel|||2024|||Rome" is the album Rome in the folder
// 2024 of the top-level folder Travel), and a folder exists while some stored name lies under it.
// An empty folder is kept by a marker album whose stored name is its path followed by "|||".
//
// - The separator is never escaped: a "|||" inside a title starts a deeper level.
// - Splitting a text at "|||" always gives at least one segment (the empty text gives one empty
//   segment).
// - An album lies in or under the folder P when its stored name equals P or begins with P +
//   "|||"; every folder operation selects albums by exactly this test. The empty path so selects
//   the empty name and the names that begin with "|||".
// - Placing names in the tree: one "|||" at the very start of a name is dropped, the rest split,
//   and empty segments are skipped; the last segment names the album, the ones before it its
//   folders. So "A||||||B" is the album B in folder A, "|||X" the top-level album X, and a
//   marker ("A|||") makes its folder and is listed in no folder's albums.
//
// The tree is built for one listing from the rows the caller read, and points into them: the
// rows must outlive it. A name may come from another account and nest as deeply as it likes: no
// walk over the tree recurses per level. Plain functions and values; not synchronised.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/types.h"
#include "db/repo.h"

namespace orvanta::core {

inline constexpr std::string_view kFolderSeparator = "|||";

// The text split at every "|||", empty segments kept.
std::vector<std::string> splitFolderPath(std::string_view text);
// The segments joined with "|||".
std::string joinFolderPath(const std::vector<std::string>& segments);
// Whether the stored name lies in or under the folder path.
bool isInOrUnderFolder(std::string_view fullName, std::string_view folderPath);
// Whether moving the folder oldPath to newPath would put it into itself: newPath is oldPath or
// lies under it.
bool folderMoveWouldNestInItself(std::string_view oldPath, std::string_view newPath);

// What one listing knows of every album: its count of media (GetCollectionMediaCount) and its
// latest visible members (GetAllCoverMediaIds); an album without an entry has none.
struct collectionStats {
  std::unordered_map<int64_t, int64_t> counts;
  std::unordered_map<int64_t, std::vector<int64_t>> covers;
};

// One folder of the tree; the root has the empty name.
struct folderNode {
  std::string Name;
  // The albums directly in this folder, in the order they were placed.
  std::vector<const db::CollectionWithOwnerName*> Collections;
  // The child folders in the order they were first named (hosts sort them themselves).
  std::vector<std::unique_ptr<folderNode>> SubFolders;

  folderNode() = default;
  folderNode(const folderNode&) = delete;
  folderNode& operator=(const folderNode&) = delete;
  // Frees the whole tree below without recursion.
  ~folderNode();

  // The child folder of that segment; null when there is none.
  const folderNode* child(std::string_view segment) const;
  folderNode& childOrNew(const std::string& segment);

 private:
  std::unordered_map<std::string, folderNode*> byName_;
};

// The tree of the rows, placed in their order.
std::unique_ptr<folderNode> buildCollectionTree(const std::vector<db::CollectionWithOwnerName>& rows);

// The folder the path names: its segments walked down from the root, empty ones skipped (the
// empty path is the root); null when a segment names no child.
const folderNode* findFolderNode(const folderNode& root, std::string_view path);

// One level of the tree: first a folder entry per child folder (in the node's order), then an
// album entry per album directly in the node (in its order). A folder's FolderPath is
// parentPath's segments and its own joined by "|||".
FolderTreeItemList flattenTreeNode(const folderNode& node, const std::vector<std::string>& parentPath,
                                   const collectionStats& stats);

// The sum of the counts of every album in and under the node; a medium in two albums counts
// twice.
int64_t getTotalItemCountInNode(const folderNode& node, const collectionStats& stats);

// The highest album id (0 when none) and the greatest update text by plain text comparison
// (empty when none) of every album in and under the node.
std::pair<int64_t, std::string> getMaxCollectionInfoInNode(const folderNode& node);

// Up to `limit` cover ids of a folder: the first cover id of each of its own albums in order,
// then the first of each child folder (the first met in its tree, a folder's own albums before
// its child folders); not made unique.
std::vector<int64_t> getCoverMediaIdsFromNode(const folderNode& node, size_t limit, const collectionStats& stats);

}  // namespace orvanta::core
