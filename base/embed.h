// A read-only tree of files compiled into the program. The build makes one from a source folder
// (quillo_embed_tree in cmake/quillo_embed.cmake) and hands it out through a function:
//
//   const base::embed::Tree& tree = adk::extagent::prompt::internal::EmbeddedTemplates();
//   auto text = tree.ReadFile("templates/tools/bash.tmpl");   // bytes that live for the process
#pragma once

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::embed {

// File is one file of a tree: its path below the tree's root, "/"-separated, and its bytes.
struct File {
  std::string_view Name;
  std::string_view Data;
};

// Tree is a set of files sorted by name. The files are static data, so a tree and the bytes it
// hands out stay valid for the life of the process and may be read from any thread.
class Tree {
 public:
  constexpr Tree() = default;
  // files must be sorted by name (byte order) without repeats; the build writes them so.
  explicit constexpr Tree(std::span<const File> files) : files_(files) {}

  std::span<const File> Files() const { return files_; }

  // Find returns the file of that exact name, or nullptr.
  const File* Find(std::string_view name) const {
    auto it = std::lower_bound(files_.begin(), files_.end(), name,
                               [](const File& f, std::string_view n) { return f.Name < n; });
    if (it == files_.end() || it->Name != name) return nullptr;
    return &*it;
  }

  // ReadFile returns the bytes of a file; a name the tree lacks (a folder included) is a PathError
  // that is ErrNotExist.
  Result<std::string_view> ReadFile(std::string_view name) const {
    if (const File* f = Find(name)) return f->Data;
    return std::unexpected(Error(std::make_shared<PathError>("open", std::string(name), ErrNotExist)));
  }

 private:
  std::span<const File> files_;
};

}  // namespace base::embed
