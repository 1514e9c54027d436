// The buffered byte sink, and format texts compiled into fixed writing steps.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace rt {

enum class Error : uint8_t {
  none,
  WriteFailed,   // the writer could not pass bytes on to its destination
  Unimplemented, // sendFile: this writer cannot move bytes from a file itself; read and write
};

template <class T>
struct [[nodiscard]] Result {
  T value{};
  Error error = Error::none;
  constexpr Result(T v) : value(v) {}
  constexpr Result(Error e) : error(e) {}
  constexpr bool ok() const { return error == Error::none; }
};

template <>
struct [[nodiscard]] Result<void> {
  Error error = Error::none;
  constexpr Result() = default;
  constexpr Result(Error e) : error(e) {}
  constexpr bool ok() const { return error == Error::none; }
};

// A run of bytes to pass on; the same layout as an iovec.
struct Piece {
  const char* ptr;
  size_t len;
};

template <size_t N>
constexpr Piece piece(const char (&s)[N]) {
  return {s, N - 1};
}

// A byte area lent to a writer.
struct Buffer {
  char* ptr = nullptr;
  size_t len = 0;
};

// A format text as a template argument, e.g. print<"{d}\n">(v).
template <size_t N>
struct Fmt {
  char text[N];
  consteval Fmt(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};

struct Writer {
  struct VTable {
    // Passes on the buffered bytes, then as much of `data` as the destination takes; returns how
    // many bytes of `data` were taken. Buffered bytes not taken move to the front of `buffer`.
    Result<size_t> (*drain)(Writer& w, const Piece* data, size_t count);
    // Moves up to `limit` bytes from the descriptor `fd` at its position; 0 means end of file.
    Result<size_t> (*sendFile)(Writer& w, int fd, size_t limit);
    Result<void> (*flush)(Writer& w);
    // Makes room for `capacity` bytes behind the last `preserve` buffered bytes.
    Result<void> (*rebase)(Writer& w, size_t preserve, size_t capacity);
  };

  const VTable* vtable;
  Buffer buffer;
  size_t end = 0;

  Result<size_t> write(Piece p) {
    if (buffer.len - end >= p.len) {
      if (p.len) __builtin_memcpy(buffer.ptr + end, p.ptr, p.len); // either may be null when empty
      end += p.len;
      return p.len;
    }
    return vtable->drain(*this, &p, 1);
  }

  // A piece that fits is copied in place, without a call; one that does not goes the long way.
  [[gnu::always_inline]] Result<void> writeAll(Piece p) {
    if (buffer.len - end >= p.len) {
      if (p.len) __builtin_memcpy(buffer.ptr + end, p.ptr, p.len);
      end += p.len;
      return {};
    }
    return writeAllSlow(p);
  }
  Result<void> writeAllSlow(Piece p);

  Result<void> flush() { return vtable->flush(*this); }
  Result<size_t> sendFile(int fd, size_t limit) { return vtable->sendFile(*this, fd, limit); }
  Result<void> rebase(size_t preserve, size_t capacity) {
    return vtable->rebase(*this, preserve, capacity);
  }

  template <Fmt F, class... A>
  Result<void> print(A... a);

