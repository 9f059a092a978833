#include "platform/autostart.hpp"

#include "platform/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

namespace platform {
namespace {

// One argument of an Exec line: quoted, with the characters that the desktop entry format
// reserves inside quotes escaped, and "%" doubled so it is not read as a field code. The line is a
// string value as well, whose own escaping then doubles every backslash once more.
std::string exec_argument(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '\\') {
      quoted += "\\\\\\\\";
      continue;
    }
    if (c == '\n') {
      quoted += "\\n";
      continue;
    }
    if (c == '"' || c == '`' || c == '$')
      quoted += "\\\\";
    if (c == '%')
      quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

} // namespace

Autostart::Autostart(std::string name, std::filesystem::path program, std::vector<std::string> args)
    : name_(std::move(name)), program_(std::move(program)), args_(std::move(args)) {}

Autostart Autostart::for_current_program(std::vector<std::string> args) {
  std::error_code error;
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  std::string name = program.filename().string();
  return Autostart(name.empty() ? "corvane" : name, std::move(program), std::move(args));
}

std::filesystem::path Autostart::entry_path() const {
  std::filesystem::path config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    config = xdg;
  } else {
    config = profile_folder().value_or(".") / ".config";
  }
  return config / "autostart" / (name_ + ".desktop");
}

Result<void> Autostart::enable() const {
  const auto path = entry_path();
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error)
    return Err{error.message()};
  std::string exec = exec_argument(program_.string());
  for (const auto& arg : args_)
    exec += " " + exec_argument(arg);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Version=1.0\n"
      << "Name=" << name_ << "\n"
      << "Exec=" << exec << "\n"
      << "Terminal=false\n"
      << "X-GNOME-Autostart-enabled=true\n";
  out.close();
  if (!out)
    return Err{"cannot write " + path.string()};
  return {};
}

Result<void> Autostart::disable() const {
  std::error_code error;
  std::filesystem::remove(entry_path(), error);
  if (error)
    return Err{error.message()};
  return {};
}

bool Autostart::is_enabled() const {
  std::error_code error;
  return std::filesystem::is_regular_file(entry_path(), error);
}

} // namespace platform
