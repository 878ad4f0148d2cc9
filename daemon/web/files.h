#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/embedded.h"
#include "common/error.h"
#include "daemon/web/http.h"

namespace web {

// A read-only tree of files held in memory, by slash-separated path from
// its root ("assets/index-1a2b3c4d.js"). Folders exist through the files
// under them.
class FileTree {
 public:
  struct Entry {
    std::string name;
    bool folder = false;
  };

  explicit FileTree(std::span<const tolvane::EmbeddedFile> files);

  // The tree under folder `dir` ("dist"), its paths relative to that
  // folder. Fails for a name that is not a clean relative path; a folder
  // that holds no file gives an empty tree.
  tolvane::Result<FileTree> Sub(std::string_view dir) const;

  // The content of the file at `path`, or null when there is no such file.
  const std::string_view* File(std::string_view path) const;
  // Whether `path` names a folder; "" is the root, which exists when the
  // tree holds any file.
  bool IsFolder(std::string_view path) const;
  // The entries directly inside folder `dir`, sorted by name.
  std::vector<Entry> List(std::string_view dir) const;

 private:
  FileTree() = default;
  std::map<std::string, std::string_view, std::less<>> files_;
};

// The type of a file named `name` from its extension; for an unknown one,
// from the first bytes of `data`.
std::string ContentType(std::string_view name, std::string_view data);

// Serves `tree` as a plain static file server does, for every method: a
// folder answers with its "index.html" or else with a listing of its
// entries, "/index.html" redirects to "./", a folder asked without its final
// slash redirects to the form with it (and a file asked with one to the form
// without), and a missing file gets 404 "404 page not found".
Handler FileServer(FileTree tree);

// FileServer over the folder `root` of compiled-in `files`.
tolvane::Result<Handler> FileServer(std::span<const tolvane::EmbeddedFile> files,
                                    std::string_view root);

}  // namespace web
