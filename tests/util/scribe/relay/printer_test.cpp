/*
 * Drives relay::Printer with outputs that record what they are given, and checks both those writes
 * and what each call returns. A printed value first passes the hijacker, which may store bytes, an
 * error or the mark that it is handled; otherwise a marshaller turns it into bytes. These go
 * straight to the output in direct mode, or into a buffer that is flushed. Handlers are told the
 * result. The fixtures Direct and Buffered cover the two modes, and the later tests cover several
 * outputs and writing from several threads.
 */
#include "util/scribe/relay/printer.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/util/scribe/relay/recording_writer.h"
#include "util/scribe/relay/errors.h"

namespace {

using rapt_test::RecordingWriter;
using Writes = std::vector<std::string>;

// Marshals itself; counts how often it was asked.
struct Text : core::Value, relay::Marshaled {
  explicit Text(std::string s, core::Error e = core::Error())
      : text(std::move(s)), err(std::move(e)) {}
  relay::BytesResult Marshal() const override {
    // Counted before anything is returned, so a call that ends in an error counts too.
    ++calls;
    // Text and error go back together, so a test can let marshalling fail and still hand over
    // bytes, as MarshallingErrorWritesNothing does.
    return {text, err};
  }
  std::string text;
  core::Error err;
  // Mutable because Marshal is const and the printer takes its values as const.
  mutable int calls = 0;
};

// A marshaller of itself, asked through the Marshaler capability.
struct SelfMarshaler : core::Value, relay::Marshaler {
  relay::BytesResult Marshal(const core::Value& v) const override {
    // Compares addresses, so a copy of the value would show up as "another value".
    return {&v == this ? "given itself" : "given another value", core::Error()};
  }
};

// No capability at all.
struct Opaque : core::Value {};

// Makes a marshaller that ignores the value and always gives the same text, which shows in the
// output whether it was the one chosen. The lambda holds its own copy of the text, so it does not
// depend on the argument's lifetime.
relay::MarshalerFunc fallback(std::string text) {
  return relay::MarshalerFunc([text](const core::Value&) {
    return relay::BytesResult{text, core::Error()};
  });
}

TEST(NewPrinter, NamesCountEveryPrinter) {
  // The count belongs to the whole process and other tests make printers too, so everything is
  // measured from here. If it stands at 4, the three printers are called printer_5, console and
  // printer_7.
  const int before = relay::printerCount.load();
  auto unnamed = relay::NewPrinter();
  auto named = relay::NewPrinter("console");
  auto next = relay::NewPrinter("");
  EXPECT_EQ(unnamed->Name(), "printer_" + std::to_string(before + 1));
  EXPECT_EQ(named->Name(), "console");
  EXPECT_EQ(next->Name(), "printer_" + std::to_string(before + 3))
      << "a named printer still advances the count";
  EXPECT_EQ(relay::printerCount.load(), before + 3);
}

TEST(NewPrinter, NoOutputMeansTheNoOpOutput) {
  auto p = relay::NewPrinter("quiet", nullptr);
  EXPECT_EQ(&p->Output(), &relay::NopOutput());
  EXPECT_FALSE(p->IsTerminal());
  // The list has an entry even when no output was given, so code that takes the first one needs no
  // special case.
  ASSERT_EQ(p->outputs().size(), 1u);
  EXPECT_FALSE(p->outputs()[0]->supportColors());
  // Without direct mode the write would only reach the buffer and never try the no-op output.
  p->EnableDirectOutput();
  const auto r = p->Write("dropped");
  // The full length of "dropped": discarding bytes has to look like a complete write, or callers
  // would take it for a short one.
  EXPECT_EQ(r.n, 7u);
  EXPECT_FALSE(r.err);
  EXPECT_FALSE(p->Close()) << "closing a printer succeeds and closes nothing";
}

TEST(NewPrinter, StartsBufferedAndNotSync) {
  RecordingWriter out;
  auto p = relay::NewPrinter("", &out);
  EXPECT_FALSE(p->DirectOutput());
  EXPECT_FALSE(p->IsSync());
  EXPECT_EQ(&p->Output(), &out);
  EXPECT_EQ(&p->outputs()[0]->writer(), &out);
  // Configuration calls chain on the same printer.
  relay::Printer& chained = p->EnableDirectOutput().SetSync(true).Hijack([](relay::Ctx&) {});
  EXPECT_EQ(&chained, p.get());
  EXPECT_TRUE(p->DirectOutput());
  EXPECT_TRUE(p->IsSync());
}

class Direct : public ::testing::Test {
 protected:
  void SetUp() override {
    p = relay::NewPrinter("", &out);
    p->EnableDirectOutput();
  }
  RecordingWriter out;
  // Declared after out and so destroyed before it: the printer refers to that writer and does not
  // own it.
  std::shared_ptr<relay::Printer> p;
};

TEST_F(Direct, WritesGoStraightToTheOutput) {
  EXPECT_EQ(p->Write("abc").n, 3u);
  EXPECT_EQ(out.Writes(), Writes{"abc"});
}

TEST_F(Direct, LineFeedRules) {
  const Text v("value");
  auto r = p->Print(v);
  EXPECT_EQ(r.n, 5);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(out.Writes(), Writes{"value"});

  r = p->Println(v);
  EXPECT_EQ(r.n, 5) << "the line feed is not counted";
  // The record also holds the write of the Print above, so Println itself added the last two
  // entries.
  EXPECT_EQ(out.Writes(), (Writes{"value", "value", "\n"})) << "value then line feed, two writes";

  // A failed first write gets no line feed; the count is still the bytes'.
  const core::Error broken = core::Error::New("broken pipe");
  // The writer still records what it is given while it fails, which is why the attempt can be
  // counted below.
  out.FailWith(broken);
  r = p->Println(v);
  EXPECT_EQ(r.err, broken);
  EXPECT_EQ(r.n, 5);
  // Three writes from before and the failed value. A fifth would be a line feed sent after the
  // failure.
  EXPECT_EQ(out.Writes().size(), 4u);
  EXPECT_EQ(out.Writes().back(), "value");
}

TEST_F(Direct, MarshallerChoice) {
  // No marshaller fits: skipped, nothing written.
  auto r = p->Println(Opaque());
  EXPECT_EQ(r.err, relay::ErrSkipped);
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(out.Writes().empty());

  // The printer has no marshaller of its own yet, so the value's own is the only one that can
  // answer.
  EXPECT_EQ(p->Print(SelfMarshaler()).err, core::Error());
  EXPECT_EQ(out.Writes().back(), "given itself");

  // From here on two marshallers could serve the value below, which is what makes the order
  // visible.
  p->SetMarshaler(fallback("fallback"));
  const Text self("own");
  p->Print(self);
  EXPECT_EQ(out.Writes().back(), "own") << "a Marshaled value marshals itself first";
  p->Print(Opaque());
  EXPECT_EQ(out.Writes().back(), "fallback");
}

TEST_F(Direct, MarshallingErrorWritesNothing) {
  const core::Error bad = core::Error::New("cannot marshal");
  const auto r = p->Println(Text("partial", bad));
  EXPECT_EQ(r.err, bad);
  // "partial" is 7 bytes long, and the count stands beside an error though none of them was
  // written. Buffered mode gives -1 for a failed print instead.
  EXPECT_EQ(r.n, 7) << "direct mode reports the marshaller's bytes";
  EXPECT_TRUE(out.Writes().empty());
}

TEST_F(Direct, HandledValueIsNotWrittenAgain) {
  p->SetSync(true);  // as the logger runs it: the hijacker writes under mu_
  p->Hijack([](relay::Ctx& ctx) {
    // This write runs inside the print that called the hijacker. With sync mode on, it must not
    // wait for a lock which that print already holds, or the test would hang.
    ctx.Printer().Write("rendered line\n");
    // ErrHandled is a signal to the printer and not a failure: the caller gets no error and a
    // count of 0, though a line was written.
    ctx.Store("", relay::ErrHandled);
  });
  const Text v("never marshalled");
  const auto r = p->Println(v);
  EXPECT_EQ(r.n, 0);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(out.Writes(), Writes{"rendered line\n"}) << "no line feed of the printer's own";
  EXPECT_EQ(v.calls, 0);
}

TEST_F(Direct, StoredBytesAreWrittenUnmarshalled) {
  p->Hijack([](relay::Ctx& ctx) { ctx.Store("stored", core::Error()); });
  const Text v("not this");
  const auto r = p->Println(v);
  // The 6 bytes of "stored"; as with a marshalled value, the line feed is written but not counted.
  EXPECT_EQ(r.n, 6);
  EXPECT_EQ(out.Writes(), (Writes{"stored", "\n"}));
  EXPECT_EQ(v.calls, 0);
}

TEST_F(Direct, StoredErrorFailsThePrint) {
  const core::Error rejected = core::Error::New("rejected");
  p->Hijack([&](relay::Ctx& ctx) { ctx.Store("why", rejected); });
  const auto r = p->Println(Text("x"));
  EXPECT_EQ(r.err, rejected);
  // The 3 bytes stored beside the error are counted although nothing reaches the output, just as
  // with a failed marshalling in direct mode.
  EXPECT_EQ(r.n, 3);
  EXPECT_TRUE(out.Writes().empty());
}

TEST_F(Direct, NextWithNothingStoredMarshals) {
  // Next hands on without storing anything, and the printer then has to treat the value as if
  // there were no hijacker, errors included.
  p->Hijack([](relay::Ctx& ctx) { ctx.Next(); });
  EXPECT_EQ(p->Print(Text("as usual")).n, 8);
  EXPECT_EQ(p->Print(Opaque()).err, relay::ErrSkipped);
  EXPECT_EQ(out.Writes(), Writes{"as usual"});
}

TEST_F(Direct, HandlersGetTheirOwnResult) {
  std::vector<relay::PrintResult> seen;
  // The result is taken by value and changed after it was recorded. If both handlers were given
  // the same object, the second would see the changed text.
  p->AddHandler([&](relay::PrintResult r) {
    seen.push_back(r);
    r.Contents = "changed by the first handler";
  });
  p->AddHandler([&](relay::PrintResult r) { seen.push_back(r); });

  const Text ok("fine");
  p->Println(ok);
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.Written, 4);
    EXPECT_EQ(r.Contents, "fine");
    // The pointer leads to the caller's own object. That is why the value has a name here: it has
    // to outlive the print for the comparison to make sense.
    EXPECT_EQ(r.Value, &ok);
    EXPECT_TRUE(r.IsOK());
  }

  seen.clear();
  // This value is a temporary and gone after the statement, so the pointers recorded for it must
  // not be followed.
  p->Println(Opaque());
  ASSERT_EQ(seen.size(), 2u);
  // Handlers are told -1 for a skipped value, while the direct print itself returns 0.
  EXPECT_EQ(seen[0].Written, -1);
  EXPECT_EQ(seen[0].Error, relay::ErrSkipped);
  EXPECT_TRUE(seen[0].IsFailure());
}

