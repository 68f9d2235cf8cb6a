// The directories on the current path of a recursive walk that follows
// directory links, by (device, inode): a directory already on the path is a
// link back into its own ancestry, and entering it would repeat the tree
// without end. Internal to the core library.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

namespace tiv_k27_core::sync {

class DescentPath {
 public:
  // Starts at `root` (when it can be read).
  explicit DescentPath(const std::filesystem::path& root) {
    struct stat st {};
    if (::stat(root.c_str(), &st) == 0) ids_.emplace_back(st.st_dev, st.st_ino);
  }
  // Enters the directory `st` describes; false (and nothing entered) when it
  // is already on the path.
  bool enter(const struct stat& st) {
    const DirId id{st.st_dev, st.st_ino};
    if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return false;
    ids_.push_back(id);
    return true;
  }
  void leave() { ids_.pop_back(); }

 private:
  using DirId = std::pair<dev_t, ino_t>;
  std::vector<DirId> ids_;
};

}  // namespace tiv_k27_core::sync
