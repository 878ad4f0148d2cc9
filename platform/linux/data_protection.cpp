/*
 * Seals bytes with AES-256-GCM under one random key that lives in a file and is cached in memory
 * after its first use. Seal and Unseal both get the key through LoadKey, which reads the file and,
 * for Seal only, moves an unusable file aside and makes a new key. A sealed text is the nonce,
 * then the ciphertext, then the tag, and both directions rely on that layout. A mutex guards the
 * cached key and the file handling in LoadKey; the encryption itself runs outside it on a copy of
 * the key.
 */
#include "platform/data_protection.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

#include "common/log.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

using tolvane::Fail;
using tolvane::Result;

// These sizes fix both the key file's length and the layout of sealed bytes, so changing one makes
// existing key files or sealed texts unreadable.
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
using Key = std::array<unsigned char, kKeySize>;

// Frees the cipher context on every return path. The allocation may fail, so users check `ctx` for
// null before the first call.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

class KeyFileProtection : public DataProtection {
 public:
  explicit KeyFileProtection(std::string path) : path_(std::move(path)) {}

  Result<std::string> Seal(std::string_view plain) override {
    auto key = LoadKey(true);
    if (!key) return std::unexpected(key.error());
    // GCM ciphertext is as long as its plain text, so the size is known up front: 5 plain bytes
    // give 12 + 5 + 16 = 33.
    std::string out(kNonceSize + plain.size() + kTagSize, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    // The nonce is written straight into the front of the output and drawn afresh for each call,
    // because GCM loses its protection when a nonce repeats under one key.
    if (RAND_bytes(bytes, kNonceSize) != 1) return Fail("data protection: no random bytes");
    CipherCtx c;
    int len = 0;
    if (c.ctx == nullptr ||
        EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key->data(), bytes) != 1 ||
        EVP_EncryptUpdate(c.ctx, bytes + kNonceSize, &len,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, bytes + kNonceSize + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize,
                            bytes + kNonceSize + plain.size()) != 1) {
      return Fail("data protection: sealing failed");
    }
    return out;
  }

