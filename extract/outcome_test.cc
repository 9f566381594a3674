#include "extract/outcome.h"

#include <functional>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "extract/extracted_util.h"

namespace extract {
namespace {

using base::Error;

// What the gate allows, as text: "creating" while nothing went wrong,
// else the entries among 0..9 that may still be written ("writes <" and
// the first that may not), and "stopping" when threads stop taking work.
std::string gateOf(const WriteGate& g) {
  if (g.Creating()) return g.Stopping() ? "creating?" : "creating";
  std::size_t n = 0;
  while (n < 10 && g.MayWrite(n)) ++n;
  return "writes <" + std::to_string(n) + (g.Stopping() ? ", stopping" : "");
}

// Every order of events gives the outcome its contract names, whatever
// came first, and the gate closes as far as the worst event so far.
TEST(OutcomeTest, ReportsTheFirstThatAppliesAndClosesTheGate) {
  using Event = std::function<void(Outcome&)>;
  const Event fail7 = [](Outcome& o) { o.Failed(7, Error("entry 7")); };
  const Event fail3 = [](Outcome& o) { o.Failed(3, Error("entry 3")); };
  const Event damage5 = [](Outcome& o) { o.Damaged(5, Error("file 5", base::ErrorKind::kCorrupt)); };
  const Event damage2 = [](Outcome& o) { o.Damaged(2, Error("file 2", base::ErrorKind::kCorrupt)); };
  const Event noMemory = [](Outcome& o) { o.NoMemory(); };
  const Event fault = [](Outcome& o) { o.Fault("vector::at"); };
  const Event fault2 = [](Outcome& o) { o.Fault("another"); };
  const Event term = [](Outcome& o) { o.Stopped(15); };
  const Event hup = [](Outcome& o) { o.Stopped(1); };
  const Event finish = [](Outcome& o) { o.Finish(); };
  struct Case {
    const char* what;
    std::vector<Event> events;
    const char* gate;
    const char* reported;
  };
  const Case cases[] = {
      {"nothing", {}, "creating", "written"},
      {"the end alone", {finish}, "writes <0, stopping", "written"},
      {"a failed entry", {fail7}, "writes <7", "failed: entry 7"},
      {"a later failure after an earlier", {fail3, fail7}, "writes <3", "failed: entry 3"},
      {"an earlier failure after a later", {fail7, fail3}, "writes <3", "failed: entry 3"},
      {"damage", {damage5}, "writes <0", "damaged: file 5"},
      {"damage after a failure", {fail3, damage5}, "writes <0", "damaged: file 5"},
      {"a failure after damage", {damage5, fail3}, "writes <0", "damaged: file 5"},
      {"earlier damage found later", {damage5, damage2}, "writes <0", "damaged: file 2"},
      {"later damage found later", {damage2, damage5}, "writes <0", "damaged: file 2"},
      {"no memory", {noMemory}, "writes <0, stopping", "no memory"},
      {"no memory after a failure", {fail3, noMemory}, "writes <0, stopping", "no memory"},
      {"damage after no memory", {noMemory, damage5}, "writes <0, stopping", "damaged: file 5"},
      {"a fault", {fault}, "writes <0, stopping",
       "failed: internal error in the extraction: vector::at"},
      {"a second fault", {fault, fault2}, "writes <0, stopping",
       "failed: internal error in the extraction: vector::at"},
      {"a fault after a failure", {fail3, fault}, "writes <0, stopping",
       "failed: internal error in the extraction: vector::at"},
      {"a fault and no memory", {fault, noMemory}, "writes <0, stopping", "no memory"},
      {"damage and a fault", {fault, damage2}, "writes <0, stopping", "damaged: file 2"},
      {"a stop signal", {term}, "writes <0, stopping", "stopped by signal 15"},
      {"a second signal", {term, hup}, "writes <0, stopping", "stopped by signal 15"},
      {"a signal after everything", {fail3, damage2, noMemory, fault, term},
       "writes <0, stopping", "stopped by signal 15"},
      {"everything after a signal", {hup, fail3, damage2, noMemory, fault},
       "writes <0, stopping", "stopped by signal 1"},
      {"a failure after the end", {finish, fail3}, "writes <0, stopping", "failed: entry 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteGate gate;
    Outcome o(gate);
    for (const Event& e : c.events) e(o);
    EXPECT_EQ(gateOf(gate), c.gate);
    const Extracted x = o.Take();
    EXPECT_EQ(Describe(x), c.reported);
  }
}

// Damage keeps its error's kind, and a failure its own; a fault's text is
// cut to what it keeps, and an empty one still names an exception.
TEST(OutcomeTest, KeepsTheErrorsAsGiven) {
  {
    WriteGate gate;
    Outcome o(gate);
    o.Failed(4, Error("entry 4", base::ErrorKind::kIO));
    const Extracted x = o.Take();
    ASSERT_TRUE(x.err);
    EXPECT_EQ(*x.err, Error("entry 4", base::ErrorKind::kIO));
  }
  {
    WriteGate gate;
    Outcome o(gate);
    o.Damaged(0, Error("bad text", base::ErrorKind::kCorrupt));
    const Extracted x = o.Take();
    ASSERT_TRUE(x.err);
    EXPECT_EQ(*x.err, Error("bad text", base::ErrorKind::kCorrupt));
  }
  {
    WriteGate gate;
    Outcome o(gate);
    const std::string longText(500, 'x');
    o.Fault(longText.c_str());
    EXPECT_EQ(Describe(o.Take()),
              "failed: internal error in the extraction: " + std::string(200, 'x'));
  }
  {
    WriteGate gate;
    Outcome o(gate);
    o.Fault("");
    EXPECT_EQ(Describe(o.Take()), "failed: internal error in the extraction: an exception");
  }
}

// Files after the first damaged one need not be decoded; those before it
// still do, so that an earlier damaged file is found.
TEST(OutcomeTest, SkipsOnlyFilesAfterTheFirstDamage) {
  WriteGate gate;
  Outcome o(gate);
  EXPECT_FALSE(o.Skips(0));
  EXPECT_FALSE(o.Skips(100));
  o.Damaged(5, Error("file 5"));
  EXPECT_FALSE(o.Skips(4));
  EXPECT_FALSE(o.Skips(5));
  EXPECT_TRUE(o.Skips(6));
  o.Damaged(2, Error("file 2"));
  EXPECT_FALSE(o.Skips(1));
  EXPECT_TRUE(o.Skips(3));
  o.Failed(0, Error("entry 0"));
  EXPECT_FALSE(o.Skips(2));
}

}  // namespace
}  // namespace extract
