/*
 * Unit tests for the file tools: expand_tilde, plus read_file and write_file, which each test runs
 * to completion through a Runtime. Each test builds files, folders or pipes in a ScratchDir. Where
 * a path begins with a tilde, ScopedEnv points HOME at a known folder. Failures are compared as
 * whole texts: the tool name, a colon, then the operating system's message with its error number
 * in parentheses.
 */
#include "support/scratch_dir.hpp"
#include "tools/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using platform::Runtime;
using test_support::read_bytes;
using test_support::ScopedCurrentDir;
using test_support::ScopedEnv;
using test_support::ScratchDir;
using test_support::write_bytes;
using tools::ToolOutcome;

namespace {

// block_on drives the returned task to its end on the runtime, so each test can compare outcomes
// directly.
ToolOutcome read(Runtime& runtime, const std::string& path) {
  return runtime.block_on(tools::read_file(path));
}

ToolOutcome write(Runtime& runtime, const std::string& path, const std::string& content) {
  return runtime.block_on(tools::write_file(path, content));
}

// Message for EISDIR, shared by the read and write cases that aim at a folder.
const std::string is_a_directory = "Is a directory (os error 21)";

} // namespace

TEST(ExpandTilde, JoinsTheRestToTheProfileFolder) {
  ScopedEnv home("HOME", "/home/ann");
  struct Case {
    std::string path;
    std::string expanded;
  };
  // The tilde and the one character after it are dropped, and the rest is joined to HOME. A rest
  // that starts with a slash replaces HOME, as "~//etc/hosts" gives "/etc/hosts". A tilde anywhere
  // but first is left alone. The drop is by character, not byte, so the two-byte é of "~é/a" goes
  // whole and leaves "/a".
  const std::vector<Case> cases = {
      {"", ""},
      {"notes/~", "notes/~"},
      {"/etc/hosts", "/etc/hosts"},
      {"~", "/home/ann"},
      {"~/", "/home/ann/"},
      {"~/notes/todo.txt", "/home/ann/notes/todo.txt"},
      {"~\\notes\\todo.txt", "/home/ann/notes\\todo.txt"},
      {"~user/a", "/home/ann/ser/a"},
      {"~é/a", "/a"},
      {"~é", "/home/ann/"},
      {"~//etc/hosts", "/etc/hosts"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tools::expand_tilde(c.path).string(), c.expanded) << c.path;

  // A HOME that already ends in a slash yields no doubled slash.
  ScopedEnv slash_home("HOME", "/home/ann/");
  EXPECT_EQ(tools::expand_tilde("~/a").string(), "/home/ann/a");
}

TEST(ReadFile, GivesTheBytesOrTheOperatingSystemsError) {
  Runtime runtime;
  ScratchDir dir;
  write_bytes(dir / "empty.txt", "");
  write_bytes(dir / "text.txt", "line 1\r\nzwei é 😀\n\n");
  write_bytes(dir / "latin1.txt", "caf\xE9");
  std::filesystem::create_directory(dir / "folder");

  struct Case {
    std::string name;
    ToolOutcome outcome;
  };
  // Content comes back byte for byte, CR LF and blank lines included, but it must be valid UTF-8,
  // so the lone byte 0xE9 is refused.
  const std::vector<Case> cases = {
      {"empty.txt", ToolOutcome::success("")},
      {"text.txt", ToolOutcome::success("line 1\r\nzwei é 😀\n\n")},
      {"latin1.txt", ToolOutcome::error("read_file: stream did not contain valid UTF-8")},
      {"folder", ToolOutcome::error("read_file: " + is_a_directory)},
      {"absent.txt", ToolOutcome::error("read_file: No such file or directory (os error 2)")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read(runtime, (dir / c.name).string()), c.outcome) << c.name;
}

TEST(ReadFile, ExpandsTheTildeToTheProfileFolder) {
  Runtime runtime;
  ScratchDir dir;
  ScopedEnv home("HOME", dir.path().string());
  std::filesystem::create_directories(dir / "docs");
  // By the rule in ExpandTilde, "~user/a" loses "~u" and reads HOME/ser/a, which is why this
  // folder exists.
  std::filesystem::create_directories(dir / "ser");
  write_bytes(dir / "docs" / "a.txt", "in docs");
  write_bytes(dir / "ser" / "a", "in ser");

  EXPECT_EQ(read(runtime, "~/docs/a.txt"), ToolOutcome::success("in docs"));
  EXPECT_EQ(read(runtime, "~user/a"), ToolOutcome::success("in ser"));
  // Each of these resolves to HOME itself, so the read fails as on any folder.
  for (const std::string folder : {"~", "~/", "~é"})
    EXPECT_EQ(read(runtime, folder), ToolOutcome::error("read_file: " + is_a_directory)) << folder;
}

TEST(ReadFile, StopsAtOneHundredMebibytes) {
  Runtime runtime;
  ScratchDir dir;
  // A sparse file just over the cap is refused by its size, before any reading.
  {
    const int fd = ::open((dir / "big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // (100 << 20) + 1 is 104857601 bytes, one byte past 100 MiB.
    ASSERT_EQ(::ftruncate(fd, (off_t{100} << 20) + 1), 0);
    ::close(fd);
  }
  // /dev/zero gives the same text while reporting size zero, so the cap also applies to the bytes
  // read, not only to the reported size.
  const auto too_large = ToolOutcome::error("read_file: file is larger than 100 MiB");
  EXPECT_EQ(read(runtime, (dir / "big").string()), too_large);
  // A device reports no size and never ends.
  EXPECT_EQ(read(runtime, "/dev/zero"), too_large);
}

TEST(ReadFile, DoesNotWaitForAPipeToBeWritten) {
  Runtime runtime;
  ScratchDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // No writer at all: the pipe holds nothing.
  EXPECT_EQ(read(runtime, fifo.string()), ToolOutcome::success(""));
  // A writer that sends nothing yet: the read ends with what the pipe holds now.
  const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  // O_RDWR opens without waiting for a reader. With that writer present but silent, the read fails
  // with EAGAIN instead of waiting for data.
  EXPECT_EQ(read(runtime, fifo.string()),
            ToolOutcome::error("read_file: Resource temporarily unavailable (os error 11)"));
  ::close(writer);
}

TEST(WriteFile, WritesTheExactBytesAndCreatesTheFolders) {
  Runtime runtime;
  ScratchDir dir;
  ScopedEnv home("HOME", dir.path().string());

  const auto nested = dir / "new" / "deeper" / "a.txt";
  // "é" is two bytes in UTF-8, hence "Written 2 bytes". The message gives the path after tilde
  // expansion, and both missing folders are created.
  EXPECT_EQ(write(runtime, "~/new/deeper/a.txt", "é"),
            ToolOutcome::success("Written 2 bytes to " + nested.string()));
  EXPECT_EQ(read_bytes(nested), "é");

  write_bytes(dir / "long.txt", "a longer text that is replaced");
  // The old, longer content is cut away, not overwritten in part.
  EXPECT_EQ(write(runtime, (dir / "long.txt").string(), "short\r\n"),
            ToolOutcome::success("Written 7 bytes to " + (dir / "long.txt").string()));
  EXPECT_EQ(read_bytes(dir / "long.txt"), "short\r\n");

  // Empty content still creates a regular file of size zero.
  EXPECT_EQ(write(runtime, (dir / "empty.txt").string(), ""),
            ToolOutcome::success("Written 0 bytes to " + (dir / "empty.txt").string()));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "empty.txt"));
  EXPECT_EQ(std::filesystem::file_size(dir / "empty.txt"), 0u);
}

TEST(WriteFile, BareFileNameGoesToTheCurrentFolder) {
  Runtime runtime;
  ScratchDir dir;
  ScopedCurrentDir here(dir.path());
  // The message repeats the path as given, not made absolute.
  EXPECT_EQ(write(runtime, "a.txt", "abc"), ToolOutcome::success("Written 3 bytes to a.txt"));
  EXPECT_EQ(read_bytes(dir / "a.txt"), "abc");
  std::vector<std::filesystem::path> entries(std::filesystem::directory_iterator(dir.path()), {});
  // Exactly one entry shows nothing is left in the folder beside a.txt.
  EXPECT_EQ(entries.size(), 1u);
}

TEST(WriteFile, ReportsTheStepThatFailed) {
  Runtime runtime;
  ScratchDir dir;
  write_bytes(dir / "new", "a file where a folder is wanted");

  // "new" is a file, so making the parent folders fails before any write. The error names
  // create_dir and ends with the OS error number.
  const auto blocked = write(runtime, (dir / "new" / "deeper" / "a.txt").string(), "x");
  EXPECT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.text().starts_with("create_dir: ")) << blocked.text();
  EXPECT_TRUE(blocked.text().ends_with(")")) << blocked.text();
  // The file in the way is left unchanged.
  EXPECT_EQ(read_bytes(dir / "new"), "a file where a folder is wanted");

  std::filesystem::create_directory(dir / "folder");
  EXPECT_EQ(write(runtime, (dir / "folder").string(), "x"),
            ToolOutcome::error("write_file: " + is_a_directory));
}

TEST(WriteFile, APathEndingInASlashCreatesOnlyTheFoldersAboveItsLastPart) {
  Runtime runtime;
  ScratchDir dir;
  ScopedCurrentDir here(dir.path());
  // "t2/", "t3//" and "t4/." each end in a folder name, not a file, so the write step itself
  // fails.
  for (const std::string path : {"t1/t2/", "t1/t3//", "t1/t4/."}) {
    const auto outcome = write(runtime, path, "x");
    EXPECT_TRUE(outcome.text().starts_with("write_file: ")) << path << ": " << outcome.text();
  }
  std::vector<std::filesystem::path> made(std::filesystem::recursive_directory_iterator("."), {});
  // Only t1 exists: t2, t3 and t4 count as the last part and are never created as folders.
  EXPECT_EQ(made, std::vector<std::filesystem::path>{"./t1"});
}

TEST(WriteFile, APipeWithoutAReaderFailsAtOnce) {
  Runtime runtime;
  ScratchDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Blocking here would hold the caller until someone opens the pipe.
  EXPECT_EQ(write(runtime, fifo.string(), "lost"),
            ToolOutcome::error("write_file: No such device or address (os error 6)"));
}

TEST(WriteFile, APipeWithAReaderGetsEveryByte) {
  Runtime runtime;
  ScratchDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // O_NONBLOCK lets the reader open without waiting for a writer, so the write below finds a
  // reader already there.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // Far more than the pipe holds: the writer must wait for the reader, not fail when it is full.
  const std::string content(1 << 20, 'p');
  std::string received;
  std::thread drain([&] {
    pollfd ready{reader, POLLIN, 0};
    char chunk[65536];
    for (;;) {
      // Before the writer opens, read also returns 0, so a zero ends the loop only once every byte
      // has arrived. Otherwise poll waits up to 100 ms for more.
      const ssize_t got = ::read(reader, chunk, sizeof chunk);
      if (got > 0)
        received.append(chunk, static_cast<std::size_t>(got));
      else if (got == 0 && received.size() >= content.size())
        break;
      else
        ::poll(&ready, 1, 100);
    }
  });
  EXPECT_EQ(write(runtime, fifo.string(), content),
            ToolOutcome::success("Written 1048576 bytes to " + fifo.string()));
  drain.join();
  ::close(reader);
  // Comparing sizes first reports lengths on a mismatch rather than two megabyte strings.
  EXPECT_EQ(received.size(), content.size());
  EXPECT_EQ(received, content);
}
