/* SPDX-License-Identifier: MIT */
// The wide part of the batch decoder (unpackRows), written once for every
// instruction set and included, like unpack_wide.h and after it, inside a
// kernel file's anonymous namespace with its struct of operations.
//
// A single row's walk from group to group is a chain of a load and an add,
// which bounds one row to one group every few cycles however wide the
// stores. The batch walks the groups of several rows in turn, each with its
// own chain, so that the CPU overlaps them.
//
// A row's walk goes on while its next group has its count byte and the 32
// bytes after it inside the record, and its line has 32 bytes from where the
// group goes: a group of up to 32 pixels then ends before the closing byte
// and inside the line, and gets one 32-byte store. A longer one is checked
// against both before it gets the four stores of storeUnits, which stay
// inside its pixels; one that does not fit stops the row's walk there, for
// the exact decoder to find the fault. Bytes a store puts past its group are
// rewritten by the groups after it; past the row's last pixel they stay,
// inside the line: the caller fills the line past the row, and keeps what
// the lines held in case a row does not unpack.

// Where a row of the batch stands.
struct BatchLane {
    const uint8_t* group;
    const uint8_t* groupLimit; // groups before it have 33 bytes in the record
    uint8_t* out;
    const uint8_t* outLimit; // out before it has 32 bytes in the line
    const uint8_t* closing;  // the record's closing byte
    const uint8_t* lineEnd;
};

inline bool laneInBulk(const BatchLane& lane) {
    return lane.group < lane.groupLimit && lane.out < lane.outLimit;
}

template <class Ops> inline void batchStep(BatchLane& lane) {
    const uint8_t* const group = lane.group;
    const uint32_t c = group[0];
    const uint32_t n = c & WIDE_COUNT_MASK;
    // The next group: after a run's value byte, after a literal's bytes;
    // by arithmetic, not a branch, which the groups' kinds in random order
    // defeat (and which compilers make of a select here).
    const uint32_t runMask = 0u - (c >> 7);
    const uint32_t distance = n + 1 - (runMask & (n - 1));
    if (__builtin_expect(n <= WIDE_UNIT, 1)) {
        Ops::store(lane.out,
                   Ops::select(Ops::load(group + 1), Ops::runValue(group), Ops::runMask(group)));
    } else if (distance <= static_cast<uint32_t>(lane.closing - group) &&
               n <= static_cast<uint32_t>(lane.lineEnd - lane.out)) {
        storeUnits<Ops>(group, group, lane.out, n);
    } else {
        lane.groupLimit = group; // stops here
        return;
    }
    lane.out += n;
    lane.group += distance;
}

template <class Ops> inline BatchLane batchLane(const UnpackRowTask& row, uint16_t lineLength) {
    const uint32_t length = row.length;
    return {row.packed,
            row.packed + (length > WIDE_UNIT ? length - WIDE_UNIT : 0),
            row.line,
            row.line + (lineLength >= WIDE_UNIT ? lineLength - (WIDE_UNIT - 1) : 0),
            row.packed + (length != 0 ? length - 1 : 0),
            row.line + lineLength};
}

// The rest of a row's bulk on its own.
template <class Ops>
inline void finishBatchLane(BatchLane lane, const UnpackRowTask& row,
                            UnpackBatchProgress* progress) {
    while (laneInBulk(lane)) {
        batchStep<Ops>(lane);
    }
    progress->packedAt = static_cast<uint32_t>(lane.group - row.packed);
    progress->lineAt = static_cast<uint32_t>(lane.out - row.line);
}

// Two rows a group at a time, in turn, while both are in their bulk; each
// row's place in a variable of its own, so that both stay in registers.
// (Four rows in turn were no faster here: their records and lines, and the
// lines kept aside, no longer fit the first-level cache together.)
template <class Ops>
void unpackTwoWide(const UnpackRowTask* rows, uint16_t lineLength, UnpackBatchProgress* progress) {
    BatchLane a = batchLane<Ops>(rows[0], lineLength);
    BatchLane b = batchLane<Ops>(rows[1], lineLength);
    while (laneInBulk(a) && laneInBulk(b)) {
        batchStep<Ops>(a);
        batchStep<Ops>(b);
    }
    finishBatchLane<Ops>(a, rows[0], progress + 0);
    finishBatchLane<Ops>(b, rows[1], progress + 1);
}

template <class Ops>
void unpackBatch(const UnpackRowTask* rows, uint32_t count, uint16_t lineLength,
                 UnpackBatchProgress* progress) {
    uint32_t r = 0;
    for (; r + 2 <= count; r += 2) {
        unpackTwoWide<Ops>(rows + r, lineLength, progress + r);
    }
    for (; r < count; ++r) {
        finishBatchLane<Ops>(batchLane<Ops>(rows[r], lineLength), rows[r], progress + r);
    }
}
