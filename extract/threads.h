// How many threads write a tree out, and what their buffers cost.
//
// Measured on the shipped payload and on trees of a few thousand small
// files (doc/performance.md): a few threads beat one per processor, since
// every thread costs its buffers, a thread start and a share of the
// locks, and since the system lets one thread at a time write into a file.
#pragma once

#include <cstddef>

namespace extract {

// The most threads an extraction runs, the creating one included. With
// their buffers packed two to a large page they take ExtractBufferBytes of
// at most kExtractBufferBudget.
inline constexpr std::size_t kMaxExtractThreads = 6;

// The most threads for a tree of mostly small files (fewer than two
// pieces a file on average) or of very many files: there the creating
// thread sets the pace, and more threads only wait for it and contend for
// the locks, the system's and ours (a tree of 20,000 files of 2 KB took
// 0.53 x `cp -a` with 2 threads, 0.81 x with 4 and 0.93 x with 6; Python's
// standard library, 3,974 files, 0.48 x with 4 and 0.54 x with 6).
inline constexpr std::size_t kMaxSmallFileThreads = 4;
inline constexpr std::size_t kManyFiles = 8192;

// What the decoding buffers of every thread together may take, so that a
// launcher's largest resident size, its own code and data included, stays
// within 16 MiB at any payload size and on any machine.
inline constexpr std::size_t kExtractBufferBudget = std::size_t{8} << 20;

// The threads to write out `files` files cut into `pieces` pieces of work
// with, on `cpus` processors that the process may use: the calling thread
// included, at least 1, at most kMaxExtractThreads (kMaxSmallFileThreads
// when there are fewer than two pieces a file, or kManyFiles files or
// more), never more than the processors or the pieces, and at most one
// more than the files (one writes each file while another decodes the
// next). A pure function: the same answer for the same work on any
// machine with as many processors.
std::size_t ExtractThreads(unsigned cpus, std::size_t pieces, std::size_t files);

// The bytes of one block holding the decoding buffers of `threads`
// threads that decode members of up to `piece` bytes: each thread's room
// (PieceRoomBytes) at a multiple of the small page, the whole rounded up
// to large pages.
std::size_t ExtractBufferBytes(std::size_t threads, std::size_t piece);

// The distance between two threads' rooms in that block: thread i's room
// starts at i times this.
std::size_t ExtractRoomStride(std::size_t piece);

}  // namespace extract
