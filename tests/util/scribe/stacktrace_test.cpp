#include "util/scribe/stacktrace.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <utility>

namespace scribe {

// Out of line and not a tail call, so that it keeps a frame of its own in
// optimised builds too.
[[gnu::noinline]] std::vector<Frame> traceThroughHelper(int limit) {
  std::vector<Frame> frames = GetStacktrace(limit);
  // The volatile store has to happen after the call returns, so the compiler cannot turn the call
  // into a jump, which would drop this function's frame from the trace.
  volatile int afterTheCall = 0;
  (void)afterTheCall;
  return frames;
}

// The body of a thread: its caller is the C++ library's thread machinery.
[[gnu::noinline]] void traceOnThread(std::vector<Frame>& frames) {
  // The result goes out through the reference because std::thread discards what its function
  // returns.
  frames = traceThroughHelper(0);
  volatile int afterTheCall = 0;
  (void)afterTheCall;
}

namespace {

// A negative limit differs from 0, which asks for the whole visible stack.
TEST(StacktraceTest, NegativeLimitGivesNoFrames) { EXPECT_TRUE(GetStacktrace(-1).empty()); }

TEST(StacktraceTest, FirstFrameIsTheCaller) {
  // The call and __LINE__ stand in one expression on one line, so that line is the one the frame
  // must report. Splitting the statement would break the Source check below.
  const auto [frames, line] = std::pair(GetStacktrace(0), __LINE__);
  ASSERT_FALSE(frames.empty());
  // gtest turns TEST(Suite, Name) into a class Suite_Name_Test with a method TestBody. As a method
  // it is named by its type alone, without the namespaces around it.
  EXPECT_EQ(frames[0].Function, "StacktraceTest_FirstFrameIsTheCaller_Test.TestBody");
  EXPECT_EQ(frames[0].Source, fmt::format("{}:{}", __FILE__, line));
  EXPECT_EQ(frames[0].String(), frames[0].Source);
}

TEST(StacktraceTest, LimitBoundsTheFrames) {
  const std::vector<Frame> all = traceThroughHelper(0);
  // ASSERT guards the indexing of all[0] and all[1] below. The upper bound of 32 holds even though
  // the caller set no limit.
  ASSERT_GE(all.size(), 2u);
  EXPECT_LE(all.size(), 32u);
  EXPECT_EQ(all[0].Function, "scribe/traceThroughHelper");
  EXPECT_EQ(all[1].Function, "StacktraceTest_LimitBoundsTheFrames_Test.TestBody");
  // No frame may belong to the tracer itself or to a system header. A Source that starts with a
  // colon would be a line number without a file.
  for (const Frame& frame : all) {
    SCOPED_TRACE(frame.Function + " at " + frame.Source);
    EXPECT_EQ(frame.Function.find("GetStacktrace"), std::string::npos);
    EXPECT_FALSE(frame.Source.starts_with("/usr/include/"));
    EXPECT_FALSE(frame.Source.starts_with(":"));
  }

  // A limit keeps the innermost frames: 1 gives the helper alone, 2 adds this test.
  for (int limit : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "limit " << limit);
    const std::vector<Frame> some = traceThroughHelper(limit);
    ASSERT_EQ(some.size(), static_cast<std::size_t>(limit));
    for (int i = 0; i < limit; ++i) {
      // Only the names are compared. The two traces start from different lines of this test, so
      // the Source of the second frame differs.
      EXPECT_EQ(some[static_cast<std::size_t>(i)].Function,
                all[static_cast<std::size_t>(i)].Function);
    }
  }
}

TEST(StacktraceTest, RuntimeFramesAreHidden) {
  // Below the thread's body lie only the thread machinery of the C++ library
  // and the C library's thread start: none of it may show.
  std::vector<Frame> frames;
  // std::ref is needed because std::thread copies its arguments and would not pass a copy to a
  // plain reference. join makes sure the frames are written before they are read.
  std::thread(traceOnThread, std::ref(frames)).join();
  // Exactly the two functions of this file. The thread starts traceOnThread directly, as a lambda
  // around it could add a frame of its own.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].Function, "scribe/traceThroughHelper");
  EXPECT_EQ(frames[1].Function, "scribe/traceOnThread");
}

TEST(StacktraceTest, FrameHidden) {
  struct hiddenCase {
    std::string_view source;
    std::string_view object;
    bool hidden;
  };
  const hiddenCase cases[] = {
      {"/work/cmd/quayc/client.cpp", "/work/build/rapt", false},
      {"/work/cmd/quayc/client.cpp", "", false},
      {"", "/work/build/rapt", true},
      {"/usr/include/c++/12/bits/std_function.h", "/work/build/rapt", true},
      {"/usr/include/boost/stacktrace/stacktrace.hpp", "/work/build/rapt", true},
      {"/usr/lib/gcc/x86_64-linux-gnu/12/include/stddef.h", "", true},
      {"../sysdeps/nptl/libc_start_call_main.h", "/lib/x86_64-linux-gnu/libc.so.6", true},
      {"../nptl/pthread_create.c", "/usr/lib/x86_64-linux-gnu/libc.so.6", true},
      // Run-time libraries linked into the program itself (a static Windows
      // build) were compiled apart, by relative paths.
      {"./mingw-w64-libraries/winpthreads/src/thread.c", "C:\\rapt\\rapt.exe", true},
      {"../../../src/libstdc++-v3/src/c++11/thread.cc", "", true},
      {"C:\\src\\cmd\\quayc\\client.cpp", "C:\\rapt\\rapt.exe", false},
      {"/work/util/scribe/logger.cpp", "/work/build/rapt", true},
      {"/work/util/scribe/relay/printer.cpp", "", true},
      {"C:\\src\\util\\scribe\\logger.cpp", "", true},
      {"/work/tests/util/scribe/logger_test.cpp", "", false},
      {"C:\\src\\tests\\util\\scribe\\logger_test.cpp", "", false},
      {"/work/util/scribe/_examples/main.cpp", "", false},
      {"/work/util/scribe/integration.cpp", "", false},
      {"/work/util/scribe/integration.h", "", true},
      {"/work/util/scribe/logger_test.h", "", true},
  };
  for (const hiddenCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "source " << c.source << " object " << c.object);
    EXPECT_EQ(frameHidden(c.source, c.object), c.hidden);
  }
}

