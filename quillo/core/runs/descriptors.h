// What a turn needs of the process's open-file descriptors, and whether the next one has them.
// Before a turn starts, the run manager counts the descriptors the server holds against its soft
// limit of open files: a turn that would run out is refused at once as such (EMFILE, "too many
// open files"), instead of failing half-way on a pipe, its sandbox or its model connection.
//
//   if (auto err = runs::CheckTurnDescriptors(runs::CountOwnDescriptors(), running)) ...
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace quillo::core::runs {

// What one turn opens itself at most while it runs: its command's pipes and process descriptor,
// its sandbox's and the guard's descriptors, its model connection and its history files (a burst
// of 200 turns, each with a model call or a sandboxed command, peaks at 6 to 8 a turn). What its
// session keeps beyond the run (its confined helper, its Python workers) is counted as kept.
inline constexpr int64_t kDescriptorsPerTurn = 8;
// What the server holds before any turn, besides what its holders count as kept: its logs, its
// stores, its loop's descriptors and its connections in use.
inline constexpr int64_t kDescriptorsAtRest = 64;

// DescriptorCount is what the process holds and may hold: Open descriptors (-1: not known) under
// a soft limit of Soft (-1: none), of which its holders keep Kept beyond the runs that opened them
// (base::KeptDescriptors).
struct DescriptorCount {
  int64_t Open = -1;
  int64_t Soft = -1;
  int64_t Kept = 0;
};

// CountOwnDescriptors counts this process's open and kept descriptors and reads its soft limit.
// A process with no descriptor left to count them with holds all it may (Open is Soft).
DescriptorCount CountOwnDescriptors();

// CheckTurnDescriptors answers whether one more turn fits beside running ones: what the process
// holds, or what it rests on, keeps and its running turns may come to hold (their descriptors may
// still be opening), whichever is more, plus one turn's, stays within the soft limit. Nothing
// known is no refusal. A refusal wraps EMFILE: "start run: N of the M open files allowed are held,
// and a turn needs K: too many open files".
base::Error CheckTurnDescriptors(const DescriptorCount& count, size_t running);
// TurnDescriptorShortfall is how many descriptors the process would have to close for one more
// turn to fit beside running ones, by the count of CheckTurnDescriptors: 0 when it fits (or
// nothing is known).
int64_t TurnDescriptorShortfall(const DescriptorCount& count, size_t running);

// TurnsAtOnce is how many turns a soft limit carries at once (for the start's report).
int64_t TurnsAtOnce(int64_t soft);

}  // namespace quillo::core::runs