class Buffered : public ::testing::Test {
 protected:
  // Direct output stays off, which is how a printer starts.
  void SetUp() override { p = relay::NewPrinter("", &out); }
  RecordingWriter out;
  std::shared_ptr<relay::Printer> p;
};

TEST_F(Buffered, WritesWaitForFlush) {
  p->Write("one ");
  p->Write("two");
  EXPECT_TRUE(out.Writes().empty());
  // Both writes were joined in the buffer, so the output gets them as one.
  auto f = p->Flush();
  EXPECT_EQ(f.b, "one two");
  EXPECT_FALSE(f.err);
  EXPECT_EQ(out.Writes(), Writes{"one two"}) << "one write per flush";

  f = p->Flush();
  EXPECT_EQ(f.b, "");
  EXPECT_EQ(out.Writes(), (Writes{"one two", ""})) << "an empty flush still writes, empty";
}

TEST_F(Buffered, FlushReportsTheOutputError) {
  const core::Error full = core::Error::New("disk full");
  out.FailWith(full);
  p->Write("lost");
  const auto f = p->Flush();
  EXPECT_EQ(f.err, full);
  // The bytes come back even though the output refused them, so a caller can tell what did not get
  // through.
  EXPECT_EQ(f.b, "lost");
}

TEST_F(Buffered, PrintFlushesValueAndLineFeedTogether) {
  const auto r = p->Println(Text("line"));
  // "line" and its line feed make 5. In direct mode the same print would return 4, as the line
  // feed is not counted there.
  EXPECT_EQ(r.n, 5) << "the count is what the flush moved";
  EXPECT_EQ(out.Writes(), Writes{"line\n"});
}

