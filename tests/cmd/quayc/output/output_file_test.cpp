/*
 * Opens outputs on a real file system, with real pipes and FIFOs, and checks which name is used
 * and what happens to the files already there. CreateServerOutput creates a file under a free
 * name, trying numbered alternatives, while OpenUserOutput opens the path as given, following
 * links and keeping existing bytes. OutputIsStdout and CheckOutputTarget compare a path with
 * descriptors passed in as standard output and as logs, so the process's own standard output is
 * not involved. Tests work in a temporary directory of their own, which lets them compare its
 * complete listing.
 */
#include "cmd/quayc/output/output_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quayc/output/output_name.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Directory order is unspecified, so the names are sorted, and the expected lists must be written
// in sorted order too. Links are listed under their own names, dangling ones included.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Returns void because ASSERT macros can be used only in such a function; a failure leaves this
// helper, not the test that called it.
void writeAll(core::File& f, std::string_view bytes) {
  auto r = f.WriteAt(bytes, 0);
  ASSERT_FALSE(r.err) << r.err.Message();
}

TEST(CreateServerOutput, NeverWritesThroughWhatIsThere) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> before;
    const char* opened;  // the name the bytes went to
    std::vector<std::string> after;
    const char* existing = "";  // what made a.bin unusable
  };
  // The last field names what blocked the first choice, not the later ones: in the final row
  // a.bin.1 is skipped because of its state file, yet a.bin is still what is reported.
  const Case cases[] = {
      {"free name", [](const TempDir&) {}, "a.bin", {"a.bin"}},
      {"existing file",
       [](const TempDir& d) { WriteFile(d / "a.bin", "old contents"); },
       "a.bin.1",
       {"a.bin", "a.bin.1"},
       "a.bin"},
      {"existing file and first alternatives",
       [](const TempDir& d) {
         // Files put under these names begin with "old", because the check at the end of the loop
         // compares their first three bytes.
         WriteFile(d / "a.bin", "old");
         WriteFile(d / "a.bin.1", "old 1");
         WriteFile(d / "a.bin.2", "old 2");
       },
       "a.bin.3",
       {"a.bin", "a.bin.1", "a.bin.2", "a.bin.3"},
       "a.bin"},
      {"symbolic link to a file elsewhere",
       [](const TempDir& d) {
         fs::create_directory(d / "outside");
         WriteFile(d / "outside/target", "precious");
         // Opening a.bin for writing in the ordinary way would go through this link and change the
         // target, which lies outside the names the test expects to be touched.
         fs::create_symlink(d / "outside/target", d / "a.bin");
       },
       "a.bin.1",
       {"a.bin", "a.bin.1", "outside"},
       "a.bin"},
      {"dangling symbolic link",
       [](const TempDir& d) { fs::create_symlink(d / "nowhere", d / "a.bin"); },
       "a.bin.1",
       {"a.bin", "a.bin.1"},
       "a.bin"},
      {"directory",
       [](const TempDir& d) { fs::create_directory(d / "a.bin"); },
       "a.bin.1",
       {"a.bin", "a.bin.1"},
       "a.bin"},
      // A name is free only with its state file and that file's temporary:
      // a state file found beside a new output would be read and then
      // overwritten and removed.
      {"state file of a free name",
       [](const TempDir& d) { WriteFile(d / "a.bin.rapt", "old state"); },
       "a.bin.1",
       {"a.bin.1", "a.bin.rapt"},
       "a.bin.rapt"},
      {"temporary state file of a free name",
       [](const TempDir& d) { WriteFile(d / "a.bin.rapt.tmp", "old state"); },
       "a.bin.1",
       {"a.bin.1", "a.bin.rapt.tmp"},
       "a.bin.rapt.tmp"},
      {"dangling symbolic link at the state file's name",
       [](const TempDir& d) { fs::create_symlink(d / "nowhere", d / "a.bin.rapt"); },
       "a.bin.1",
       {"a.bin.1", "a.bin.rapt"},
       "a.bin.rapt"},
      {"existing file, and the state file of the first alternative",
       [](const TempDir& d) {
         WriteFile(d / "a.bin", "old");
         WriteFile(d / "a.bin.1.rapt", "old state");
       },
       "a.bin.2",
       {"a.bin", "a.bin.1.rapt", "a.bin.2"},
       "a.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.before(dir);
    output::OpenedOutput out = output::CreateServerOutput(dir.Path().string(), "a.bin");
    ASSERT_FALSE(out.Err) << out.Err.Message();
    EXPECT_EQ(out.Name, c.opened);
    EXPECT_EQ(out.Existing, c.existing);
    // Writing through the returned file and reading back by name proves that Name and File refer
    // to the same file.
    writeAll(out.File, "new");
    EXPECT_EQ(ReadFile(dir / c.opened), "new");
    EXPECT_EQ(namesIn(dir.Path()), c.after);
    // Only the row with the link to a file elsewhere creates this target.
    if (fs::exists(dir / "outside/target")) {
      EXPECT_EQ(ReadFile(dir / "outside/target"), "precious");
    }
    for (const char* mine : {"a.bin", "a.bin.rapt", "a.bin.rapt.tmp", "a.bin.1.rapt"}) {
      // symlink_status looks at the entry itself, so links and directories are passed over and
      // only regular files are compared. The opened name is left out because it now holds "new".
      if (fs::is_regular_file(fs::symlink_status(dir / mine)) && c.opened != std::string(mine)) {
        EXPECT_EQ(ReadFile(dir / mine).substr(0, 3), "old") << mine;
      }
    }
  }
}