  // Table entries for writers that have nothing better of their own.
  static Result<void> defaultFlush(Writer& w);
  static Result<void> defaultRebase(Writer& w, size_t preserve, size_t capacity);
  static Result<size_t> unimplementedSendFile(Writer& w, int fd, size_t limit);
};

// Formatting options, as every value step receives them.
template <class T>
struct Optional {
  T value{};
  bool present = false;
};

enum class Alignment : uint8_t { left, center, right };

struct Options {
  Optional<size_t> precision;
  Optional<size_t> width;
  Alignment alignment = Alignment::right;
  char fill = ' ';
};

Result<void> alignPadded(Writer& w, Piece value, Options o);

// The width step of every value: with no width to fill, the value's bytes alone.
[[gnu::always_inline]] inline Result<void> alignBuffer(Writer& w, Piece value, Options o) {
  if (!o.width.present || o.width.value <= value.len) return w.writeAll(value);
  return alignPadded(w, value, o);
}

// A text known when the program is built: bound into the formatter, it never travels.
template <const auto& S>
struct Text {
  static constexpr size_t size = sizeof(S) - 1; // the stored zero byte is not part of it
};
template <const auto& S>
inline constexpr Text<S> text{};

template <char C>
struct Spec {};

template <std::unsigned_integral T>
inline Result<void> printValue(Writer& w, Spec<'d'>, T v, Options o) {
  char s[20];
  char* p = s + sizeof s;
  do *--p = static_cast<char>('0' + v % 10);
  while ((v /= 10) != 0);
  return alignBuffer(w, {p, static_cast<size_t>(s + sizeof s - p)}, o);
}

template <std::unsigned_integral T>
inline Result<void> printValue(Writer& w, Spec<'x'>, T v, Options o) {
  char s[16];
  char* p = s + sizeof s;
  do *--p = "0123456789abcdef"[v & 15];
  while ((v >>= 4) != 0);
  return alignBuffer(w, {p, static_cast<size_t>(s + sizeof s - p)}, o);
}

template <const auto& S>
inline Result<void> printValue(Writer& w, Spec<'s'>, Text<S>, Options o) {
  return alignBuffer(w, {S, Text<S>::size}, o);
}

inline Result<void> printValue(Writer& w, Spec<'s'>, Piece s, Options o) {
  return alignBuffer(w, s, o);
}

namespace fmt {

struct Step {
  size_t begin = 0; // literal: its place in the text
  size_t len = 0;
  size_t arg = 0; // value: which value it takes
  char spec = 0;  // 0 for a literal
};

void unsupported(const char*); // not constexpr: reaching it at build time is the error

// Splits a format text into literal runs and placeholders; with no `out`, only counts.
template <size_t N>
consteval size_t parse(const char (&t)[N], Step* out) {
  size_t n = 0, args = 0;
  for (size_t i = 0; i + 1 < N;) {
    if (t[i] == '{') {
      if (i + 3 >= N || t[i + 2] != '}') unsupported("a placeholder is one specifier in braces");
      char c = t[i + 1];
      if (c != 'd' && c != 's' && c != 'x') unsupported("the specifiers are d, s and x");
      if (out) out[n] = {0, 0, args, c};
      ++n, ++args, i += 3;
    } else if (t[i] == '}') {
      unsupported("a closing brace without an opening one");
    } else {
      size_t j = i;
      while (j + 1 < N && t[j] != '{' && t[j] != '}') ++j;
      if (out) out[n] = {i, j - i, 0, 0};
      ++n, i = j;
    }
  }
  return n;
}

template <size_t N>
consteval size_t values(const char (&t)[N]) {
  size_t n = 0;
  for (size_t i = 0; i + 1 < N; ++i) n += t[i] == '{';
  return n;
}

template <size_t N>
struct Steps {
  Step s[N ? N : 1];
};

template <auto F>
consteval auto steps() {
  Steps<parse(F.text, nullptr)> r{};
  parse(F.text, r.s);
  return r;
}

template <size_t I, class T, class... R>
constexpr auto nth(T t, R... r) {
  if constexpr (I == 0)
    return t;
  else
    return nth<I - 1>(r...);
}

template <auto F, Step S, class... A>
inline Result<void> run(Writer& w, A... a) {
  if constexpr (S.spec == 0)
    return w.writeAll({F.text + S.begin, S.len});
  else
    return printValue(w, Spec<S.spec>{}, nth<S.arg>(a...), Options{});
}

} // namespace fmt

// The formatter of one format text: its steps in order, stopping at the first failure.
template <Fmt F, class... A>
inline Result<void> Writer::print(A... a) {
  [[maybe_unused]] static constexpr auto st = fmt::steps<F>(); // unused by an empty text
  static_assert(fmt::values(F.text) == sizeof...(A), "one value for each placeholder");
  constexpr size_t count = fmt::parse(F.text, nullptr);
  auto steps = [&]<size_t... I>(std::index_sequence<I...>) {
    Result<void> r;
    (void)((r = fmt::run<F, st.s[I]>(*this, a...), r.ok()) && ...);
    return r;
  };
  return steps(std::make_index_sequence<count>{});
}

} // namespace rt
