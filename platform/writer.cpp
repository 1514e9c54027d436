#include "writer.h"

namespace rt {

Result<void> Writer::defaultFlush(Writer& w) {
  static constexpr Piece none{"", 0};
  while (w.end > 0) {
    Result<size_t> r = w.vtable->drain(w, &none, 1);
    if (!r.ok()) return r.error;
  }
  return {};
}

Result<void> Writer::defaultRebase(Writer& w, size_t preserve, size_t capacity) {
  if (preserve > w.end) preserve = w.end;
  // Room that can never be had is a caller's mistake, not the destination's failure; saying
  // WriteFailed for it would send the caller looking in the wrong place.
  if (preserve > w.buffer.len || capacity > w.buffer.len - preserve) return Error::Unimplemented;
  while (w.buffer.len - w.end < capacity) {
    // Pass on everything in front of the kept tail, then close the gap behind what is left.
    size_t tail = w.end - preserve;
    w.end = tail;
    static constexpr Piece none{"", 0};
    Result<size_t> r = w.vtable->drain(w, &none, 1);
    if (!r.ok()) {
      w.end += preserve; // the tail was not touched; keep it counted
      return r.error;
    }
    __builtin_memmove(w.buffer.ptr + w.end, w.buffer.ptr + tail, preserve);
    w.end += preserve;
  }
  return {};
}

Result<void> Writer::writeAllSlow(Piece p) {
  for (size_t i = 0; i < p.len;) {
    Result<size_t> r = write({p.ptr + i, p.len - i});
    if (!r.ok()) return r.error;
    i += r.value;
  }
  return {};
}

Result<size_t> Writer::unimplementedSendFile(Writer&, int, size_t) { return Error::Unimplemented; }

Result<void> alignPadded(Writer& w, Piece value, Options o) {
  size_t pad = o.width.value - value.len;
  size_t before = o.alignment == Alignment::left     ? 0
                  : o.alignment == Alignment::center ? pad / 2
                                                     : pad;
  char fill[16];
  __builtin_memset(fill, o.fill, sizeof fill);
  auto pad_with = [&](size_t n) -> Result<void> {
    for (; n > 0; n -= n < sizeof fill ? n : sizeof fill) {
      Result<void> r = w.writeAll({fill, n < sizeof fill ? n : sizeof fill});
      if (!r.ok()) return r;
    }
    return {};
  };
  if (Result<void> r = pad_with(before); !r.ok()) return r;
  if (Result<void> r = w.writeAll(value); !r.ok()) return r;
  return pad_with(pad - before);
}

} // namespace rt
