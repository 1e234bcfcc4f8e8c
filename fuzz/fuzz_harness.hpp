// One seeded mutation harness for every file reader: no coverage feedback,
// but run under AddressSanitizer and UndefinedBehaviorSanitizer it finds the
// out-of-bounds reads, wrapped sizes, unbounded allocations and hangs that
// malformed files provoke.
#pragma once

#include <string_view>

namespace kelvane_fuzz {

// Runs `target` on every file of the corpus, then on mutations of them until
// the time is up. A std::exception from the target is an accepted refusal if
// its message is valid UTF-8 (file bytes escaped, see kelvane::printable_text);
// a refusal with raw bytes, a crash, a sanitizer report, a hang (one input over
// 10 s) or an allocation over the sanitizer's limit aborts the process, leaving
// the input in fuzz-failure-<target>.bin in the working directory.
// Command line: <binary> <corpus_dir> [seconds] [seed]
int run_fuzz_harness(int argc, char** argv, void (*target)(std::string_view data));

}  // namespace kelvane_fuzz
