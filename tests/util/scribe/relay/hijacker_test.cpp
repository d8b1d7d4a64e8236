/*
 * Checks how hijackers step into a print. Each gets a context with the printer and the value, and
 * may store a result, cancel the print or call Next to let later hijackers run; if nothing is
 * stored, the value is marshalled as usual. The later tests cover the pool that contexts come
 * from: a context must come back from it in a clean state, and prints running at the same time
 * must not share one.
 */
#include "util/scribe/relay/hijacker.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/util/scribe/relay/recording_writer.h"
#include "util/scribe/relay/errors.h"
#include "util/scribe/relay/printer.h"

namespace {

using rapt_test::RecordingWriter;

struct Text : core::Value, relay::Marshaled {
  explicit Text(std::string s) : text(std::move(s)) {}
  relay::BytesResult Marshal() const override { return {text, core::Error()}; }
  std::string text;
};

// Cannot marshal itself, so its bytes have to come from the printer's marshaler.
struct Opaque : core::Value {};

// The printer refers to the recorder without owning it; as out is declared before p, it is
// destroyed after the fixture's own hold on the printer is gone.
class HijackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    p = relay::NewPrinter("hijacked", &out);
    p->EnableDirectOutput();
  }

  RecordingWriter out;
  std::shared_ptr<relay::Printer> p;
};

TEST_F(HijackerTest, ContextCarriesPrinterAndValue) {
  // Kept as addresses because the test is about identity: the hijacker must see the caller's own
  // object, not a copy.
  const relay::Printer* seenPrinter = nullptr;
  const core::Value* seenValue = nullptr;
  p->Hijack([&](relay::Ctx& ctx) {
    seenPrinter = &ctx.Printer();
    seenValue = &ctx.Value();
    ctx.Store("", relay::ErrHandled);
  });
  const Text v("x");
  p->Print(v);
  EXPECT_EQ(seenPrinter, p.get());
  EXPECT_EQ(seenValue, &v);
}

TEST_F(HijackerTest, ChainRunsLaterLinksOnlyAfterNext) {
  std::vector<std::string> ran;
  bool firstCallsNext = false;
  p->Hijack([&](relay::Ctx& ctx) {
    ran.push_back("first");
    // The flag is captured by reference, so the same chain first stops here and later runs on
    // without being registered again.
    if (firstCallsNext) ctx.Next();
  });
  p->Hijack([&](relay::Ctx&) { ran.push_back("second"); });
  p->Hijack([&](relay::Ctx& ctx) {
    ran.push_back("third");
    ctx.Store("from third", core::Error());
  });

  const Text v("marshalled");
  auto r = p->Print(v);
  EXPECT_EQ(ran, std::vector<std::string>{"first"});
  EXPECT_EQ(out.All(), "marshalled") << "nothing stored: the value is marshalled";
  EXPECT_EQ(r.n, 10);

  // The flag is never cleared between links: once set, every later link runs.
  ran.clear();
  firstCallsNext = true;
  r = p->Print(v);
  // The second hijacker does not call Next, yet the third runs, because the first one's call still
  // counts.
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(out.Writes().back(), "from third");
}

TEST_F(HijackerTest, CancelWinsOverStoredBytes) {
  p->Hijack([](relay::Ctx& ctx) {
    ctx.Store("ignored", core::Error());
    ctx.Cancel();
  });
  const auto r = p->Println(Text("x"));
  EXPECT_EQ(r.err, relay::ErrCanceled);
  EXPECT_EQ(r.n, 0);
  EXPECT_TRUE(out.Writes().empty());
}

TEST_F(HijackerTest, MarshalValueMarshalsWithoutWriting) {
  relay::BytesResult self, opaque;
  p->SetMarshaler(relay::MarshalerFunc([](const core::Value&) {
    return relay::BytesResult{"fallback", core::Error()};
  }));
  p->Hijack([&](relay::Ctx& ctx) {
    (dynamic_cast<const Text*>(&ctx.Value()) ? self : opaque) = ctx.MarshalValue();
    // ErrHandled keeps the print itself from writing, so an output that stays empty shows that
    // MarshalValue wrote nothing either.
    ctx.Store("", relay::ErrHandled);
  });
  p->Print(Text("own"));
  p->Print(Opaque());
  EXPECT_EQ(self.b, "own");
  EXPECT_EQ(opaque.b, "fallback");
  EXPECT_TRUE(out.Writes().empty());
}

TEST(CtxPool, ContextsAreReusedAndReset) {
  RecordingWriter out;
  auto p = relay::NewPrinter("", &out);
  p->EnableDirectOutput();
  // Used only for comparing addresses; the context is back in the pool once the print ends and
  // must not be read through this pointer.
  const relay::Ctx* seen = nullptr;
  p->Hijack([&seen](relay::Ctx& ctx) { seen = &ctx; });  // stores nothing

  const relay::Ctx* dirtied = nullptr;
  {
    // Declared before the context, so the value outlives the context that refers to it.
    const Text other("other");
    auto ctx = relay::acquireCtx(*p, other);
    ctx->Next();
    ctx->Cancel();
    ctx->Store("leftover", relay::ErrSkipped);
    dirtied = ctx.get();
  }  // back to the pool

  // No other thread of this test uses the pool, so the print gets the context
  // just given back; a leftover Cancel or stored result would stop it.
  const auto r = p->Print(Text("fresh"));
  EXPECT_EQ(seen, dirtied);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(out.All(), "fresh");
}

// Many threads printing through one hijacked printer at once: each print has
// a context of its own (run under the thread sanitizer as well).
TEST(CtxPool, ConcurrentPrintsEachSeeTheirOwnValue) {
  RecordingWriter out;
  auto p = relay::NewPrinter("", &out);
  p->EnableDirectOutput();
  p->SetSync(true);
  p->Hijack([](relay::Ctx& ctx) {
    const auto& text = dynamic_cast<const Text&>(ctx.Value());
    ctx.Store("<" + text.text + ">", core::Error());
  });
  constexpr int threads = 8, perThread = 200;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&p, t] {
      for (int i = 0; i < perThread; ++i) {
        // Each text, such as "7:199", occurs once. If two prints shared a context, one text would
        // appear twice and another be lost, and the set would be smaller than the list of writes.
        const Text v(std::to_string(t) + ":" + std::to_string(i));
        p->Print(v);
      }
    });
  }
  for (auto& w : workers) w.join();
  // Read only after the joins, when no more writes can arrive.
  const auto writes = out.Writes();
  ASSERT_EQ(writes.size(), static_cast<std::size_t>(threads * perThread));
  std::set<std::string> distinct(writes.begin(), writes.end());
  EXPECT_EQ(distinct.size(), writes.size());
  EXPECT_EQ(distinct.count("<7:199>"), 1u);
}

}  // namespace
