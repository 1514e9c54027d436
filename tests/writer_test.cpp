// The Writer and the formatter, against a destination that records everything it is handed.
#include "platform/writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Named arrays with static storage, because a string literal cannot itself be given as a pointer
// or reference template argument, as `rt::text<name>` would need. Turning one into a local
// variable would break that use.
const char name[] = "world";
const char empty[] = "";

// As a drain limit this leaves std::min picking the piece length, so a call takes everything. The
// rebase tests also use it as a capacity that no buffer can offer.
constexpr size_t unlimited = std::numeric_limits<size_t>::max();

// A Writer whose drain writes into `dest`, taking at most `limit` bytes per call (buffered bytes
// first) and failing on call number `fail_at` (1-based; 0 never fails). Every call is recorded
// as it arrived.
struct Sink {
  // Deep copies of what one drain call was given, since the buffer and the pieces may change
  // afterwards. The raw pointers are kept beside them only to be compared, so that a test can tell
  // a piece handed on from a copy of it.
  struct Call {
    std::string buffered;
    std::vector<std::string> data;
    std::vector<const char*> data_ptrs;
  };

  // The extra byte of storage stays '\xa5' as a guard just past the buffer the Writer knows about,
  // and LineFormat::check reads it back. `w` points into `storage`, and `current` points at this
  // object, so a Sink must stay where it was built. The newest Sink becomes the one drain works
  // on.
  explicit Sink(size_t buffer_size, size_t limit = unlimited, size_t fail_at = 0)
      : storage(buffer_size + 1, '\xa5'), limit(limit), fail_at(fail_at) {
    // A zero-length buffer still gets a real address: a copy into it would show up as overrun.
    w.buffer = {storage.data(), buffer_size};
    current = this;
  }
  ~Sink() { current = nullptr; }

  std::string buffered() const { return std::string(w.buffer.ptr, w.end); }

  // Recording comes before the failure check, so a failing call is counted in `calls` yet leaves
  // the buffer and `dest` as they were. The result counts only bytes taken from `data`, never
  // those from the buffer. With limit 3 and "abcdefgh" buffered, "abc" goes to `dest`, "defgh"
  // moves to the front and 0 is returned.
  static rt::Result<size_t> drain(rt::Writer& w, const rt::Piece* data, size_t count) {
    Sink& s = *current;
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and this
    // function has a result to return.
    EXPECT_EQ(&w, &s.w);
    EXPECT_LE(w.end, w.buffer.len);
    Call c{std::string(w.buffer.ptr, w.end), {}, {}};
    for (size_t i = 0; i < count; ++i) {
      c.data.emplace_back(data[i].ptr, data[i].len);
      c.data_ptrs.push_back(data[i].ptr);
    }
    s.calls.push_back(c);
    if (s.calls.size() == s.fail_at) return rt::Error::WriteFailed;
    size_t room = s.limit;
    size_t from_buffer = std::min(room, w.end);
    s.dest.append(w.buffer.ptr, from_buffer);
    std::copy(w.buffer.ptr + from_buffer, w.buffer.ptr + w.end, w.buffer.ptr);
    w.end -= from_buffer;
    room -= from_buffer;
    // Buffered bytes are older than the data, so no data may be accepted while some of them
    // remain; otherwise `dest` would end up out of order.
    if (w.end > 0) return size_t{0};
    size_t took = 0;
    for (size_t i = 0; i < count && room > 0; ++i) {
      size_t n = std::min(room, data[i].len);
      s.dest.append(data[i].ptr, n);
      took += n;
      room -= n;
      if (n < data[i].len) break;
    }
    return took;
  }

  // Only the drain is the test's own. Flush and rebase are the library defaults, so the
  // DefaultFlush and DefaultRebase tests run those against this drain.
  static constexpr rt::Writer::VTable vtable{drain, rt::Writer::unimplementedSendFile,
                                             rt::Writer::defaultFlush, rt::Writer::defaultRebase};
  // drain is a plain function that receives just the Writer, and it finds its Sink through this
  // pointer. Two Sinks may exist together only if the older one is no longer drained.
  static inline Sink* current = nullptr;

  std::string storage;
  size_t limit;
  size_t fail_at;
  rt::Writer w{&vtable, {}, 0};
  std::string dest;
  std::vector<Call> calls;
};

