/*
 * A GoogleTest fixture that points HOME at its own scratch folder during each test and puts the
 * old value back afterwards. The folder is created with the fixture, before SetUp, and removed
 * after TearDown. Helpers read and write files there and report permission bits.
 */
#pragma once
// Points HOME at a fresh temporary folder for the lifetime of a test, so that the settings file and
// the protection key land there.
#include "support/scratch_dir.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <string>

class TempHome : public ::testing::Test {
protected:
  // Remembers the old HOME, or nothing when it was unset, so that TearDown can restore or unset
  // it.
  void SetUp() override {
    if (const char* home = std::getenv("HOME"))
      saved_home_ = home;
    home_ = scratch_.path();
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_)
      ::setenv("HOME", saved_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

  // Only meaningful after SetUp has filled home_.
  std::filesystem::path settings_path() const { return home_ / ".corvane" / "app-config.json"; }

  static std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Creates missing parent folders first, so a test can write the settings file before .corvane
  // exists.
  static void write_text(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // Keeps only the nine permission bits, so a file created with 0600 reads back as 0600.
  static unsigned mode_of(const std::filesystem::path& path) {
    return static_cast<unsigned>(std::filesystem::status(path).permissions()) & 0777u;
  }

  test_support::ScratchDir scratch_{"corvane-home"};
  std::filesystem::path home_;
  std::optional<std::string> saved_home_;
};
