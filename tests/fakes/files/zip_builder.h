#pragma once

#include <string>
#include <vector>

namespace fakes {

// Builds ZIP archives in memory, as a release host would serve them, and
// spoils them in the ways a download can arrive spoiled.
class ZipBuilder {
 public:
  enum class Method { kStore, kDeflate, kBzip2 };

  // A file entry; `name` is written as given ("a\\b\\drv.sys" keeps its
  // backslashes).
  ZipBuilder& File(std::string name, std::string content, Method method = Method::kDeflate);
  // A folder entry "name/".
  ZipBuilder& Folder(std::string name);
  // An entry without the trailing "/" that only its MS-DOS attributes mark
  // as a folder.
  ZipBuilder& FolderByAttributes(std::string name);

  // The archive's bytes, entries in the order added. Throws when libzip
  // cannot build it.
  std::string Build() const;

 private:
  struct Entry {
    enum class Kind { kFile, kFolder, kFolderByAttributes } kind;
    std::string name;
    std::string content;
    Method method;
  };
  std::vector<Entry> entries_;
};

// The archive with the stored CRC-32 of entry `name` changed (in its local
// header and in the central directory alike), so that reading the entry to
// its end fails the check while everything else stays readable. Throws
// when the archive has no such entry.
std::string CorruptCrc(std::string archive, const std::string& name);

// Whether this machine's libzip can read and write the method.
bool MethodSupported(ZipBuilder::Method method);

}  // namespace fakes
