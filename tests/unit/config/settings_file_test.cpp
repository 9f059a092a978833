/*
 * Tests how AppConfig is saved to and loaded from the settings file in the profile folder under
 * HOME. save writes the pretty form with the token replaced by a protected value, creating the
 * folder with mode 0700 and the file and key with 0600. When a write stops part way, the former
 * file survives with no temporary left beside it. load gives none when the file is missing and
 * reads a clear token as it is. It fails on a tampered token, on unreadable text, or when a folder
 * stands where the file should be.
 */
#include "config/app_config.hpp"
#include "platform/protect.hpp"
#include "support/result_assertions.hpp"
#include "support/temp_home.hpp"

#include <csignal>
#include <sys/resource.h>

using config::AppConfig;
using config::ToolAuthMode;

namespace {

AppConfig sample() {
  return {"6a1f9c2e-8d4b-4f7a-9e3c-2b5d7f1a0c4e",
          "ana",
          "tok_Zx81-abc_DEF",
          "pro",
          {{"write_file", ToolAuthMode::PreAuthorized}, {"shell_exec", ToolAuthMode::Disabled}},
          {"mouse_move"}};
}

// Counts every entry in the folder, hidden ones included, so a leftover temporary file would show
// up in the count.
std::size_t entries_in(const std::filesystem::path& folder) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder),
                                                std::filesystem::directory_iterator()));
}

} // namespace

class SettingsFile : public TempHome {};

TEST_F(SettingsFile, PathFollowsTheProfileFolderAtEveryCall) {
  // config_path reads HOME at each call, so setting HOME to /elsewhere moves the path under
  // /elsewhere at once.
  EXPECT_EQ(config::config_path(), settings_path());
  test_support::ScopedEnv elsewhere("HOME", "/elsewhere");
  EXPECT_EQ(config::config_path(), std::filesystem::path("/elsewhere/.corvane/app-config.json"));
}

TEST_F(SettingsFile, NoFileLoadsNoneAndCreatesNothing) {
  auto loaded = AppConfig::load();
  ASSERT_OK(loaded);
  EXPECT_FALSE(loaded.value().has_value());
  // load must not create the profile folder when it finds no file.
  EXPECT_FALSE(std::filesystem::exists(home_ / ".corvane"));
}

TEST_F(SettingsFile, SaveThenLoadGivesAnEqualRecord) {
  const AppConfig config = sample();
  ASSERT_OK(config.save());
  EXPECT_EQ(mode_of(home_ / ".corvane"), 0700u);
  // The settings file and the key file both get mode 0600.
  EXPECT_EQ(mode_of(settings_path()), 0600u);
  EXPECT_EQ(mode_of(home_ / ".corvane" / "token.key"), 0600u);
  // The settings file and the key, no temporary file left behind.
  EXPECT_EQ(entries_in(home_ / ".corvane"), 2u);

  auto loaded = AppConfig::load();
  ASSERT_OK(loaded);
  ASSERT_TRUE(loaded.value().has_value());
  EXPECT_EQ(*loaded.value(), config);
}

TEST_F(SettingsFile, FileHoldsThePrettyFormWithTheTokenProtected) {
  // A longer earlier file leaves nothing of its tail.
  write_text(settings_path(), std::string(4096, ' '));
  const AppConfig config = sample();
  ASSERT_OK(config.save());
  const std::string text = read_text(settings_path());
  // The clear token must not appear anywhere in the saved text.
  EXPECT_EQ(text.find(config.token), std::string::npos);
  auto stored = AppConfig::parse(text);
  ASSERT_OK(stored);
  EXPECT_TRUE(platform::is_protected(stored.value().token));
  AppConfig expected = config;
  // The expected text is the pretty form with the stored, protected token in place of the clear
  // one, so every other byte must match exactly.
  expected.token = stored.value().token;
  EXPECT_EQ(text, expected.pretty());
  EXPECT_TRUE(text.ends_with("\n}"));
}

TEST_F(SettingsFile, ClearTokenLoadsAndIsProtectedByTheNextSave) {
  write_text(settings_path(), R"({"device_id":"d","username":"u","token":"tok_clear_42",)"
                              R"("plan":"p","legacy":{"x":[1]}})");
  auto loaded = AppConfig::load();
  ASSERT_OK(loaded);
  ASSERT_TRUE(loaded.value().has_value());
  EXPECT_EQ(loaded.value()->token, "tok_clear_42");
  ASSERT_OK(loaded.value()->save());
  const std::string text = read_text(settings_path());
  EXPECT_EQ(text.find("tok_clear_42"), std::string::npos);
  EXPECT_EQ(text.find("legacy"), std::string::npos);
  auto again = AppConfig::load();
  ASSERT_OK(again);
  EXPECT_EQ(again.value()->token, "tok_clear_42");
}

