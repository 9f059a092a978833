#pragma once
// Per-user protection of a secret kept in a file, standing in for the per-user data protection
// that Linux lacks: AES-256-GCM under a key that is derived from a random key file readable only
// by the user and from this computer's machine id. Another process of the same user can read the
// key file, so this keeps the secret from other users, from copies of the settings file taken
// elsewhere and from a casual look at the file, not from the user's own programs.
//
// Plain blocking calls; any thread may call them. Two first calls racing to create the key file
// end with the same key.
#include "platform/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// The key file: the profile folder (or "." without one), then ".corvane", then "token.key".
std::filesystem::path protection_key_path();

// The protected form: a mark that relay tokens cannot carry ("protected:v1:") followed by the
// standard Base64 of nonce, ciphertext and tag. Creates the key file on first use.
Result<std::string> protect(std::string_view secret);
// The secret back from its protected form. Fails when the key file is missing or differs, the
// computer differs, or the text was changed.
Result<std::string> unprotect(std::string_view protected_text);
// Whether the text carries the protected form's mark.
bool is_protected(std::string_view text);

// Creates the folder and any missing parents, each new one with mode 0700; an existing folder is
// fine. The error is the operating system's text.
Result<void> create_private_folders(const std::filesystem::path& folder);

} // namespace platform