TEST(CreateServerOutput, NoFreeNameIsAnError) {
  TempDir dir;
  WriteFile(dir / "a.bin", "0");
  for (int i = 1; i <= 3; ++i) WriteFile(dir / ("a.bin." + std::to_string(i)), "i");
  // The 3 is the highest number tried, so a.bin and its three alternatives, all taken here, are
  // the whole choice.
  output::OpenedOutput out = output::CreateServerOutput(dir.Path().string(), "a.bin", 3);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err.Message(), "no free name for \"a.bin\": it and a.bin.1 to a.bin.3 all exist");
  EXPECT_FALSE(out.File.IsOpen());
  // Still the four files made above: the failed search leaves nothing behind.
  EXPECT_EQ(namesIn(dir.Path()).size(), 4u);

  // Names whose state files alone exist are not free either.
  TempDir companions;
  // The first name is blocked by a state file and the alternatives by temporary ones, so both
  // kinds count. No output file exists, which is why the message gains its second half.
  WriteFile(companions / "a.bin.rapt", "0");
  for (int i = 1; i <= 3; ++i) {
    WriteFile(companions / ("a.bin." + std::to_string(i) + ".rapt.tmp"), "i");
  }
  out = output::CreateServerOutput(companions.Path().string(), "a.bin", 3);
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(out.Err.Message(),
            "no free name for \"a.bin\": it and a.bin.1 to a.bin.3 all exist, or their state "
            "files do");
  EXPECT_EQ(namesIn(companions.Path()).size(), 4u);
}

TEST(CreateServerOutput, OtherFailuresEndAtOnceWithThePathEscaped) {
  TempDir dir;
  // The escape byte is part of the directory's name; the message must show it as the four
  // characters \x1b and never send it raw to a terminal. The directory does not exist, and the
  // error names a.bin, not a numbered alternative, because another name would not help.
  const std::string missing = (dir / "missing\x1b[2J").string();
  output::OpenedOutput out = output::CreateServerOutput(missing, "a.bin");
  EXPECT_EQ(out.Err.Message(),
            "open " + (dir / "missing\\x1b[2J" / "a.bin").string() + ": No such file or directory");
}