TEST_F(Buffered, FailedPrintCountsMinusOneAndDoesNotFlush) {
  bool handled = false;
  p->AddHandler([&](relay::PrintResult) { handled = true; });
  // Bytes from an earlier write, which the failing print must not push out along with itself.
  p->Write("pending");
  const auto r = p->Println(Opaque());
  EXPECT_EQ(r.n, -1);
  EXPECT_EQ(r.err, relay::ErrSkipped);
  EXPECT_TRUE(out.Writes().empty());
  EXPECT_FALSE(handled) << "a buffered failure returns before the handlers";
}

TEST_F(Buffered, ReadDrainsTheBuffer) {
  p->Write("hello");
  std::array<char, 16> buf{};
  const auto r = p->Read(buf);
  EXPECT_EQ(std::string_view(buf.data(), r.n), "hello");
  EXPECT_EQ(p->Read(buf).err, core::ErrEOF);
  // Read and Flush take from the same buffer, so what Read has taken is no longer there to be
  // written.
  EXPECT_EQ(p->Flush().b, "");
}

TEST(AddOutput, FanOutOrderAndOutputsList) {
  std::vector<std::string> journal;
  // The three writers note their names in one journal, which gives the order across outputs; their
  // own records could not show it.
  RecordingWriter console("console", &journal), a("a", &journal), b("b", &journal);
  auto p = relay::NewPrinter("", &console);
  p->EnableDirectOutput();
  // Each call puts its output in front of those already there, so the write order ends up as b, a,
  // console, whereas outputs() lists them in the order they were added.
  p->AddOutput(a);
  p->AddOutput(b);

  p->Write("x");
  EXPECT_EQ(journal, (Writes{"b", "a", "console"})) << "added outputs first, newest first";
  ASSERT_EQ(p->outputs().size(), 3u);
  EXPECT_EQ(&p->outputs()[0]->writer(), &console);
  EXPECT_EQ(&p->outputs()[1]->writer(), &a);
  EXPECT_EQ(&p->outputs()[2]->writer(), &b);

  const auto* fan = dynamic_cast<const relay::fanOutWriter*>(&p->Output());
  ASSERT_NE(fan, nullptr);
  // The second call has to extend the members of the existing fan-out. Wrapping it in another one
  // would give the same write order, so only this list shows the difference.
  EXPECT_EQ(fan->members(), (std::vector<core::Writer*>{&b, &a, &console})) << "kept flat";
}

