#include "platform/data_protection.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

namespace platform {
namespace {

using tolvane::Fail;
using tolvane::Result;

constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
using Key = std::array<unsigned char, kKeySize>;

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
    std::string out(kNonceSize + plain.size() + kTagSize, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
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
    if (sealed.size() < kNonceSize + kTagSize) return Fail("data protection: not sealed");
    auto key = LoadKey(false);
    if (!key) return std::unexpected(key.error());
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    size_t n = sealed.size() - kNonceSize - kTagSize;
    std::string out(n, '\0');
    std::array<unsigned char, kTagSize> tag;
    std::memcpy(tag.data(), in + kNonceSize + n, kTagSize);
    CipherCtx c;
    int len = 0;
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
  // The key from the file; nullopt when there is no file.
  Result<std::optional<Key>> ReadKeyFile() const {
    Key key{};
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return std::optional<Key>();
      return Fail("data protection: cannot read key file " + path_ + ": " + std::strerror(errno));
    }
    ssize_t got = read(fd, key.data(), key.size());
    close(fd);
    if (got != static_cast<ssize_t>(key.size())) {
      return Fail("data protection: damaged key file " + path_);
    }
    return std::optional<Key>(key);
  }

  Result<Key> LoadKey(bool create) {
    std::lock_guard lock(mutex_);
    if (key_) return *key_;
    auto stored = ReadKeyFile();
    if (!stored) return std::unexpected(stored.error());
    if (!*stored && !create) return Fail("data protection: no key file " + path_);
    if (!*stored) {
      auto made = MakeKeyFile();
      if (!made) return std::unexpected(made.error());
      *stored = *made;
    }
    key_ = **stored;
    return *key_;
  }

  Result<Key> MakeKeyFile() const {
    Key key{};
    if (RAND_bytes(key.data(), key.size()) != 1) return Fail("data protection: no random bytes");
    // O_EXCL: when two daemons race for the first key, the loser reads the winner's.
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) {
        auto other = ReadKeyFile();
        if (!other) return std::unexpected(other.error());
        if (*other) return **other;
      }
      return Fail("data protection: cannot create key file " + path_ + ": " + std::strerror(errno));
    }
    ssize_t put = write(fd, key.data(), key.size());
    bool ok = put == static_cast<ssize_t>(key.size()) && fsync(fd) == 0;
    close(fd);
    if (!ok) {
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