  Result<std::string> Unseal(std::string_view sealed) override {
    // Keeps the subtraction below from wrapping around. Exactly 28 bytes is allowed: that is an
    // empty plain text, sealed.
    if (sealed.size() < kNonceSize + kTagSize) return Fail("data protection: not sealed");
    auto key = LoadKey(false);
    if (!key) return std::unexpected(key.error());
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    // Undoes the layout of Seal: 33 sealed bytes leave n = 5, with the tag starting at offset 17.
    size_t n = sealed.size() - kNonceSize - kTagSize;
    std::string out(n, '\0');
    std::array<unsigned char, kTagSize> tag;
    std::memcpy(tag.data(), in + kNonceSize + n, kTagSize);
    CipherCtx c;
    int len = 0;
    // The tag must be set before the final call, which is the one that checks it. Until then `out`
    // holds unverified bytes; a mismatch drops them and returns only the error.
    if (c.ctx == nullptr ||
        EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key->data(), in) != 1 ||
        EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                          in + kNonceSize, static_cast<int>(n)) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &len) != 1) {
      return Fail("data protection: not sealed by this key");
    }
    return out;
  }

 private:
  // What the key file holds: a key, nothing (no file), or something that can
  // never serve as one (`unusable` says what).
  struct Stored {
    std::optional<Key> key;
    // Empty both when a key was read and when no file exists; LoadKey tells a missing file from a
    // damaged one by this.
    std::string unusable;

    static Stored Unusable(std::string why) { return {std::nullopt, std::move(why)}; }
  };

  // Errors are what may pass (no descriptors left, an I/O failure); what
  // lies at the path and cannot be a key is told by `unusable`.
  Result<Stored> ReadKeyFile() const {
    // O_NONBLOCK keeps the open from hanging when a FIFO without a writer lies at the path; the
    // file type check below then turns it down.
    UniqueFd fd(open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid()) {
      const int err = errno;
      struct stat link {};
      // open follows links and lstat does not, so ENOENT with a successful lstat means a dangling
      // link. It must not pass for "no file", since the O_EXCL create in MakeKeyFile would fail on
      // it.
      if (err == ENOENT && lstat(path_.c_str(), &link) != 0) return Stored{};
      if (err == ENOENT) return Stored::Unusable("a link to nothing");
      // Reporting these as unusable would make the next Seal move a good key aside, and everything
      // sealed under it could no longer be opened.
      if (err == EMFILE || err == ENFILE || err == ENOMEM || err == EIO || err == EINTR) {
        return Fail(OsError("data protection: cannot read key file " + path_, err));
      }
      return Stored::Unusable(std::strerror(err));
    }
    struct stat st {};
    if (fstat(fd.Get(), &st) != 0) {
      return Fail(OsError("data protection: cannot read key file " + path_, errno));
    }
    if (!S_ISREG(st.st_mode)) return Stored::Unusable("not a file");
    // Checked before reading, so that a longer file is refused too and not cut to its first 32
    // bytes.
    if (st.st_size != static_cast<off_t>(kKeySize)) {
      return Stored::Unusable(fmt::format("{} bytes, not {}", st.st_size, kKeySize));
    }
    Key key{};
    ssize_t got = read(fd.Get(), key.data(), key.size());
    if (got < 0) return Fail(OsError("data protection: cannot read key file " + path_, errno));
    if (got != static_cast<ssize_t>(key.size())) {
      return Stored::Unusable(fmt::format("{} bytes, not {}", got, kKeySize));
    }
    return Stored{key, {}};
  }

  // Returns the cached key, or reads it from the file. With `create` false nothing on disk is
  // changed: a missing or damaged file is an error. The lock is held throughout, so two threads
  // sealing for the first time through one object can't both make a key.
  Result<Key> LoadKey(bool create) {
    std::lock_guard lock(mutex_);
    if (key_) return *key_;
    auto stored = ReadKeyFile();
    if (!stored) return std::unexpected(stored.error());
    if (!stored->key) {
      if (!stored->unusable.empty()) {
        if (!create) {
          return Fail("data protection: damaged key file " + path_ + ": " + stored->unusable);
        }
        // What was sealed under it is lost either way; keeping the file
        // would refuse every new seal too, so no login could succeed.
        auto aside = MoveAside();
        // If the damaged file can't be moved, no new key is made and the seal fails.
        if (!aside) return std::unexpected(aside.error());
        tolvane::log::Printf(
            "data protection: key file {} was damaged ({}); moved it to {} and made a new key",
            path_, stored->unusable, *aside);
      } else if (!create) {
        return Fail("data protection: no key file " + path_);
      }
      // Reached only when no file was found or the damaged one has just been moved, so the path is
      // expected to be free.
      auto made = MakeKeyFile();
      if (!made) return std::unexpected(made.error());
      stored->key = *made;
    }
    // Set only after success, so a failed load is tried again on the next call. Once set, later
    // changes to the file go unnoticed by this object.
    key_ = *stored->key;
    return *key_;
  }

  // Renames the key file to a free name beside it and returns that name.
  Result<std::string> MoveAside() const {
    // At time 1700000000 the names tried for "/d/key" are "/d/key.damaged-1700000000", then the
    // same with "-1" up to "-99".
    const std::string base = fmt::format("{}.damaged-{}", path_, std::time(nullptr));
    for (int n = 0; n < 100; ++n) {
      std::string target = n == 0 ? base : fmt::format("{}-{}", base, n);
      // RENAME_NOREPLACE makes the check for a free name and the rename one step, so an earlier
      // damaged file is not overwritten.
      int err = renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0
                    ? 0
                    : errno;
      if (err == EINVAL) {
        // A file system without the flag: the free name is checked first.
        if (access(target.c_str(), F_OK) == 0) {
          // Treated like a refusal by the flag itself, so the loop goes on to the next name.
          err = EEXIST;
        } else {
          err = rename(path_.c_str(), target.c_str()) == 0 ? 0 : errno;
        }
      }
      if (err == 0) return target;
      if (err != EEXIST) {
        return Fail(
            OsError("data protection: cannot move the damaged key file " + path_ + " aside", err));
      }
    }
    return Fail("data protection: no free name to move the damaged key file " + path_ + " to");
  }

  // Writes a new random key to the path and returns it, or returns the key another process put
  // there first. The mode is given at creation, so the file is at no time open to other users.
  Result<Key> MakeKeyFile() const {
    Key key{};
    if (RAND_bytes(key.data(), key.size()) != 1) return Fail("data protection: no random bytes");
    // O_EXCL: when two daemons race for the first key, the loser reads the winner's.
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int err = errno;
      if (err == EEXIST) {
        auto other = ReadKeyFile();
        if (!other) return std::unexpected(other.error());
        if (other->key) return *other->key;
      }
      return Fail("data protection: cannot create key file " + path_ + ": " + std::strerror(err));
    }
    ssize_t put = write(fd, key.data(), key.size());
    // The key is flushed before it is handed out, so that nothing gets sealed under a key that is
    // still only in the page cache.
    bool ok = put == static_cast<ssize_t>(key.size()) && fsync(fd) == 0;
    close(fd);
    if (!ok) {
      // A short file left behind would count as a damaged key on the next load.
      unlink(path_.c_str());
      return Fail("data protection: cannot write key file " + path_);
    }
    return key;
  }

  std::string path_;
  std::mutex mutex_;
  std::optional<Key> key_;
};

}  // namespace

std::shared_ptr<DataProtection> NewKeyFileProtection(std::string key_path) {
  return std::make_shared<KeyFileProtection>(std::move(key_path));
}

}  // namespace platform
