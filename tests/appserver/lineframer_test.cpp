// The cutting of a connection's bytes into request lines, without sockets: the bytes come
// in reads of the sizes given, as the connection reads them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "appserver/lineframer_p.h"

using appserver::Internal::LineFramer;

namespace {

// Drives a LineFramer through its buffer cycle: ask how much capacity the next read wants, reserve
// it, copy bytes into the room given, report them as filled, then take lines until one is partial
// or too long. One helper does the filling for every test, so each test differs in what it takes
// and checks afterwards. The tables cover line endings and the length limit, the wiping of a taken
// line, the release of a large buffer and the growth of the capacity.
constexpr const char* kTooLong = "<too long>";

// Plays the part of the socket read. The room handed out may be smaller than what is left of the
// bytes, so the loop asks again until all are in. It never takes a line, so a single call can
// leave more than the limit in the buffer; only Take refuses.
void Feed(LineFramer& framer, const std::string& bytes, qint64 limit) {
  size_t at = 0;
  while (at < bytes.size()) {
    const qsizetype wanted = framer.CapacityToRead(limit);
    // The wanted capacity is a total, not an increment: when it equals the present one, the free
    // space is enough and nothing is reserved.
    if (wanted > framer.Capacity()) framer.Reserve(wanted);
    const std::span<char> room = framer.Room(qsizetype(bytes.size() - at));
    std::memcpy(room.data(), bytes.data() + at, room.size());
    framer.Filled(qsizetype(room.size()));
    at += room.size();
  }
}

struct Case {
  const char* name;
  qint64 limit;
  std::vector<std::string> reads;
  std::vector<std::string> lines;  // kTooLong: refused there, and nothing more is taken
  // Not checked for a refused case, where the 0 is only a filler.
  qsizetype heldAfter;             // the unfinished line's bytes, at the front
};

TEST(LineFramer, CutsLinesAsTheyAreRead) {
  const std::string longLine(50000, 'x');
  std::vector<std::string> longReads(50, std::string(1000, 'x'));
  longReads.push_back("\n");
  const Case cases[] = {
      {"one line", 100, {"abc\n"}, {"abc"}, 0},
      {"a line in two reads", 100, {"ab", "c\n"}, {"abc"}, 0},
      {"several lines in one read, the last unfinished", 100, {"a\nbb\nccc"}, {"a", "bb"}, 3},
      {"the rest of an unfinished line completed", 100, {"a\nbc", "d\ne"}, {"a", "bcd"}, 1},
      {"a line read in many chunks", 1 << 20, longReads, {longLine}, 0},
      {"CRLF", 100, {"abc\r\n"}, {"abc"}, 0},
      {"CR and LF in different reads", 100, {"abc\r", "\n"}, {"abc"}, 0},
      {"a CR alone stays in the line", 100, {"a\rb\n"}, {"a\rb"}, 0},
      {"only one CR belongs to the ending", 100, {"a\r\r\n"}, {"a\r"}, 0},
      {"a CR at the end of what is read waits", 100, {"ab\r"}, {}, 3},
      {"empty lines", 100, {"\n\r\n\nx\n"}, {"", "", "", "x"}, 0},
      {"the limit exactly", 3, {"abc\n"}, {"abc"}, 0},
      {"the limit exactly, with CRLF", 3, {"abc\r\n"}, {"abc"}, 0},
      {"the limit exactly and unfinished, a CR not counted", 3, {"abc\r"}, {}, 4},
      {"over the limit by one", 3, {"abcd\n"}, {kTooLong}, 0},
      {"over the limit before its end is read", 3, {"ab", "cd"}, {kTooLong}, 0},
      {"over the limit once a CR is followed by more", 3, {"abc\r", "d"}, {kTooLong}, 0},
      {"the limit holds for each line", 3, {"abc\nabcd\nab\n"}, {"abc", kTooLong}, 0},
      {"nothing read", 100, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineFramer framer;
    std::vector<std::string> lines;
    bool refused = false;
    for (const std::string& read : c.reads) {
      Feed(framer, read, c.limit);
      // One read may complete several lines, so they are drained before the next: "a\nbb\nccc"
      // gives "a", then "bb", then Partial with 3 bytes held.
      for (;;) {
        const LineFramer::Next next = framer.Take(c.limit);
        if (next.status == LineFramer::Status::Partial) break;
        if (next.status == LineFramer::Status::TooLong) {
          lines.emplace_back(kTooLong);
          refused = true;
          break;
        }
        // Copied with its explicit size, since the line is a view of a buffer that the next Feed
        // may overwrite or move.
        lines.emplace_back(next.line.constData(), size_t(next.line.size()));
      }
      if (refused) break;
    }
    EXPECT_EQ(lines, c.lines);
    if (!refused) {
      EXPECT_EQ(framer.Size(), c.heldAfter);
    }
  }
}

TEST(LineFramer, WipesTheLineTakenAndNothingElse) {
  LineFramer framer;
  Feed(framer, "{\"password\":\"x\"}\r\nnext\n", 100);
  const LineFramer::Next secret = framer.Take(100);
  ASSERT_EQ(secret.status, LineFramer::Status::Line);
  framer.WipeTaken();
  // The size leaves out the CRLF. No Feed may come between Take and this check, or the view could
  // be stale.
  EXPECT_EQ(secret.line, QByteArray(secret.line.size(), '\0'));  // the view is of the buffer
  const LineFramer::Next next = framer.Take(100);
  ASSERT_EQ(next.status, LineFramer::Status::Line);
  EXPECT_EQ(next.line, "next");
}

TEST(LineFramer, GivesALargeBufferBackOnceEverythingIsTaken) {
  struct {
    const char* name;
    std::string bytes;
    qsizetype keep;
    bool released;
    // Size still counts the taken line while bytes behind it are unread: 100000 + 1 + 2 = 100003.
    // With nothing unread, Recycle brings it to 0 even when it keeps the buffer.
    qsizetype sizeAfter;
  } const cases[] = {
      {"a small buffer is kept", "abc\n", 1 << 20, false, 0},
      {"a large one is let go", std::string(100000, 'x') + "\n", 65536, true, 0},
      {"nothing while bytes are unread", std::string(100000, 'x') + "\nab", 65536, false, 100003},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LineFramer framer;
    Feed(framer, c.bytes, 1 << 20);
    ASSERT_EQ(framer.Take(1 << 20).status, LineFramer::Status::Line);
    // Noted before Recycle, to show that a buffer not released keeps its capacity unchanged.
    const qsizetype capacity = framer.Capacity();
    EXPECT_EQ(framer.Recycle(c.keep), c.released);
    EXPECT_EQ(framer.Size(), c.sizeAfter);
    EXPECT_EQ(framer.Capacity(), c.released ? 0 : capacity);
    EXPECT_EQ(framer.Unread(), c.sizeAfter > 0);
  }
}

TEST(LineFramer, GrowsItsRoomWithWhatItHoldsUpToTheLimit) {
  constexpr qsizetype kMiB = 1024 * 1024;
  struct {
    qsizetype held, capacity;
    qint64 limit;
    // With 6000 of 8192 bytes held, only 2192 are free, under 4 KiB, so the capacity doubles what
    // is held: 12000.
    qsizetype wanted;  // 0: the capacity it has
  } const cases[] = {
      {0, 0, kMiB, 4096},                            // a first read
      {1000, 8192, kMiB, 0},                         // 4 KiB or more free
      {6000, 8192, kMiB, 12000},                     // as much again as it holds
      {6000, 8192, 5000, 6000 + 4096},               // a line of the limit fits already: 4 KiB more
      {9 * kMiB, 9 * kMiB + 100, 64 * kMiB, 17 * kMiB},  // in steps of 8 MiB at most
      {9 * kMiB, 9 * kMiB + 100, 10 * kMiB, 10 * kMiB + 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.held << " held, " << c.capacity << " capacity, limit " << c.limit);
    LineFramer framer;
    framer.Reserve(c.capacity);
    // The buffer is empty and already large enough here, so Feed does not grow it and the row's
    // capacity is the one tested.
    Feed(framer, std::string(size_t(c.held), 'x'), c.limit);
    EXPECT_EQ(framer.CapacityToRead(c.limit), c.wanted ? c.wanted : framer.Capacity());
  }
}

}  // namespace