TEST(CreateServerOutput, ARefusedNameNeverReachesTheFileSystem) {
  TempDir dir;
  WriteFile(dir / "target", "precious");
  // The literal with the escape is split in two because b is a hexadecimal digit and would
  // otherwise be read as part of \x1b.
  for (std::string name : {"../target", ".bashrc", "config.json", "target.rapt",
                           "a\x1b"
                           "b",
                           "", "."}) {
    SCOPED_TRACE(testing::PrintToString(name));
    // The directory sub does not exist, so a name that got as far as an open would fail with an
    // open error. Getting the message of CheckOutputName instead shows that the name was refused
    // first.
    output::OpenedOutput out = output::CreateServerOutput((dir / "sub").string(), name);
    EXPECT_EQ(out.Err.Message(), output::CheckOutputName(name).Message());
    EXPECT_FALSE(out.File.IsOpen());
  }
  EXPECT_EQ(namesIn(dir.Path()), std::vector<std::string>{"target"});
  // In the working directory, a bare name is opened as it stands.
  const fs::path previous = fs::current_path();
  // The working directory belongs to the whole process, so it is put back right after the call,
  // before any check.
  fs::current_path(dir.Path());
  output::OpenedOutput out = output::CreateServerOutput(".", "target");
  fs::current_path(previous);
  EXPECT_EQ(out.Name, "target.1");
  EXPECT_EQ(namesIn(dir.Path()), (std::vector<std::string>{"target", "target.1"}));
}

TEST(OpenUserOutput, OpensWhatIsThereAndNeverTruncates) {
  TempDir dir;
  fs::create_directory(dir / "outside");
  WriteFile(dir / "outside/target", "old contents");
  fs::create_symlink(dir / "outside/target", dir / "link");
  output::OpenedOutput out = output::OpenUserOutput((dir / "link").string());
  ASSERT_FALSE(out.Err) << out.Err.Message();
  writeAll(out.File, "new");
  // Three bytes written at offset 0 turn "old contents" into "new contents"; a truncating open
  // would have left just "new".
  EXPECT_EQ(ReadFile(dir / "outside/target"), "new contents") << "a name the user gave is followed";

  out = output::OpenUserOutput((dir / "fresh").string());
  ASSERT_FALSE(out.Err);
  EXPECT_TRUE(fs::exists(dir / "fresh"));

  out = output::OpenUserOutput((dir / "no\ndir/x").string());
  EXPECT_EQ(out.Err.Message(),
            "open " + (dir / "no\\x0adir/x").string() + ": No such file or directory");
}

TEST(OutputIsStdout, OnlyStandardOutputThatTakesNoPositionalWrites) {
  TempDir dir;
  WriteFile(dir / "file", "");
  auto [file, err] = core::File::Open((dir / "file").string(), O_WRONLY);
  ASSERT_FALSE(err);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  core::File pipeRead(fds[0], "pipe"), pipeWrite(fds[1], "pipe");
  // On Linux this path leads to the pipe behind the descriptor, which gives standard output a name
  // in the file system.
  const std::string pipeName = "/proc/self/fd/" + std::to_string(fds[1]);
  struct Case {
    std::string path;
    int stdoutFd;
    bool want;
  };
  // "-" means standard output even when that is a regular file. Any other path counts only if it
  // is the very pipe standard output is: the same pipe name gives false once standard output is
  // the file.
  const Case cases[] = {
      {"-", file.Fd(), true},
      {"-", fds[1], true},
      {pipeName, fds[1], true},
      {pipeName, file.Fd(), false},
      // A regular file takes positional writes: written as any other file.
      {(dir / "file").string(), file.Fd(), false},
      {"/dev/null", file.Fd(), false},
      {(dir / "absent").string(), fds[1], false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Made with false because the descriptor belongs to another File and later rows use it again.
    const core::File stdoutFile(c.stdoutFd, "standard output", false);
    EXPECT_EQ(output::OutputIsStdout(c.path, stdoutFile), c.want);
  }
}

TEST(OpenUserOutput, StandardOutputAndFifosAreOpenedForWritingInOrder) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  core::File pipeRead(fds[0], "pipe"), pipeWrite(fds[1], "pipe");
  output::OpenedOutput out =
      output::OpenUserOutput("-", {}, core::File(fds[1], "standard output", false));
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_TRUE(output::InOrderOnly(out.File));
  EXPECT_NE(out.File.Fd(), fds[1]) << "a descriptor of its own";
  ASSERT_FALSE(out.File.Write("to stdout").err);
  char buf[16];
  // "to stdout" is 9 bytes, and they arrive at the read end of the pipe that was passed as
  // standard output.
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 9);

  // A FIFO without a reader: the open waits for one, and a stop ends it.
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::stop_source stop;
  // The stop comes from another thread, since the open below keeps this one waiting.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  out = output::OpenUserOutput(fifo.string(), stop.get_token());
  stopper.join();
  // This is the text of ENXIO, which a non-blocking open for writing gives on a FIFO without a
  // reader.
  EXPECT_EQ(out.Err.Message(), "open " + fifo.string() + ": No such device or address");
  // With a reader it opens for writing alone: the reader sees its end.
  auto [reader, err] = core::File::Open(fifo.string(), O_RDONLY | O_NONBLOCK);
  ASSERT_FALSE(err);
  // The reader above is opened with O_NONBLOCK because a plain open for reading would itself wait
  // for a writer.
  out = output::OpenUserOutput(fifo.string());
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_TRUE(output::InOrderOnly(out.File));
  ASSERT_FALSE(out.File.Write("abc").err);
  // Has to come before the last read: end of file, a read of 0, is reported only when no writer is
  // left. Had the output been opened for reading and writing elsewhere, or stayed open, that read
  // would fail instead.
  ASSERT_FALSE(out.File.Close());
  EXPECT_EQ(::read(reader.Fd(), buf, sizeof buf), 3);
  EXPECT_EQ(::read(reader.Fd(), buf, sizeof buf), 0) << "no writer left";
}

