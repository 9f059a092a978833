// The display-free parts of the desktop layer: the grant, embedded files, start at sign-in.
#include "platform/autostart.hpp"
#include "platform/desktop/embedded.hpp"
#include "platform/desktop/grant.hpp"

#include <brotli/encode.h>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <vector>

namespace {

using namespace platform::desktop;
using Json = platform::json::Value;

const Grant grant{.window = "main", .events = {"connection-status", "tool-called", "tool-enabled"}};

TEST(Grant, DecidesEveryKindOfCall) {
  struct Case {
    std::string command;
    Json args;
    std::string expected; // "app", "listen", "unlisten" or the refusal
  };
  const std::vector<Case> cases = {
      {"get_config", Json::object(), "app"},
      {"anything_else", Json::object(), "app"},
      {"plugin:event|listen", {{"event", "tool-called"}}, "listen"},
      {"plugin:event|unlisten", {{"event", "tool-enabled"}, {"eventId", 3}}, "unlisten"},
      {"plugin:event|listen",
       {{"event", "tray-clicked"}},
       "Command plugin:event|listen not allowed by ACL"},
      {"plugin:event|listen", Json::object(), "Command plugin:event|listen not allowed by ACL"},
      {"plugin:event|emit",
       {{"event", "tool-called"}},
       "Command plugin:event|emit not allowed by ACL"},
      {"plugin:window|close", Json::object(), "Command plugin:window|close not allowed by ACL"},
      {"plugin:autostart|enable", Json::object(),
       "Command plugin:autostart|enable not allowed by ACL"},
  };
  for (const auto& c : cases) {
    const auto decision = check_call(grant, c.command, c.args);
    std::string got;
    if (std::holds_alternative<AppCommand>(decision))
      got = "app";
    else if (std::holds_alternative<Listen>(decision))
      got = "listen";
    else if (std::holds_alternative<Unlisten>(decision))
      got = "unlisten";
    else
      got = std::get<Refused>(decision).message;
    EXPECT_EQ(got, c.expected) << c.command << " " << c.args.dump();
  }
}

TEST(Grant, OtherWindowsMayNotSubscribe) {
  const auto decision = check_call(Grant{}, "plugin:event|listen", {{"event", "tool-called"}});
  ASSERT_TRUE(std::holds_alternative<Refused>(decision));
}

std::vector<std::uint8_t> compress(const std::string& text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(11, 22, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

TEST(EmbeddedFiles, DecompressPerRequestWithTheirContentType) {
  const std::string page(100000, 'x');
  const auto page_stream = compress(page);
  const auto script_stream = compress("export {};\n");
  std::vector<std::uint8_t> truncated(page_stream.begin(), page_stream.begin() + 10);
  const std::vector<EmbeddedFile> files = {
      {"/index.html", page_stream},
      {"/main.js", script_stream},
      {"/broken.js", truncated},
  };
  const auto index = serve_embedded(files, "/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->bytes, page);
  EXPECT_EQ(index->content_type, "text/html");
  const auto script = serve_embedded(files, "/main.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->bytes, "export {};\n");
  EXPECT_EQ(script->content_type, "text/javascript");
  EXPECT_FALSE(serve_embedded(files, "/broken.js"));
  EXPECT_FALSE(serve_embedded(files, "/other.html"));
  EXPECT_FALSE(serve_embedded(files, "index.html"));
}

class AutostartTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "corvane-autostart-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(pattern.data()));
    folder_ = pattern;
    setenv("XDG_CONFIG_HOME", folder_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(folder_);
  }
  std::filesystem::path folder_;
};

TEST_F(AutostartTest, EnableWritesTheUsersEntryAndDisableRemovesIt) {
  const platform::Autostart autostart("corvane", "/opt/My Apps/corvane",
                                      {"--a%b", "say \"hi\"", "C:\\x"});
  EXPECT_EQ(autostart.entry_path(), folder_ / "autostart" / "corvane.desktop");
  EXPECT_FALSE(autostart.is_enabled());
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_TRUE(autostart.is_enabled());
  std::ifstream in(autostart.entry_path());
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("[Desktop Entry]\nType=Application\n"), std::string::npos);
  EXPECT_NE(text.str().find("\nExec=\"/opt/My Apps/corvane\" \"--a%%b\" \"say \\\\\"hi\\\\\"\" "
                            "\"C:\\\\\\\\x\"\n"),
            std::string::npos)
      << text.str();
  ASSERT_TRUE(autostart.disable().ok());
  EXPECT_FALSE(autostart.is_enabled());
  EXPECT_TRUE(autostart.disable().ok());
}

} // namespace
