// InOrderWriter on Windows: bytes reach a pipe in order, a stop ends a write
// the reader does not take at once, and a reader gone is said as such.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include "cmd/quayc/output/in_order_writer.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

struct Pipe {
  Pipe() {
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!::CreatePipe(&r, &w, nullptr, 4096)) throw std::runtime_error("CreatePipe");
    read = core::File(reinterpret_cast<core::File::Native>(r), "pipe");
    write = core::File(reinterpret_cast<core::File::Native>(w), "pipe");
  }
  core::File read;
  core::File write;
};

TEST(InOrderWriterWindows, BytesReachAPipeInOrder) {
  Pipe pipe;
  const std::string bytes = testsupport::RandomBytes(3 << 20, 5);
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      auto r = pipe.read.Read(buf);
      if (r.err) return;
      got.append(buf, r.n);
    }
  });
  {
    output::InOrderWriter writer(pipe.write);
    std::stop_source stop;
    EXPECT_FALSE(writer.Write(bytes, stop.get_token()));
  }
  ASSERT_FALSE(pipe.write.Close());
  reader.join();
  EXPECT_TRUE(got == bytes) << got.size() << " bytes";
}

TEST(InOrderWriterWindows, AStopEndsAWriteTheReaderDoesNotTake) {
  Pipe pipe;  // nobody reads: a write past the pipe's buffer blocks
  output::InOrderWriter writer(pipe.write);
  std::stop_source stop;
  core::Error err;
  const auto started = std::chrono::steady_clock::now();
  std::thread writing([&] { err = writer.Write(std::string(1 << 20, 'x'), stop.get_token()); });
  std::this_thread::sleep_for(200ms);
  stop.request_stop();
  writer.Wake();
  writing.join();
  EXPECT_EQ(err, output::ErrWriteStopped) << err.Message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // A stop requested before the write: nothing is written.
  EXPECT_EQ(writer.Write("late", stop.get_token()), output::ErrWriteStopped);
}

TEST(InOrderWriterWindows, AReaderGoneIsSaid) {
  Pipe pipe;
  ASSERT_FALSE(pipe.read.Close());
  output::InOrderWriter writer(pipe.write);
  std::stop_source stop;
  EXPECT_EQ(writer.Write("bytes", stop.get_token()), output::ErrReaderGone);
}

}  // namespace