TEST(CheckOutputTarget, RefusesTheFilesTheLogGoesTo) {
  TempDir dir;
  WriteFile(dir / "stdout.txt", "");
  WriteFile(dir / "log.txt", "");
  WriteFile(dir / "other.txt", "");
  fs::create_symlink(dir / "stdout.txt", dir / "link");
  auto [out, err1] = core::File::Open((dir / "stdout.txt").string(), O_WRONLY);
  auto [log, err2] = core::File::Open((dir / "log.txt").string(), O_WRONLY);
  ASSERT_FALSE(err1 || err2);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  core::File pipeRead(pipeFds[0], "pipe"), pipeWrite(pipeFds[1], "pipe");
  // Holds pointers, so log must outlive the checks below.
  const std::vector<const core::File*> logs = {&log};

  struct Case {
    std::string path;
    // A negative value stands for the null device as standard output, which is opened after the
    // table.
    int stdoutFd;
    const char* error;  // "" when accepted
  };
  // Names the read end, while the row using it passes the write end as standard output, so the
  // match must be on the pipe and not on the descriptor number.
  const std::string procPipe = "/proc/self/fd/" + std::to_string(pipeFds[0]);
  const Case cases[] = {
      {(dir / "stdout.txt").string(), out.Fd(), "is standard output, where the log lines go"},
      {(dir / "link").string(), out.Fd(), "is standard output, where the log lines go"},
      {(dir / "log.txt").string(), out.Fd(), "is the log file"},
      {(dir / "other.txt").string(), out.Fd(), ""},
      {(dir / "absent").string(), out.Fd(), ""},
      {"", out.Fd(), ""},
      // Standard output a pipe, and the output that same pipe.
      {procPipe, pipeFds[1], "is standard output, where the log lines go"},
      // The null device is never refused, even when it is standard output.
      {"/dev/null", -1, ""},
  };
  auto [null, err3] = core::File::Open("/dev/null", O_WRONLY);
  ASSERT_FALSE(err3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const core::File console(c.stdoutFd < 0 ? null.Fd() : c.stdoutFd, "standard output", false);
    core::Error err = output::CheckOutputTarget(c.path, logs, console);
    if (*c.error == '\0') {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // The message begins with the path as the caller gave it: for the link it names the link,
      // not the file it leads to.
      EXPECT_EQ(err.Message(), "output \"" + c.path + "\" " + c.error);
    }
  }
}

}  // namespace