TEST(StacktraceTest, ShortenFunctionName) {
  struct shortenCase {
    std::string_view full;
    std::string_view want;
  };
  // A demangled name does not say whether a qualifier is a type or a namespace. In these rows an
  // owner with a capital first letter, with template arguments or with the same name as its
  // function is joined by a dot, and a plain lower-case one by a slash. Only the nearest owner
  // stays: a::b::c::f(int) becomes c/f. Return types, parameters, template arguments, ABI tags and
  // qualifiers such as const are dropped.
  const shortenCase cases[] = {
      // Methods: Type.method.
      {"scribe::Writer::Write(std::basic_string_view<char, std::char_traits<char> >)",
       "Writer.Write"},
      {"env::Config::GetLogLevel[abi:cxx11]() const", "Config.GetLogLevel"},
      {"quayc::Downloader::Down() &&", "Downloader.Down"},
      {"scribe::Writer::Writer(std::string, long)", "Writer.Writer"},
      {"scribe::Writer::~Writer()", "Writer.~Writer"},
      {"scribe::loggerMap::loggerMap()", "loggerMap.loggerMap"},
      {"std::vector<int, std::allocator<int> >::push_back(int const&)", "vector.push_back"},
      {"void scribe::Logger::Logf<int, char const*>(unsigned int, char const*, int&&, char "
       "const*&&)",
       "Logger.Logf"},
      {"char const* scribe::Level::name<int>() const", "Level.name"},
      {"(anonymous namespace)::Helper::run()", "Helper.run"},
      {"scribe::Functor::operator()(int) const", "Functor.operator()"},
      {"scribe::Level::operator<(scribe::Level const&) const", "Level.operator<"},
      {"Suite_Name_Test::TestBody()", "Suite_Name_Test.TestBody"},
      // Free functions: namespace/function.
      {"env::Load(std::__cxx11::basic_string<char, std::char_traits<char>, "
       "std::allocator<char> >)",
       "env/Load"},
      {"a::b::c::f(int)", "c/f"},
      {"scribe::String[abi:cxx11](unsigned int)", "scribe/String"},
      {"scribe::(anonymous namespace)::helper(int)", "scribe/helper"},
      {"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > "
       "units::FormatFileSize<long>(long)",
       "units/FormatFileSize"},
      {"scribe::print(int) [clone .cold]", "scribe/print"},
      // Lambdas and local entities follow their function.
      {"quayc::Downloader::Down()::{lambda(int, char const*)#2}::operator()(int, char const*) "
       "const",
       "Downloader.Down.{lambda#2}"},
      {"scribe::f()::{lambda()#1}::operator()() const::{lambda()#1}::operator()() const",
       "scribe/f.{lambda#1}.{lambda#1}"},
      {"scribe::f()::Local::run()", "scribe/f.Local.run"},
      {"main::{lambda()#1}::operator()() const", "main.{lambda#1}"},
      // No owner: the function alone.
      {"main", "main"},
      {"helper(int)", "helper"},
      {"(anonymous namespace)::helper()", "helper"},
      // Unparsable names stay whole.
      {"", ""},
      {"scribe::broken(int", "scribe::broken(int"},
      {"0x1234", "0x1234"},
  };
  for (const shortenCase& c : cases) {
    SCOPED_TRACE(c.full);
    EXPECT_EQ(shortenFunctionName(c.full), c.want);
  }
}

}  // namespace
}  // namespace scribe
