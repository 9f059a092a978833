/*
 * Seals secrets with AES-256-GCM under a key tied to this machine, and opens them again. `key_for`
 * reads a 32-byte key file from the profile folder, creating it only for `protect`. It then
 * derives the working key from that file with HKDF-SHA256, using the machine id as salt. `protect`
 * writes the mark followed by base64 of nonce, ciphertext and tag, with the mark authenticated as
 * additional data. `unprotect` reverses these steps and reports every malformed, truncated,
 * tampered or wrongly keyed input as the same `damaged` error. `create_private_folders` makes
 * mode-0700 folders recursively for the key file.
 */
#include "platform/protect.hpp"

#include "platform/base64.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

// The mark both identifies protected text and is fed to GCM as additional data, so a ciphertext
// placed under a different prefix fails to open.
constexpr std::string_view mark = "protected:v1:";
constexpr std::string_view key_info = "corvane token protection";
// The sizes are 32 bytes for AES-256, the usual 12-byte GCM nonce and a full 16-byte tag.
constexpr std::size_t key_size = 32;
constexpr std::size_t nonce_size = 12;
constexpr std::size_t tag_size = 16;

using Key = std::array<unsigned char, key_size>;

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct KdfFree {
  void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

Err os_error(int error_number) {
  return Err{os_error_text(error_number)};
}

// The key file's bytes; the error carries errno in `missing` when the file does not exist.
Result<Key> read_key(const std::filesystem::path& path, bool& missing) {
  missing = false;
  // O_NOFOLLOW makes a symbolic link at the key path fail to open, and that failure does not count
  // as missing.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) {
    // Only ENOENT counts as missing, so a key file that exists but cannot be read is never
    // replaced by a new key.
    missing = errno == ENOENT;
    return os_error(errno);
  }
  Key key;
  std::size_t filled = 0;
  // One byte more than a key, so that a longer file is noticed.
  std::array<unsigned char, key_size + 1> buffer;
  // Reads until end of file or until 33 bytes have arrived. A 31-byte or a 40-byte file therefore
  // ends up with `filled` not equal to 32 and is reported as damaged.
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data() + filled, buffer.size() - filled);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return os_error(errno);
    }
    if (got == 0)
      break;
    filled += static_cast<std::size_t>(got);
    if (filled == buffer.size())
      break;
  }
  if (filled != key_size)
    return Err{"the token protection key file is damaged"};
  std::copy_n(buffer.begin(), key_size, key.begin());
  return key;
}

// Writes a fresh key under a temporary name and links it into place, so that the key file never
// exists half written and a concurrent creator's key wins without being overwritten.
Result<Key> create_key(const std::filesystem::path& path) {
  const auto folder = path.parent_path();
  TRY(create_private_folders(folder));
  Key key;
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
    return Err{"no random bytes are available"};
  // mkostemp replaces the XXXXXX. The temporary file sits in the same folder so that `link` stays
  // within one filesystem.
  std::string temp_name = (folder / ".token.key.XXXXXX").string();
  UniqueFd fd(::mkostemp(temp_name.data(), O_CLOEXEC));
  if (!fd)
    return os_error(errno);
  Result<void> written =
      write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  // The key reaches the disk before it gets its real name, so the linked file is never short after
  // a crash.
  if (written && ::fsync(fd.get()) != 0)
    written = os_error(errno);
  bool taken = false;
  // Unlike `rename`, `link` fails with EEXIST instead of replacing a key that another process
  // created first.
  if (written && ::link(temp_name.c_str(), path.c_str()) != 0) {
    taken = errno == EEXIST;
    written = os_error(errno);
  }
  ::unlink(temp_name.c_str());
  // Losing the race means reading the winner's key, which was complete before it was linked.
  if (taken) {
    bool missing = false;
    return read_key(path, missing);
  }
  TRY(std::move(written));
  // Syncing the folder makes the new directory entry durable.
  TRY(sync_folder(folder));
  return key;
}

// The machine id binds the working key to this computer; without one the key file alone counts.
std::string machine_id() {
  UniqueFd fd(::open("/etc/machine-id", O_RDONLY | O_CLOEXEC));
  if (!fd)
    return {};
  char buffer[128];
  // A single read of at most 128 bytes; the trailing newline and spaces are trimmed.
  const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
  if (got <= 0)
    return {};
  std::string id(buffer, static_cast<std::size_t>(got));
  while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
    id.pop_back();
  return id;
}

