// Opening outputs on Windows: the null device written at offsets as a file
// is, a pipe and standard output written in order through a handle of their
// own, names a server chose made new, and the log's files refused.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "cmd/quayc/output/output_file.h"
#include "cmd/quayc/report/safe_text.h"
#include "tests/support/temp_dir.h"

namespace {

class OutputFileWindows : public ::testing::Test {
 protected:
  // Joined as UTF-8 text: a std::filesystem::path made from a narrow string
  // reads it in the ANSI code page on Windows.
  std::string path(std::string_view name) const {
    return dir_.Path().string() + "/" + std::string(name);
  }
  testsupport::TempDir dir_{"rapt-winout"};
};

TEST_F(OutputFileWindows, WhatIsWrittenInOrder) {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  ASSERT_TRUE(::CreatePipe(&r, &w, nullptr, 0));
  core::File reader(reinterpret_cast<core::File::Native>(r), "pipe");
  core::File writer(reinterpret_cast<core::File::Native>(w), "pipe");
  EXPECT_TRUE(output::InOrderOnly(writer));

  output::OpenedOutput null = output::OpenUserOutput("NUL");
  ASSERT_FALSE(null.Err) << null.Err.Message();
  EXPECT_EQ(null.File.Kind(), core::FileKind::kCharDevice);
  EXPECT_FALSE(output::InOrderOnly(null.File)) << "the null device takes writes at offsets";
  EXPECT_FALSE(null.File.WriteAt("dropped", 1 << 20).err);

  output::OpenedOutput file = output::OpenUserOutput(path("out.bin"));
  ASSERT_FALSE(file.Err) << file.Err.Message();
  EXPECT_FALSE(output::InOrderOnly(file.File));

  // "-" is standard output, as a handle of rapt's own.
  output::OpenedOutput out = output::OpenUserOutput("-", {}, writer);
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_NE(out.File.Handle(), writer.Handle());
  EXPECT_TRUE(output::InOrderOnly(out.File));
  EXPECT_TRUE(output::OutputIsStdout("-", writer));
  ASSERT_FALSE(out.File.Write("to stdout").err);
  char buf[16];
  auto got = reader.Read(buf);
  EXPECT_EQ(std::string(buf, got.n), "to stdout");
}

TEST_F(OutputFileWindows, AServersNameIsAlwaysANewFile) {
  testsupport::WriteFile(path("a.bin"), "kept");
  output::OpenedOutput out = output::CreateServerOutput(dir_.Path().string(), "a.bin");
  ASSERT_FALSE(out.Err) << out.Err.Message();
  EXPECT_EQ(out.Name, "a.bin.1");
  EXPECT_EQ(out.Existing, "a.bin");
  EXPECT_EQ(testsupport::ReadFile(path("a.bin")), "kept");
  // Windows' rules apply here: a device's name never reaches the system.
  out = output::CreateServerOutput(dir_.Path().string(), "con.txt");
  EXPECT_EQ(out.Err.Message(), "output name \"con.txt\" is a device's name on Windows");
}

// Paths are quoted as every outside text is: a backslash shows doubled.
TEST_F(OutputFileWindows, TheLogsFilesAreRefused) {
  testsupport::WriteFile(path("console.txt"), "");
  testsupport::WriteFile(path("log.txt"), "");
  auto console = core::File::Open(path("console.txt"), {.access = core::OpenMode::Access::kWrite});
  auto log = core::File::Open(path("log.txt"), {.access = core::OpenMode::Access::kWrite});
  ASSERT_FALSE(console.err || log.err);
  const std::vector<const core::File*> logs = {&log.file};
  EXPECT_EQ(output::CheckOutputTarget(path("console.txt"), logs, console.file).Message(),
            "output " + report::QuoteRemote(path("console.txt")) +
                " is standard output, where the log lines go");
  EXPECT_EQ(output::CheckOutputTarget(path("log.txt"), logs, console.file).Message(),
            "output " + report::QuoteRemote(path("log.txt")) + " is the log file");
  EXPECT_FALSE(output::CheckOutputTarget("NUL", logs, console.file));
  EXPECT_FALSE(output::CheckOutputTarget(path("absent"), logs, console.file));
}

}  // namespace