// Puts bytes straight into the buffer, bypassing the Writer's own methods, so a test starts from a
// known state with no calls recorded. It replaces what was held. A failed ASSERT leaves only this
// helper, not the calling test.
void fill(Sink& s, const std::string& bytes) {
  ASSERT_LE(bytes.size(), s.w.buffer.len);
  std::copy(bytes.begin(), bytes.end(), s.w.buffer.ptr);
  s.w.end = bytes.size();
}

// The result only refers to the string's bytes, so the string must outlive it.
rt::Piece pieceOf(const std::string& s) { return {s.data(), s.size()}; }

// Both line formats, for every digit count, into buffers from roomy to none, and into a drain
// that takes everything, three bytes or one byte per call.
class LineFormat : public testing::TestWithParam<std::tuple<uint32_t, size_t, size_t>> {
protected:
  uint32_t value() const { return std::get<0>(GetParam()); }
  size_t bufferSize() const { return std::get<1>(GetParam()); }
  size_t limit() const { return std::get<2>(GetParam()); }

  // A line that fits, even exactly, must sit in the buffer with no drain call; a longer one may be
  // split in any way. After the flush both cases must give the same bytes in `dest`, and the guard
  // byte must be intact.
  void check(Sink& s, rt::Result<void> r, const std::string& line) {
    ASSERT_TRUE(r.ok());
    if (bufferSize() >= line.size()) {
      EXPECT_TRUE(s.calls.empty()) << "drained while formatting";
      EXPECT_EQ(s.dest, "");
      EXPECT_EQ(s.buffered(), line);
    }
    ASSERT_TRUE(s.w.flush().ok());
    EXPECT_EQ(s.w.end, 0u);
    EXPECT_EQ(s.dest, line);
    EXPECT_EQ(s.storage[bufferSize()], '\xa5') << "wrote past the buffer";
  }
};

TEST_P(LineFormat, CounterAndGreeting) {
  Sink s(bufferSize(), limit());
  check(s, s.w.print<"{d} {s}\n">(value(), rt::text<name>), std::to_string(value()) + " world\n");
}

TEST_P(LineFormat, CounterAlone) {
  Sink s(bufferSize(), limit());
  check(s, s.w.print<"{d}\n">(value()), std::to_string(value()) + "\n");
}

// Sizes 17 and 11 are exact fits for the longest value: "4294967295 world\n" has 10 + 1 + 5 + 1
// bytes and "4294967295\n" has 11. The values sit on both sides of changes in digit count, such as
// 9 and 10 or 99 and 100.
INSTANTIATE_TEST_SUITE_P(Values, LineFormat,
                         testing::Combine(testing::Values(0u, 9u, 10u, 99u, 100u, 101u, 42u, 43u,
                                                          1000000000u, 4294967295u),
                                          testing::Values(64, 17, 11, 4, 1, 0),
                                          testing::Values(unlimited, 3, 1)));

TEST(Format, LinesOfARunAreExactlyTheirBytes) {
  Sink s(64);
  ASSERT_TRUE(s.w.print<"{d} {s}\n">(42u, rt::text<name>).ok());
  EXPECT_EQ(s.buffered(), std::string("\x34\x32\x20\x77\x6f\x72\x6c\x64\x0a", 9));
  // Drops the first line without draining it, so the next check sees the second line alone.
  s.w.end = 0;
  ASSERT_TRUE(s.w.print<"{d}\n">(43u).ok());
  EXPECT_EQ(s.buffered(), std::string("\x34\x33\x0a", 3));
}