TEST(AddOutput, SeveralAtOnceAndNone) {
  std::vector<std::string> journal;
  RecordingWriter console("console", &journal), a("a", &journal), b("b", &journal);
  auto p = relay::NewPrinter("", &console);
  p->EnableDirectOutput();
  // Outputs given in one call go in front as a group and keep their order, so a comes before b
  // here; two separate calls would turn them round.
  p->AddOutput(a, b);
  const bool terminalBefore = p->IsTerminal();
  // A call without outputs must change neither the list nor the terminal state.
  p->AddOutput();
  EXPECT_EQ(p->IsTerminal(), terminalBefore);
  EXPECT_EQ(p->outputs().size(), 3u);
  p->Write("x");
  EXPECT_EQ(journal, (Writes{"a", "b", "console"})) << "given order kept within one call";
}

TEST(AddOutput, FanOutGivenAsAnOutputIsFlattened) {
  RecordingWriter console, x, y;
  relay::fanOutWriter group({&x, &y}, nullptr);
  auto p = relay::NewPrinter("", &console);
  p->AddOutput(group);
  const auto* fan = dynamic_cast<const relay::fanOutWriter*>(&p->Output());
  ASSERT_NE(fan, nullptr);
  // The group's two members stand in the list in place of the group, ahead of the console.
  EXPECT_EQ(fan->members(), (std::vector<core::Writer*>{&x, &y, &console}));
}

