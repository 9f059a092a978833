/*
 * Tests sealing secrets with a per-user key file under a temporary home. protect writes text with
 * a protected:v1: prefix and a fresh nonce each time, and creates the key on first use. unprotect
 * reverses it and fails on any changed byte, a different key or a missing key, and it never
 * creates a key. is_protected tells sealed text from plain text.
 */
#include "platform/protect.hpp"
#include "support/result_assertions.hpp"
#include "support/temp_home.hpp"

#include <thread>
#include <vector>

// The fixture supplies home_ and the mode_of and write_text helpers used below.
class Protect : public TempHome {};

TEST_F(Protect, RoundTripsWithAFreshNonceEachTime) {
  // An empty secret, and one holding a NUL and a 0xff byte, must round-trip too; the explicit
  // length 9 keeps the leading NUL in the string.
  for (const std::string& secret :
       {std::string(), std::string("tok_abc-123"), std::string("\0\xff binary", 9)}) {
    auto first = platform::protect(secret);
    auto second = platform::protect(secret);
    ASSERT_OK(first);
    ASSERT_OK(second);
    EXPECT_TRUE(first.value().starts_with("protected:v1:"));
    EXPECT_TRUE(platform::is_protected(first.value()));
    // Two seals of the same secret differ, which shows a new nonce on each call.
    EXPECT_NE(first.value(), second.value());
    auto back = platform::unprotect(first.value());
    ASSERT_OK(back);
    EXPECT_EQ(back.value(), secret);
  }
  EXPECT_FALSE(platform::is_protected("tok_abc-123"));
}

TEST_F(Protect, KeyFileIsPrivate) {
  ASSERT_OK(platform::protect("s"));
  // The first protect above created the key file at this path.
  const auto key = home_ / ".corvane" / "token.key";
  EXPECT_EQ(platform::protection_key_path(), key);
  // Both the key and its folder are limited to the owner.
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);
  // The key is stored as 32 raw bytes.
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  // Nothing else is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(Protect, ChangedTextOrKeyFails) {
  auto sealed = platform::protect("tok_secret");
  ASSERT_OK(sealed);
  std::string text = sealed.value();
  const std::size_t last = text.size() - 3; // inside the tag, before any padding
  std::string flipped = text;
  // Changing one character of the tag must make unprotect fail; picking B when the character is
  // already A makes sure it really changes.
  flipped[last] = flipped[last] == 'A' ? 'B' : 'A';
  // Also refused: cut-off text, an empty body, short or malformed bodies, and text that was never
  // sealed.
  const std::string cases[] = {flipped,
                               text.substr(0, text.size() - 4),
                               "protected:v1:",
                               "protected:v1:!!!!",
                               "protected:v1:AAAA",
                               "tok_secret"};
  for (const auto& bad : cases)
    EXPECT_FALSE(platform::unprotect(bad).ok()) << bad;

  const auto key = platform::protection_key_path();
  // Putting 32 different bytes in place of the key makes the earlier text unreadable.
  write_text(key, std::string(32, 'k'));
  EXPECT_FALSE(platform::unprotect(text).ok());
  std::filesystem::remove(key);
  auto missing = platform::unprotect(text);
  // With the key gone, the operating system's not-found error comes back unchanged.
  EXPECT_ERROR(missing, "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(key)); // unprotecting never makes a key
}

TEST_F(Protect, RacingFirstUsesShareOneKey) {
  // Eight threads call protect at once with no key yet on disk. Every result must unprotect with
  // the one key that is left, so first-use creation must not leave two threads holding different
  // keys.
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  for (auto& slot : sealed)
    threads.emplace_back([&slot] {
      auto result = platform::protect("shared");
      // A failed protect leaves an empty slot, and that empty slot then fails the unprotect check
      // below.
      slot = result.ok() ? result.value() : "";
    });
  for (auto& thread : threads)
    thread.join();
  for (const auto& text : sealed) {
    auto back = platform::unprotect(text);
    ASSERT_OK(back);
    EXPECT_EQ(back.value(), "shared");
  }
}

TEST_F(Protect, DamagedKeyFileFails) {
  // A key file of the wrong length is reported as damaged, not replaced.
  write_text(platform::protection_key_path(), "short");
  auto sealed = platform::protect("s");
  EXPECT_ERROR(sealed, "the token protection key file is damaged");
}