TEST_F(SettingsFile, TamperedTokenFailsToLoad) {
  ASSERT_OK(sample().save());
  std::string text = read_text(settings_path());
  // Picks the character four places past the protected:v1: prefix and swaps it between x and y, so
  // the character always changes.
  const auto at = text.find("protected:v1:") + std::string("protected:v1:").size() + 4;
  text[at] = text[at] == 'x' ? 'y' : 'x';
  write_text(settings_path(), text);
  auto loaded = AppConfig::load();
  EXPECT_FALSE(loaded.ok());
  EXPECT_EQ(read_text(settings_path()), text); // loading never rewrites
}

TEST_F(SettingsFile, UnreadableFilesAreErrors) {
  const struct {
    const char* what;
    std::string content;
    std::string error;
  } cases[] = {
      {"invalid UTF-8", "{\"device_id\":\"\xff\"}", "stream did not contain valid UTF-8"},
      {"empty", "", "syntax error"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value"},
      {"missing member", R"({"device_id":"d"})", "missing field `username`"},
      {"NUL and garbage after the record",
       std::string(R"({"device_id":"d","username":"u","token":"t","plan":"p"})") + '\0' + "junk",
       "syntax error"},
  };
  for (const auto& c : cases) {
    write_text(settings_path(), c.content);
    auto loaded = AppConfig::load();
    ASSERT_FALSE(loaded.ok()) << c.what;
    EXPECT_NE(loaded.error().find(c.error), std::string::npos) << c.what << ": " << loaded.error();
  }
  // A folder at the file's path must give the operating system's error text, with code 21.
  std::filesystem::remove(settings_path());
  std::filesystem::create_directory(settings_path());
  auto folder = AppConfig::load();
  EXPECT_ERROR(folder, "Is a directory (os error 21)");
}

TEST_F(SettingsFile, ProfileFolderThatIsAFileFailsSaveAndLoadsNone) {
  const auto file = home_ / "plain";
  write_text(file, "x");
  // With HOME pointing at a plain file, save cannot create the profile folder (error 20), while
  // load treats the unreachable file as missing and gives none.
  test_support::ScopedEnv profile("HOME", file.string());
  auto saved = sample().save();
  EXPECT_ERROR(saved, "Not a directory (os error 20)");
  auto loaded = AppConfig::load();
  ASSERT_OK(loaded);
  EXPECT_FALSE(loaded.value().has_value());
}

TEST_F(SettingsFile, InterruptedWriteLeavesTheFormerFileIntact) {
  AppConfig former = sample();
  former.enabled_tools.clear();
  ASSERT_OK(former.save());
  const std::string before = read_text(settings_path());

  // A file-size limit below the new text makes the write stop part way, as a full disk would.
  AppConfig longer = sample();
  longer.enabled_tools.assign(200, "a_fairly_long_tool_name");
  rlimit saved_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
  const auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit = saved_limit;
  // The limit is 100 bytes above the former file's size, well below the text with 200 long tool
  // names. SIGXFSZ is ignored so that the write returns error 27 instead of ending the process.
  // The limit and the handler are both restored right after save, before its result is checked.
  limit.rlim_cur = before.size() + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto result = longer.save();
  ::setrlimit(RLIMIT_FSIZE, &saved_limit);
  std::signal(SIGXFSZ, saved_handler);

  EXPECT_ERROR(result, "File too large (os error 27)");
  EXPECT_EQ(read_text(settings_path()), before);
  EXPECT_EQ(entries_in(home_ / ".corvane"), 2u);
  auto loaded = AppConfig::load();
  ASSERT_OK(loaded);
  EXPECT_EQ(*loaded.value(), former);
}

TEST_F(SettingsFile, SaveClearsTemporariesThatAKilledSaveLeftBehind) {
  ASSERT_OK(sample().save());
  const auto folder = home_ / ".corvane";
  // The leftover named .app-config.json.Ab3dE9 must be removed by the next save, while
  // .app-config.json.keep must stay.
  write_text(folder / ".app-config.json.Ab3dE9", "{\"device_id\": \"cut sh");
  write_text(folder / ".app-config.json.keep", "not one of ours");
  ASSERT_OK(sample().save());
  EXPECT_FALSE(std::filesystem::exists(folder / ".app-config.json.Ab3dE9"));
  EXPECT_TRUE(std::filesystem::exists(folder / ".app-config.json.keep"));
}

TEST_F(SettingsFile, UnprotectableTokenWritesNothing) {
  ASSERT_OK(sample().save());
  const std::string before = read_text(settings_path());
  // With a damaged key file, protecting the token fails, and the settings file must keep its
  // former text.
  write_text(platform::protection_key_path(), "damaged");
  auto result = sample().save();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(read_text(settings_path()), before);
}