// A log file that fails (full disk) sits before the console in the fan-out;
// the console must still get every line, and the print still reports the
// file's error.
TEST(AddOutput, FailingLogFileDoesNotSilenceTheConsole) {
  RecordingWriter console, logFile;
  const core::Error diskFull = core::Error::New("write app.log: no space left on device");
  logFile.FailWith(diskFull);
  auto p = relay::NewPrinter("", &console);
  p->EnableDirectOutput().SetSync(true);
  // Adding puts the file in front of the console, so its failure comes first and would cut the
  // console off if the fan-out stopped at an error.
  p->AddOutput(logFile);

  const auto r = p->Println(Text("still shown"));
  EXPECT_EQ(r.err, diskFull);
  EXPECT_EQ(console.Writes(), Writes{"still shown"})
      << "the failed value write gets no line feed, on any member";
  EXPECT_EQ(logFile.Writes(), Writes{"still shown"});

  // A raw write follows the same rule as a print: every member is tried and the error still comes
  // back.
  EXPECT_EQ(p->Write("raw\n").err, diskFull);
  EXPECT_EQ(console.All(), "still shownraw\n");
}

// Where two threads wait for each other: std::latch's wait is GCC 12's
// atomic wait, which off Linux (mingw-w64, no futex) can miss its wake-up
// and leave both waiting for good; a condition variable cannot.
class meeting {
 public:
  // The number has to match the threads that will arrive: with fewer, they wait for good. The
  // count only goes down, so a meeting serves once.
  explicit meeting(int expected) : left_(expected) {}
  void arrive_and_wait() {
    std::unique_lock lock(mu_);
    // The last to arrive wakes the others and does not wait itself.
    if (--left_ == 0) {
      all_.notify_all();
      return;
    }
    // The condition is checked again after each wake-up, since a condition variable may also wake
    // without a notification.
    all_.wait(lock, [this] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable all_;
  int left_;
};

// Detects two writes inside Write at the same time. When told to expect
// company, each write waits at a meeting for a second concurrent one, which
// can only arrive if nothing serialises the writes.
class OverlapDetector : public core::Writer {
 public:
  core::IoResult Write(std::string_view bytes) override {
    // The increment is atomic and gives the new count, so of two writes inside at once at least
    // one sees 2.
    const int now = ++inside_;
    if (now > 1) overlapped_ = true;
    // Waiting before the count goes down keeps the first write inside until the second has come
    // in, so the overlap is certain and does not hang on timing.
    if (meet_ != nullptr) meet_->arrive_and_wait();
    --inside_;
    return {bytes.size(), core::Error()};
  }
  // The pointer is neither atomic nor locked, so it has to be set before the writing threads
  // start, and the meeting has to outlive them.
  void ExpectCompany(meeting* meet) { meet_ = meet; }
  bool Overlapped() const { return overlapped_; }

 private:
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
  // Null means that writes do not wait for each other.
  meeting* meet_ = nullptr;
};

TEST(SyncMode, SerialisesWritesOnlyWhileOn) {
  // No meeting is set for the first part: with writes let in one at a time, the first would wait
  // for a second that cannot enter.
  OverlapDetector out;
  auto p = relay::NewPrinter("", &out);
  p->EnableDirectOutput().SetSync(true);
  {
    std::vector<std::jthread> writers;
    // 4 threads with 500 writes each give an overlap many chances to happen, but this half can
    // only catch a missing lock and not prove that there is one.
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&p] {
        for (int i = 0; i < 500; ++i) p->Write("x");
      });
    }
  }
  EXPECT_FALSE(out.Overlapped()) << "sync mode lets one write in at a time";

  // With sync mode off again, two writes can be inside the output at once:
  // each waits for the other, which would never come if mu_ were still taken.
  p->SetSync(false);
  // Two threads write once each, which matches the count. If the lock were still taken, the test
  // would hang here rather than report a failure.
  meeting meet(2);
  out.ExpectCompany(&meet);
  {
    std::jthread first([&p] { p->Write("a"); });
    std::jthread second([&p] { p->Write("b"); });
  }
  EXPECT_TRUE(out.Overlapped());
}

}  // namespace
