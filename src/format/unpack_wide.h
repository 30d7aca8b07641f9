/* SPDX-License-Identifier: MIT */
// The wide part of the row decoder, written once for every instruction set.
// A kernel's file defines a struct of operations on 32-byte units for its
// instruction set, then includes this file inside an anonymous namespace, so
// that nothing here is shared between files built for different CPUs.
//
// The operations:
//   Unit                                  32 bytes in registers
//   Unit load(const uint8_t* p)           p[0, 32)
//   void store(uint8_t* p, Unit u)        p[0, 32) = u
//   Unit runValue(const uint8_t* group)   group[1], 32 times
//   Unit runMask(const uint8_t* group)    all ones when group[0] is a run's count byte, else zeros
//   Unit select(Unit literal, Unit value, Unit mask)   value where mask is set, else literal
//   void steps16(const uint8_t* counts, uint8_t* steps)
//       for 16 bytes read as count bytes, the distance to the next group:
//       2 after a run's count byte, the count + 1 after a literal's
//
// How it stays inside the record and the line and keeps what the line held:
// - The walk goes from group to group by a table of steps computed 16 bytes
//   at a time ahead of it, so that the chain from one group to the next is a
//   single load.
// - Every group it starts has its count byte and the 33 bytes after it inside
//   the record: a group of up to 32 pixels ends before the closing byte, and
//   its 32-byte load stays inside. A longer one is checked against the
//   closing byte and the line before anything is stored.
// - A group of up to 32 pixels gets one 32-byte store; the bytes it writes
//   past the group are rewritten by the groups that follow, since each group
//   starts where the last one ended. Only the last such stores of the row can
//   leave bytes past the row's end, at most 32. So before each store the 32
//   line bytes past everything written so far, which still hold what the
//   line held, are copied aside; the caller puts back those past the row's
//   end. A caller that fills the line past the row itself (the whole-image
//   decode) has them left as they are instead (KEEP false).
// - A longer group is stored exactly with four overlapping units.
// - The walk stops while the 32 bytes past what it has written are still
//   inside the line, and, within a step table, when the table ends.
//
// unpackRuns, for rows of long runs in a decode that fills the line past the
// row itself: every run gets four units of its value, 128 bytes whatever its
// length, so that the only branches are on the group's kind and the limits.
// It stops 128 bytes before the line's end and at the closing byte.

constexpr uint32_t WIDE_UNIT = 32;
// Count bytes whose steps are computed at a time: the stack the walk needs.
constexpr uint32_t STEP_TABLE_SIZE = 1024;
// A record shorter than this, or a line shorter than WIDE_MIN_LINE, is left
// to the exact decoder whole.
constexpr uint32_t WIDE_MIN_RECORD = WIDE_UNIT + 2 + 16;
constexpr uint32_t WIDE_MIN_LINE = 2 * WIDE_UNIT;

constexpr uint8_t WIDE_RUN_FLAG = 0x80;
constexpr uint8_t WIDE_COUNT_MASK = 0x7F;

