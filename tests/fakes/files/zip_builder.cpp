/*
 * Collects entries in memory and has libzip write them into a growing buffer, whose bytes Build
 * returns; nothing touches the disk. Build is const and starts a new archive on each call, so one
 * builder can be built repeatedly or extended in between. CorruptCrc works on finished bytes
 * instead: it walks the ZIP records itself, from the end record to the central directory to the
 * local header, because libzip would write a matching checksum.
 */
#include "tests/fakes/files/zip_builder.h"

#include <zip.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace fakes {
namespace {

zip_int32_t LibzipMethod(ZipBuilder::Method method) {
  switch (method) {
    case ZipBuilder::Method::kStore:
      return ZIP_CM_STORE;
    case ZipBuilder::Method::kDeflate:
      return ZIP_CM_DEFLATE;
    case ZipBuilder::Method::kBzip2:
      return ZIP_CM_BZIP2;
  }
  // Reached only for a value outside the enum; a Method added without a case above would get
  // libzip's default.
  return ZIP_CM_DEFAULT;
}

[[noreturn]] void Throw(const std::string& what, zip_t* archive) {
  throw std::runtime_error("zip builder: " + what + ": " + zip_strerror(archive));
}

uint32_t Read32(const std::string& bytes, size_t at) {
  if (at + 4 > bytes.size()) throw std::runtime_error("zip builder: archive too short");
  uint32_t value = 0;
  // ZIP numbers are little-endian, so the highest byte is taken first: 50 4b 05 06 reads as
  // 0x06054b50.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

uint16_t Read16(const std::string& bytes, size_t at) {
  if (at + 2 > bytes.size()) throw std::runtime_error("zip builder: archive too short");
  return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                               static_cast<unsigned char>(bytes[at + 1]) << 8);
}

void Flip32(std::string& bytes, size_t at) {
  // Inverting every bit makes the result differ from the old value whatever that was: 0x00000000
  // becomes 0xffffffff.
  for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(~bytes[at + i]);
}

}  // namespace

ZipBuilder& ZipBuilder::File(std::string name, std::string content, Method method) {
  entries_.push_back({Entry::Kind::kFile, std::move(name), std::move(content), method});
  return *this;
}

ZipBuilder& ZipBuilder::Folder(std::string name) {
  entries_.push_back({Entry::Kind::kFolder, std::move(name), {}, Method::kStore});
  return *this;
}

ZipBuilder& ZipBuilder::FolderByAttributes(std::string name) {
  entries_.push_back({Entry::Kind::kFolderByAttributes, std::move(name), {}, Method::kStore});
  return *this;
}

std::string ZipBuilder::Build() const {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (target == nullptr) throw std::runtime_error("zip builder: no buffer");
  // Kept past zip_close, which writes the archive into it.
  zip_source_keep(target);
  // The archive takes over one reference to the buffer and the zip_source_keep above holds
  // another, so the failure path here and the end of Build each release their own.
  zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    zip_source_free(target);
    throw std::runtime_error(std::string("zip builder: ") + zip_error_strerror(&error));
  }
  zip_error_fini(&error);

  for (const Entry& entry : entries_) {
    zip_int64_t index = -1;
    if (entry.kind == Entry::Kind::kFolder) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The last argument 0 leaves the bytes owned by the entry. libzip reads them only in
      // zip_close, so entries_ must stay unchanged until then.
      zip_source_t* content =
          zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
      if (content == nullptr) Throw(entry.name, archive);
      index = zip_file_add(archive, entry.name.c_str(), content, ZIP_FL_ENC_UTF_8);
      if (index < 0) {
        // zip_file_add takes over the source only when it succeeds; after a failure it is still
        // ours to free.
        zip_source_free(content);
        Throw(entry.name, archive);
      }
    }
    if (index < 0) Throw(entry.name, archive);
    auto at = static_cast<zip_uint64_t>(index);
    if (entry.kind == Entry::Kind::kFile &&
        zip_set_file_compression(archive, at, LibzipMethod(entry.method), 0) != 0) {
      Throw(entry.name, archive);
    }
    // The name has no trailing "/" and the content is empty, so the MS-DOS directory bit 0x10 is
    // all that tells this entry from an empty file.
    if (entry.kind == Entry::Kind::kFolderByAttributes &&
        zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_DOS, 0x10) != 0) {
      Throw(entry.name, archive);
    }
  }
  // Compression and writing happen here, so errors in an entry's data can first show up at this
  // point. A failed close leaves the archive allocated: its message is copied before zip_discard
  // frees it.
  if (zip_close(archive) != 0) {
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    zip_source_free(target);
    throw std::runtime_error("zip builder: " + text);
  }

  std::string bytes;
  zip_stat_t stat;
  if (zip_source_stat(target, &stat) != 0 || zip_source_open(target) != 0) {
    zip_source_free(target);
    throw std::runtime_error("zip builder: cannot read the built archive");
  }
  // The size must be known before reading, as the read fills the string in place; a smaller count
  // is treated as an error below.
  bytes.resize(stat.size);
  zip_int64_t got = zip_source_read(target, bytes.data(), bytes.size());
  zip_source_close(target);
  zip_source_free(target);
  if (got != static_cast<zip_int64_t>(bytes.size())) {
    throw std::runtime_error("zip builder: short read of the built archive");
  }
  return bytes;
}

// Takes the archive by value and returns the altered copy, so the caller's original stays intact.
// Only the first entry with the name is changed.
std::string CorruptCrc(std::string archive, const std::string& name) {
  constexpr uint32_t kEndOfDirectory = 0x06054b50;
  constexpr uint32_t kDirectoryEntry = 0x02014b50;
  constexpr size_t kEndRecordSize = 22;
  if (archive.size() < kEndRecordSize) throw std::runtime_error("zip builder: not an archive");
  size_t end = archive.size() - kEndRecordSize;
  // The end record is 22 bytes plus an optional comment, so the search starts 22 bytes before the
  // end and moves back until the signature matches. Without a comment the first try hits.
  while (Read32(archive, end) != kEndOfDirectory) {
    if (end == 0) throw std::runtime_error("zip builder: no end of central directory");
    --end;
  }
  // In the end record, offset 10 holds the number of entries and offset 16 the position of the
  // central directory.
  uint16_t count = Read16(archive, end + 10);
  size_t at = Read32(archive, end + 16);
  for (uint16_t i = 0; i < count; ++i) {
    if (Read32(archive, at) != kDirectoryEntry)
      throw std::runtime_error("zip builder: bad central directory");
    uint16_t name_length = Read16(archive, at + 28);
    uint16_t extra_length = Read16(archive, at + 30);
    uint16_t comment_length = Read16(archive, at + 32);
    if (archive.compare(at + 46, name_length, name) == 0 && name_length == name.size()) {
      Flip32(archive, at + 16);
      // The directory entry keeps its CRC at offset 16 and the local header's position at offset
      // 42; the local header keeps its CRC at offset 14. Flipping both copies keeps them equal, so
      // a reader comparing the headers sees no mismatch.
      Flip32(archive, Read32(archive, at + 42) + 14);
      return archive;
    }
    // A directory entry is 46 fixed bytes and three variable fields: with the name "a.txt" and no
    // extra field or comment, the next one starts 51 bytes on.
    at += 46 + name_length + extra_length + comment_length;
  }
  throw std::runtime_error("zip builder: no entry " + name);
}

bool MethodSupported(ZipBuilder::Method method) {
  // The 1 asks about compressing, the direction Build needs.
  return zip_compression_method_supported(LibzipMethod(method), 1) != 0;
}

}  // namespace fakes