Result<Key> working_key(const Key& file_key) {
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf)
    return Err{"HKDF is not available"};
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx)
    return Err{"HKDF is not available"};
  std::string salt = machine_id();
  std::string info(key_info);
  char digest[] = "SHA256";
  // OSSL_PARAM takes non-const pointers, hence the writable copies of the key and the digest name.
  Key file_key_copy = file_key;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, file_key_copy.data(),
                                        file_key_copy.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end(),
  };
  Key derived;
  if (EVP_KDF_derive(ctx.get(), derived.data(), derived.size(), params) != 1)
    return Err{"the token protection key cannot be derived"};
  return derived;
}

Result<Key> key_for(bool create_when_missing) {
  const auto path = protection_key_path();
  bool missing = false;
  Result<Key> file_key = read_key(path, missing);
  // Only a missing file is created, and only for `protect`. `unprotect` fails instead, since a
  // fresh key could not open older text.
  if (!file_key && missing && create_when_missing)
    file_key = create_key(path);
  return working_key(TRY(std::move(file_key)));
}

// The same error is returned for a wrong prefix, bad base64, a short payload or a failed tag
// check.
const Err damaged{"the protected token cannot be unprotected"};

} // namespace

std::filesystem::path protection_key_path() {
  // Falls back to the current folder when there is no profile folder.
  return profile_folder().value_or(".") / ".corvane" / "token.key";
}

Result<void> create_private_folders(const std::filesystem::path& folder) {
  if (folder.empty())
    return {};
  if (::mkdir(folder.c_str(), 0700) == 0)
    return {};
  const int error_number = errno;
  struct stat info {};
  // EEXIST is accepted only when the path is a directory; an existing folder keeps its mode.
  if (error_number == EEXIST && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
    return {};
  // Recursion happens only on ENOENT and while a distinct parent exists, so it stops at the root
  // or at a bare relative name.
  if (error_number != ENOENT || !folder.has_relative_path() || folder.parent_path() == folder)
    return os_error(error_number);
  TRY(create_private_folders(folder.parent_path()));
  // Tolerating EEXIST here lets a concurrent creator make the same folder first.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return os_error(errno);
  return {};
}

bool is_protected(std::string_view text) {
  return text.starts_with(mark);
}

Result<std::string> protect(std::string_view secret) {
  const Key key = TRY(key_for(/*create_when_missing=*/true));
  // The buffer holds nonce, ciphertext and tag in that order; GCM's ciphertext is as long as the
  // secret. For example, a 20-byte secret gives 48 bytes, which become 64 base64 characters.
  std::vector<unsigned char> sealed(nonce_size + secret.size() + tag_size);
  unsigned char* nonce = sealed.data();
  unsigned char* cipher = nonce + nonce_size;
  unsigned char* tag = cipher + secret.size();
  // A fresh random nonce for every call keeps a nonce from being reused under the same key.
  if (RAND_bytes(nonce, static_cast<int>(nonce_size)) != 1)
    return Err{"no random bytes are available"};
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  const bool sealed_ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &length,
                        reinterpret_cast<const unsigned char*>(mark.data()),
                        static_cast<int>(mark.size())) &&
      EVP_EncryptUpdate(ctx.get(), cipher, &length,
                        reinterpret_cast<const unsigned char*>(secret.data()),
                        static_cast<int>(secret.size())) &&
      EVP_EncryptFinal_ex(ctx.get(), cipher + length, &length) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size), tag);
  if (!sealed_ok)
    return Err{"the token cannot be protected"};
  std::string text(mark);
  append_base64(text, sealed);
  return text;
}

Result<std::string> unprotect(std::string_view protected_text) {
  if (!is_protected(protected_text))
    return damaged;
  auto sealed = decode_base64(protected_text.substr(mark.size()));
  // The payload needs at least 28 bytes; exactly 28 means an empty secret.
  if (!sealed || sealed->size() < nonce_size + tag_size)
    return damaged;
  // The key is read here but never created.
  const Key key = TRY(key_for(/*create_when_missing=*/false));
  const std::size_t cipher_size = sealed->size() - nonce_size - tag_size;
  unsigned char* nonce = sealed->data();
  unsigned char* cipher = nonce + nonce_size;
  unsigned char* tag = cipher + cipher_size;
  std::string secret(cipher_size, '\0');
  auto* plain = reinterpret_cast<unsigned char*>(secret.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int length = 0;
  const bool opened =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length,
                        reinterpret_cast<const unsigned char*>(mark.data()),
                        static_cast<int>(mark.size())) &&
      EVP_DecryptUpdate(ctx.get(), plain, &length, cipher, static_cast<int>(cipher_size)) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size), tag) &&
      EVP_DecryptFinal_ex(ctx.get(), plain + length, &length) == 1;
  if (!opened)
    return damaged;
  return secret;
}

} // namespace platform