inline uint32_t smaller(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

// Copies the 32 line bytes from written on aside (see UNPACK_SAVED_SIZE).
template <class Ops> inline void keepAhead(const uint8_t* written, uint8_t* saved) {
    const typename Ops::Unit ahead = Ops::load(written);
    uint8_t* copy = saved + (reinterpret_cast<uintptr_t>(written) & (UNPACK_KEPT_SPAN - 1));
    Ops::store(copy, ahead);
    Ops::store(copy + UNPACK_KEPT_SPAN, ahead);
}

// A group of n pixels (0 to 127) with four overlapping units at out:
// [0, 32), [a1, a1 + 32), [a2, a2 + 32), [a3, a3 + 32), which for n > 32 is
// exactly [0, n), and for n <= 32 is [0, 32). A literal's units come from the
// same places after its count byte. A run's value is all it needs, so its
// loads all read the 32 bytes at readable, which may be anything readable.
template <class Ops>
inline void storeUnits(const uint8_t* group, const uint8_t* readable, uint8_t* out, uint32_t n) {
    const uint32_t a3 = n > WIDE_UNIT ? n - WIDE_UNIT : 0;
    const uint32_t a2 = n > 2 * WIDE_UNIT ? n - 2 * WIDE_UNIT : 0;
    const uint32_t a1 = smaller(a3, WIDE_UNIT);
    const bool run = (group[0] & WIDE_RUN_FLAG) != 0;
    const uint8_t* const bytes = run ? readable : group + 1;
    const uint32_t apart = run ? 0u : ~0u; // the loads' offsets: a literal's only
    const typename Ops::Unit value = Ops::runValue(group);
    const typename Ops::Unit mask = Ops::runMask(group);
    Ops::store(out, Ops::select(Ops::load(bytes), value, mask));
    Ops::store(out + a1, Ops::select(Ops::load(bytes + (a1 & apart)), value, mask));
    Ops::store(out + a2, Ops::select(Ops::load(bytes + (a2 & apart)), value, mask));
    Ops::store(out + a3, Ops::select(Ops::load(bytes + (a3 & apart)), value, mask));
}

// A group of more than 32 pixels, checked: out of the walk's loop, so that
// the loop keeps its values in registers.
template <class Ops>
__attribute__((noinline)) void storeLongGroup(const uint8_t* group, uint8_t* out, uint32_t n) {
    storeUnits<Ops>(group, group, out, n);
}

template <class Ops, bool KEEP>
void unpackWide(uint16_t length, const uint8_t* packed, uint8_t* line, uint16_t lineLength,
                UnpackProgress* progress) {
    progress->packedAt = 0;
    progress->lineAt = 0;
    progress->writtenTo = 0;
    if (length < WIDE_MIN_RECORD || lineLength < WIDE_MIN_LINE) {
        return;
    }
    // Groups that start before groupLimit have their count byte and 33 more
    // bytes in the record: one of up to 32 pixels ends before the closing
    // byte, and its 32-byte load stays inside. While out is before outLimit,
    // its 32-byte store and the copy aside (at most 32 further on) stay
    // inside the line.
    const uint8_t* const groupLimit = packed + (length - (WIDE_UNIT + 1));
    const uint8_t* const closing = packed + (length - 1);
    uint8_t* const lineEnd = line + lineLength;
    const uint8_t* const outLimit = lineEnd - (2 * WIDE_UNIT - 1);
    uint8_t* const saved = progress->saved;
    // Room past the table for the step out of its last group.
    uint8_t steps[STEP_TABLE_SIZE + 128];

    const uint8_t* group = packed;
    uint8_t* out = line;
    uint8_t* written = line;
    bool fits = true; // false once a long group does not fit
    while (fits && groupLimit - group >= 16 && out < outLimit) {
        const uint32_t span =
            smaller(STEP_TABLE_SIZE, static_cast<uint32_t>(groupLimit - group) & ~15u);
        for (uint32_t j = 0; j < span; j += 16) {
            Ops::steps16(group + j, steps + j);
        }
        const uint8_t* step = steps;
        const uint8_t* const stepsEnd = steps + span;
        for (;;) {
            const uint32_t n = *group & WIDE_COUNT_MASK;
            const size_t distance = *step;
            if (__builtin_expect(n <= WIDE_UNIT, 1)) {
                if (KEEP) {
                    keepAhead<Ops>(written, saved);
                }
                Ops::store(out, Ops::select(Ops::load(group + 1), Ops::runValue(group),
                                            Ops::runMask(group)));
                written = out + WIDE_UNIT;
            } else {
                // Whole before the closing byte and inside the line, or left
                // to the exact decoder.
                if (distance > static_cast<uint32_t>(closing - group) ||
                    n > static_cast<uint32_t>(lineEnd - out)) {
                    fits = false;
                    break;
                }
                storeLongGroup<Ops>(group, out, n);
                written = out + n;
            }
            out += n;
            group += distance;
            step += distance;
            if (step >= stepsEnd) {
                break;
            }
            if (out >= outLimit) {
                break;
            }
        }
    }
    progress->packedAt = static_cast<uint32_t>(group - packed);
    progress->lineAt = static_cast<uint32_t>(out - line);
    progress->writtenTo = static_cast<uint32_t>(written - line);
}

// Bytes a run's fill writes in unpackRuns, whatever its length (at most 127).
constexpr uint32_t RUN_FILL = 4 * WIDE_UNIT;

template <class Ops>
void unpackRuns(uint16_t length, const uint8_t* packed, uint8_t* line, uint16_t lineLength,
                UnpackProgress* progress) {
    progress->packedAt = 0;
    progress->lineAt = 0;
    progress->writtenTo = 0;
    if (length < 3 || lineLength < RUN_FILL) {
        return;
    }
    // A run before lastRun has its value byte before the closing byte; a
    // literal of up to 32 pixels before groupLimit has its 32-byte load in
    // the record and ends by the closing byte. While out is at most outLimit,
    // a fill stays inside the line.
    const uint8_t* const closing = packed + (length - 1);
    const uint8_t* const lastRun = closing - 1;
    const uint8_t* const groupLimit =
        length > WIDE_UNIT + 1 ? packed + (length - (WIDE_UNIT + 1)) : packed;
    uint8_t* const outLimit = line + (lineLength - RUN_FILL);
    const uint8_t* group = packed;
    uint8_t* out = line;
    while (group < lastRun && out <= outLimit) {
        const uint32_t c = *group;
        const uint32_t n = c & WIDE_COUNT_MASK;
        if (__builtin_expect((c & WIDE_RUN_FLAG) != 0, 1)) {
            const typename Ops::Unit value = Ops::runValue(group);
            Ops::store(out, value);
            Ops::store(out + WIDE_UNIT, value);
            Ops::store(out + 2 * WIDE_UNIT, value);
            Ops::store(out + 3 * WIDE_UNIT, value);
            group += 2;
        } else if (n <= WIDE_UNIT && group < groupLimit) {
            Ops::store(out, Ops::load(group + 1));
            group += 1 + n;
        } else if (n > WIDE_UNIT && n < static_cast<uint32_t>(closing - group)) {
            storeLongGroup<Ops>(group, out, n);
            group += 1 + n;
        } else {
            break; // a literal near the closing byte: the exact decoder's
        }
        out += n;
    }
    progress->packedAt = static_cast<uint32_t>(group - packed);
    progress->lineAt = static_cast<uint32_t>(out - line);
    progress->writtenTo = progress->lineAt;
}
