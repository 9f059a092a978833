#pragma once
// Sends file descriptor 2 to a temporary file for the object's life, so that a test can read
// what the code under test wrote to standard error.
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace test_support {

class StderrCapture {
public:
  StderrCapture() {
    char name[] = "/tmp/corvane-stderr-XXXXXX";
    file_ = ::mkostemp(name, O_CLOEXEC);
    if (file_ < 0)
      throw std::runtime_error("cannot make a file for standard error");
    ::unlink(name);
    std::fflush(stderr);
    saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    ::dup2(file_, STDERR_FILENO);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  std::string text() const {
    std::string content;
    char buffer[4096];
    for (off_t offset = 0;;) {
      const ssize_t n = ::pread(file_, buffer, sizeof buffer, offset);
      if (n <= 0)
        return content;
      content.append(buffer, static_cast<std::size_t>(n));
      offset += n;
    }
  }

private:
  int file_ = -1;
  int saved_ = -1;
};

} // namespace test_support