TEST(Format, OtherTextsAndValueTypes) {
  Sink s(64);
  // Rewinds the buffer first, so the returned text is from this one print. The cases share a Sink,
  // which lets the last check state that none of them reached drain.
  auto run = [&](auto print) {
    s.w.end = 0;
    EXPECT_TRUE(print().ok());
    return s.buffered();
  };
  EXPECT_EQ(run([&] { return s.w.print<"">(); }), "");
  EXPECT_EQ(run([&] { return s.w.print<"plain">(); }), "plain");
  EXPECT_EQ(run([&] { return s.w.print<"a={d}, b={d}.">(1u, 20u); }), "a=1, b=20.");
  EXPECT_EQ(run([&] { return s.w.print<"{d}{s}{d}">(7u, rt::text<name>, 8u); }), "7world8");
  EXPECT_EQ(run([&] { return s.w.print<"[{s}]">(rt::text<empty>); }), "[]");
  // Lengths are given explicitly because the text holds a zero byte: 8 bytes inside, 10 with the
  // brackets. Anything that stopped at the zero would yield a shorter result.
  EXPECT_EQ(run([&] {
              return s.w.print<"[{s}]">(rt::Piece{"run\0time", 8});
            }),
            std::string("[run\0time]", 10));
  // uint8_t is normally a character type, so this pins down that {d} prints the number and not the
  // character.
  EXPECT_EQ(run([&] { return s.w.print<"{d}">(uint8_t{255}); }), "255");
  EXPECT_EQ(run([&] { return s.w.print<"{d}">(uint16_t{65535}); }), "65535");
  EXPECT_EQ(run([&] { return s.w.print<"{d}">(std::numeric_limits<uint64_t>::max()); }),
            "18446744073709551615");
  EXPECT_TRUE(s.calls.empty());
}

TEST(Format, HexIsLowerCaseWithoutPrefix) {
  const std::vector<std::pair<uint64_t, std::string>> cases = {
      {0, "0"},
      {9, "9"},
      {10, "a"},
      {15, "f"},
      {16, "10"},
      {255, "ff"},
      {0xdeadbeef, "deadbeef"},
      {0x1000000000, "1000000000"},
      {std::numeric_limits<uint64_t>::max(), "ffffffffffffffff"},
  };
  for (const auto& [v, text] : cases) {
    Sink s(64);
    ASSERT_TRUE(s.w.print<"{x}\n">(v).ok());
    EXPECT_EQ(s.buffered(), text + "\n") << v;
  }
  // The table passes 64-bit values only; this covers a 32-bit argument, and upper-case digits in
  // the source must still come out in lower case.
  Sink s(64);
  ASSERT_TRUE(s.w.print<"{x}">(uint32_t{0xABCDEF}).ok());
  EXPECT_EQ(s.buffered(), "abcdef");
}

