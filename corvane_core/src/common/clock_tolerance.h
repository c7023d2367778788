#pragma once
// How far a time one clock wrote may lie ahead of the reader's clock before
// it counts as written by a clock that ran ahead (or read by one that was
// set back). One margin for every reader of such times: the due rule (a last
// run dated in the future counts as no run), the order of restore points (a
// point dated ahead goes after the others), the default restore and
// retention. Two of them disagreeing is what let a point dated 6 to 60
// minutes ahead be "in the future" to the schedule yet "the newest" to the
// restore and to retention.
//
// Wide enough that two machines' clocks that disagree a little, or a run
// that just ended on a clock a little behind its writer's, are read as they
// say; narrow enough that a clock an hour fast is caught.

#include <chrono>

namespace corvane {

inline constexpr std::chrono::minutes kClockAheadTolerance{5};

}  // namespace corvane