// Three bytes plus five fill the buffer of eight exactly, and that must not trigger a drain. The
// next single byte finds no room, so drain gets the full buffer and "i" together. The result is 1
// and not 9, as buffered bytes are not part of the count.
TEST(Write, PieceThatExactlyFillsTheRoomIsCopied) {
  Sink s(8);
  ASSERT_TRUE(s.w.writeAll(rt::piece("abc")).ok());
  rt::Result<size_t> r = s.w.write(rt::piece("defgh"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, 5u);
  EXPECT_EQ(s.w.end, 8u);
  EXPECT_EQ(s.buffered(), "abcdefgh");
  EXPECT_TRUE(s.calls.empty());

  r = s.w.write(rt::piece("i"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, 1u);
  ASSERT_EQ(s.calls.size(), 1u);
  EXPECT_EQ(s.calls[0].buffered, "abcdefgh");
  EXPECT_EQ(s.calls[0].data, std::vector<std::string>{"i"});
  EXPECT_EQ(s.dest, "abcdefghi");
}

// Two bytes of room remain for a piece of four. The piece is not split to top up the buffer: drain
// sees "ab" buffered and all of "cdef" as data, at its original address.
TEST(Write, PieceLargerThanTheRoomGoesToDrainAsItsOnlyData) {
  Sink s(4);
  fill(s, "ab");
  const char text[] = "cdef";
  rt::Result<size_t> r = s.w.write({text, 4});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, 4u);
  ASSERT_EQ(s.calls.size(), 1u);
  EXPECT_EQ(s.calls[0].buffered, "ab");
  EXPECT_EQ(s.calls[0].data, std::vector<std::string>{"cdef"});
  EXPECT_EQ(s.calls[0].data_ptrs[0], text) << "the piece was copied instead of handed on";
  EXPECT_EQ(s.dest, "abcdef");
  EXPECT_EQ(s.w.end, 0u);
}

TEST(Write, ReportsWhatDrainTookAndItsFailure) {
  Sink partial(0, 2);
  rt::Result<size_t> r = partial.w.write(rt::piece("abcde"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value, 2u);

  // Building this Sink redirects `current`, so `partial` must not be written to from here on.
  Sink failing(0, unlimited, 1);
  EXPECT_EQ(failing.w.write(rt::piece("abc")).error, rt::Error::WriteFailed);
}

// The Sink fails on its first call, so a drain for an empty run would show both in the result and
// in `calls`. A null pointer is accepted when the length is zero.
TEST(WriteAll, EmptyRunCallsNothing) {
  Sink s(0, unlimited, 1);
  EXPECT_TRUE(s.w.writeAll({"", 0}).ok());
  EXPECT_TRUE(s.w.writeAll({nullptr, 0}).ok());
  EXPECT_TRUE(s.calls.empty());
}

// Drain takes one byte per call and reports 1, and writeAll must offer the rest again from the
// next byte, hence five calls for five bytes.
TEST(WriteAll, LoopsUntilTheDestinationTookTheWholeRun) {
  Sink s(0, 1);
  ASSERT_TRUE(s.w.writeAll(rt::piece("hello")).ok());
  EXPECT_EQ(s.dest, "hello");
  std::vector<std::string> handed;
  for (const Sink::Call& c : s.calls) {
    EXPECT_EQ(c.buffered, "");
    ASSERT_EQ(c.data.size(), 1u);
    handed.push_back(c.data[0]);
  }
  EXPECT_EQ(handed, (std::vector<std::string>{"hello", "ello", "llo", "lo", "o"}));
}

// The first two calls take "ab" and "cd" and the third fails. The error carries no count, so the
// caller cannot learn from it that four bytes have already gone out.
TEST(WriteAll, StopsAtTheFirstFailureKeepingWhatWasTaken) {
  Sink s(0, 2, 3);
  EXPECT_EQ(s.w.writeAll(rt::piece("abcdef")).error, rt::Error::WriteFailed);
  EXPECT_EQ(s.calls.size(), 3u);
  EXPECT_EQ(s.dest, "abcd");
}

// A buffer holding exactly the counter's digits: the space is the first piece that reaches drain.
TEST(FormatFailure, FailingDrainStopsTheLineAtTheSpace) {
  for (uint32_t v : {0u, 42u, 4294967295u}) {
    SCOPED_TRACE(v);
    std::string digits = std::to_string(v);
    // For 42 the buffer is two bytes and the digits fill it without a call. The space then forces
    // the first drain, which fails before moving anything, so the digits are still buffered
    // afterwards.
    Sink s(digits.size(), unlimited, 1);
    EXPECT_EQ(s.w.print<"{d} {s}\n">(v, rt::text<name>).error, rt::Error::WriteFailed);
    ASSERT_EQ(s.calls.size(), 1u);
    EXPECT_EQ(s.calls[0].buffered, digits);
    EXPECT_EQ(s.calls[0].data, std::vector<std::string>{" "});
    EXPECT_EQ(s.buffered(), digits) << "bytes already taken were taken back";
  }
}

// With no buffer every piece goes to drain; a failure on any call ends the line there.
TEST(FormatFailure, LaterStepsLikewiseStopAtOnce) {
  struct Case {
    size_t limit;
    size_t fail_at;
    std::vector<std::string> handed; // the first data piece of each call, in order
    std::string dest;
  };
  const Case cases[] = {
      {unlimited, 2, {"42", " "}, "42"},
      {unlimited, 3, {"42", " ", "world"}, "42 "},
      {unlimited, 4, {"42", " ", "world", "\n"}, "42 world"},
      // Partial acceptance within the greeting: what was taken of it stays taken.
      {2, 5, {"42", " ", "world", "rld", "d"}, "42 worl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "limit " << c.limit << ", failing call " << c.fail_at);
    Sink s(0, c.limit, c.fail_at);
    EXPECT_EQ(s.w.print<"{d} {s}\n">(42u, rt::text<name>).error, rt::Error::WriteFailed);
    std::vector<std::string> handed;
    // at() throws if a call came without data, which fails the test instead of reading past the
    // end of an empty vector.
    for (const Sink::Call& call : s.calls) handed.push_back(call.data.at(0));
    EXPECT_EQ(handed, c.handed);
    EXPECT_EQ(s.dest, c.dest);
  }
}

TEST(FormatFailure, SecondLineStopsBeforeTheLineFeed) {
  Sink s(2, unlimited, 1);
  EXPECT_EQ(s.w.print<"{d}\n">(43u).error, rt::Error::WriteFailed);
  ASSERT_EQ(s.calls.size(), 1u);
  EXPECT_EQ(s.calls[0].buffered, "43");
  EXPECT_EQ(s.calls[0].data, std::vector<std::string>{"\n"});
}

// Drain returns 0 on all three calls, as no data bytes are taken, so progress can be seen only in
// `w.end`. A loop that took 0 for the end would stop after "abc".
TEST(DefaultFlush, DrainsUntilNothingIsBuffered) {
  Sink s(8, 3);
  fill(s, "abcdefgh");
  ASSERT_TRUE(s.w.flush().ok());
  EXPECT_EQ(s.dest, "abcdefgh");
  EXPECT_EQ(s.w.end, 0u);
  std::vector<std::string> seen;
  for (const Sink::Call& c : s.calls) {
    seen.push_back(c.buffered);
    EXPECT_EQ(c.data, std::vector<std::string>{""}) << "a flush hands on one empty piece";
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"abcdefgh", "defgh", "gh"}));
}

TEST(DefaultFlush, NothingBufferedCallsNothing) {
  Sink s(8, unlimited, 1);
  EXPECT_TRUE(s.w.flush().ok());
  EXPECT_TRUE(s.calls.empty());
}

// The first call takes "abc" and the second fails, leaving "defgh" at the front of the buffer,
// still counted in `w.end`.
TEST(DefaultFlush, FirstFailureEndsIt) {
  Sink s(8, 3, 2);
  fill(s, "abcdefgh");
  EXPECT_EQ(s.w.flush().error, rt::Error::WriteFailed);
  EXPECT_EQ(s.calls.size(), 2u);
  EXPECT_EQ(s.dest, "abc");
  EXPECT_EQ(s.buffered(), "defgh");
}

// rebase(preserve, capacity) must leave `capacity` bytes free while keeping the last `preserve`
// bytes buffered. In the second row the first call takes "abc", leaving five bytes held and three
// free, one short of four. A second call takes "def", and "gh" stays.
TEST(DefaultRebase, MakesRoomBehindThePreservedTail) {
  struct Case {
    size_t limit;
    std::string held;
    size_t preserve, capacity;
    std::string dest, kept;
    size_t calls;
  };
  const Case cases[] = {
      {unlimited, "abcdefgh", 2, 4, "abcdef", "gh", 1},
      {3, "abcdefgh", 2, 4, "abcdef", "gh", 2}, // the drain takes part: the tail moves each time
      {unlimited, "abcdefgh", 8, 0, "", "abcdefgh", 0},
      {unlimited, "abcdefgh", 0, 8, "abcdefgh", "", 1},
      {unlimited, "abcd", 4, 4, "", "abcd", 0}, // room enough already
      {unlimited, "abcd", 9, 4, "", "abcd", 0}, // preserving more than is held keeps all
      {unlimited, "abcdef", 4, 3, "ab", "cdef", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.held << " preserve " << c.preserve << " capacity "
                                    << c.capacity << " limit " << c.limit);
    Sink s(8, c.limit);
    fill(s, c.held);
    ASSERT_TRUE(s.w.rebase(c.preserve, c.capacity).ok());
    EXPECT_EQ(s.dest, c.dest);
    EXPECT_EQ(s.buffered(), c.kept);
    EXPECT_EQ(s.calls.size(), c.calls);
    EXPECT_GE(s.w.buffer.len - s.w.end, c.capacity);
  }
}

// The bytes kept plus the capacity must fit in the buffer of eight, as in 2 + 7 = 9, which does
// not. The refusal has to come before any drain, so the held bytes are untouched. With the
// `unlimited` capacity, adding the eight held bytes would wrap round to 7 and seem to fit.
TEST(DefaultRebase, RoomThatCannotBeHadIsUnimplemented) {
  struct Case {
    std::string held;
    size_t preserve, capacity;
  };
  const Case cases[] = {
      {"abcdefgh", 0, 9},         {"abcdefgh", 2, 7}, {"abcdefgh", 8, 1},
      {"abcdefgh", 0, unlimited}, {"abcdef", 9, 3}, // all of it kept, and then three more bytes do
                                                    // not fit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.held << " preserve " << c.preserve << " capacity " << c.capacity);
    Sink s(8);
    fill(s, c.held);
    EXPECT_EQ(s.w.rebase(c.preserve, c.capacity).error, rt::Error::Unimplemented);
    EXPECT_TRUE(s.calls.empty());
    EXPECT_EQ(s.buffered(), c.held);
  }
}

// Drain is shown only "abcdef", with the tail "gh" held back from it. When it fails, the tail must
// be counted in `w.end` again, or those two bytes would be lost.
TEST(DefaultRebase, FailedDrainKeepsTheTailCounted) {
  Sink s(8, unlimited, 1);
  fill(s, "abcdefgh");
  EXPECT_EQ(s.w.rebase(2, 4).error, rt::Error::WriteFailed);
  ASSERT_EQ(s.calls.size(), 1u);
  EXPECT_EQ(s.calls[0].buffered, "abcdef");
  EXPECT_EQ(s.buffered(), "abcdefgh");
}

// Drain would answer WriteFailed on its first call, so Unimplemented shows that the error did not
// come from there.
TEST(UnimplementedSendFile, SaysSo) {
  Sink s(8, unlimited, 1);
  EXPECT_EQ(s.w.sendFile(0, 100).error, rt::Error::Unimplemented);
  EXPECT_TRUE(s.calls.empty());
}

TEST(AlignBuffer, WidthAlignmentAndFill) {
  using rt::Alignment;
  struct Case {
    std::string value;
    rt::Options options;
    std::string out;
  };
  // The second member of `width` says whether the first applies; the case with {10, false} is
  // therefore not padded at all.
  auto width = [](size_t w, Alignment a = Alignment::right, char fill = ' ') {
    rt::Options o;
    o.width = {w, true};
    o.alignment = a;
    o.fill = fill;
    return o;
  };
  rt::Options absent_width;
  absent_width.width = {10, false};
  absent_width.fill = '*';
  // A precision of 1 must not shorten "ab": alignBuffer pads to the width and leaves the text
  // whole.
  rt::Options with_precision = width(4);
  with_precision.precision = {1, true};
  // Width is a minimum, so width 1 does not cut "ab". When centring leaves an odd amount of
  // padding, the extra character goes to the right: 5 - 2 = 3 splits into 1 and 2, and 37 - 2 = 35
  // into 17 and 18.
  const Case cases[] = {
      {"ab", rt::Options{}, "ab"},
      {"ab", absent_width, "ab"},
      {"ab", width(0), "ab"},
      {"ab", width(1), "ab"},
      {"ab", width(2), "ab"},
      {"ab", width(5), "   ab"},
      {"ab", width(5, Alignment::left), "ab   "},
      {"ab", width(5, Alignment::center), " ab  "},
      {"ab", width(6, Alignment::center, '-'), "--ab--"},
      {"ab", width(5, Alignment::right, '0'), "000ab"},
      {"ab", with_precision, "  ab"},
      {"", width(3, Alignment::left, '.'), "..."},
      {"", rt::Options{}, ""},
      {"ab", width(40, Alignment::right, '#'), std::string(38, '#') + "ab"},
      {"ab", width(37, Alignment::center, '#'), std::string(17, '#') + "ab" + std::string(18, '#')},
  };
  for (const Case& c : cases) {
    Sink s(64);
    ASSERT_TRUE(rt::alignBuffer(s.w, pieceOf(c.value), c.options).ok());
    EXPECT_EQ(s.buffered(), c.out) << "value \"" << c.value << "\"";
  }
}

TEST(AlignBuffer, FailureStopsThePadding) {
  rt::Options o;
  o.width = {6, true};
  o.alignment = rt::Alignment::center;
  o.fill = '-';
  // With no buffer, the left padding, the text and the right padding reach drain as three calls of
  // two bytes. Failing on call 3 thus leaves 2 * (3 - 1) = 4 bytes, "--ab", and no later call is
  // made.
  for (size_t fail_at : {1, 2, 3}) {
    SCOPED_TRACE(fail_at);
    Sink s(0, unlimited, fail_at);
    EXPECT_EQ(rt::alignBuffer(s.w, rt::piece("ab"), o).error, rt::Error::WriteFailed);
    EXPECT_EQ(s.calls.size(), fail_at);
    EXPECT_EQ(s.dest, std::string("--ab--").substr(0, 2 * (fail_at - 1)));
  }
}

} // namespace
