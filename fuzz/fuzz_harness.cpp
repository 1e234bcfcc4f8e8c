/*
 * Runs a target function over a corpus and then over random mutants of it until a deadline, and
 * stops the process with the failing input on disk when a run goes wrong. run_one copies each
 * input into a fixed global buffer and stamps its start time before calling the target. The
 * fatal-signal handler and the detached hang watcher both read that buffer and write it to the
 * failure path. Mutator applies one to four random edits per mutant, and the pool keeps mutants so
 * that later edits build on earlier ones.
 */
#include "fuzz_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "potential_models/model_file.hpp"

namespace kelvane_fuzz {

namespace {

// Inputs and mutants are capped at 65536 bytes, the size of the global buffer that a failure is
// saved from.
constexpr size_t kMaxInput = 1 << 16;
constexpr size_t kMaxPool = 2000;
constexpr int kHangSeconds = 10;

// The input being run, kept where a signal handler can write it out.
char g_current[kMaxInput];
size_t g_current_size = 0;
// run_fuzz_harness rewrites this to name the binary; a fixed array lets the signal handler use it
// without allocating.
char g_failure_path[256] = "fuzz-failure.bin";
// Start time in ms of the run in progress, -1 when no run is in progress; the watcher thread reads
// it concurrently.
std::atomic<int64_t> g_started_ms{-1};

int64_t now_ms() {
    using namespace std::chrono;
    // A steady clock, so changes to the wall clock cannot set off or hide the hang check.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void save_current_input() {
    // Only open, write and close, which POSIX allows inside a signal handler, unlike stdio.
    const int fd = ::open(g_failure_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    size_t done = 0;
    while (done < g_current_size) {
        const ssize_t n = ::write(fd, g_current + done, g_current_size - done);
        // Gives up on an error or a zero write rather than looping for ever; the saved file may
        // then be short.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

// Saves the input, then restores the default action and raises the signal again, so the process
// still ends by that signal.
void on_fatal_signal(int sig) {
    save_current_input();
    static const char msg[] = "fuzz: fatal signal; input saved\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// Polls every 200 ms, so an input that passes 10000 ms is caught at most about 200 ms late.
void watch_for_hangs() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int64_t started = g_started_ms.load();
        if (started >= 0 && now_ms() - started > kHangSeconds * 1000) {
            save_current_input();
            std::fprintf(stderr, "fuzz: one input ran over %d s; input saved to %s\n", kHangSeconds,
                         g_failure_path);
            std::abort();
        }
    }
}

void run_one(void (*target)(std::string_view), const std::string& input) {
    g_current_size = std::min(input.size(), kMaxInput);
    std::memcpy(g_current, input.data(), g_current_size);
    // Stamped after the copy, so a hang report always saves the input that is actually running.
    g_started_ms.store(now_ms());
    try {
        target(std::string_view(input));
    } catch (const std::exception& refusal) {
        // A refusal with the reader's message, which must reach Python whole:
        // file bytes in it stand escaped.
        const std::string_view message = refusal.what();
        // The message is compared with its printable_text form; any difference means raw file
        // bytes, which abort like a crash.
        if (kelvane::printable_text(message) != message) {
            save_current_input();
            std::fprintf(stderr, "fuzz: a refusal message carries raw bytes; input saved to %s\n", g_failure_path);
            std::abort();
        }
    } catch (...) {
        save_current_input();
        std::fprintf(stderr, "fuzz: the reader threw something that is not a std::exception\n");
        std::abort();
    }
    // Reached only after a normal return or an accepted refusal; every other path aborts first.
    g_started_ms.store(-1);
}

// Tokens that matter to text formats: separators, signs, exponents and the
// numbers where sizes wrap or parsers misbehave.
const char* const kTokens[] = {
    "0", "-1", "1", "2", "3", "16", "255", "256", "65535", "2147483647", "2147483648", "-2147483649",
    "4294967296", "9223372036854775807", "99999999999999999999999", "1e308", "1e309", "-1e308", "1e-320",
    "nan", "inf", "-inf", "0x10", "1.5", ".5", "5.", "1e", "+", "-", ".", "e", ",", ":", "=", "{", "}",
    "[", "]", "\"", "\\", " ", "\t", "\n", "\r\n", "#", "true", "false", "null",
};

// Every random choice comes from one mt19937_64, so the same seed yields the same sequence of
// mutants.
class Mutator {
public:
    explicit Mutator(uint64_t seed) : rng_(seed) {}

    std::string mutate(const std::string& base, const std::vector<std::string>& pool) {
        std::string s = base;
        const int steps = 1 + static_cast<int>(below(4));
        for (int k = 0; k < steps; ++k) step(s, pool);
        if (s.size() > kMaxInput) s.resize(kMaxInput);
        return s;
    }

private:
    // Uniform-ish value in [0, n) by modulo; n == 0 gives 0, so callers with empty strings still
    // get a valid index.
    uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

    void step(std::string& s, const std::vector<std::string>& pool) {
        const size_t n = s.size();
        switch (below(9)) {
            case 0:  // flip a bit
                if (n) s[below(n)] ^= static_cast<char>(1u << below(8));
                break;
            case 1:  // overwrite a byte
                if (n) s[below(n)] = static_cast<char>(below(256));
                break;
            case 2:  // insert a token
                s.insert(below(n + 1), kTokens[below(std::size(kTokens))]);
                break;
            case 3: {  // delete a range
                if (!n) break;
                const size_t at = below(n);
                // Erases 1 to min(n - at, 64) bytes and never runs past the end: with at = n - 1,
                // exactly one byte goes.
                s.erase(at, 1 + below(std::min<size_t>(n - at, 64)));
                break;
            }
            case 4: {  // duplicate a range
                if (!n) break;
                const size_t at = below(n);
                const size_t len = 1 + below(std::min<size_t>(n - at, 256));
                // The copy goes to an independently drawn position, which may lie inside the
                // copied range or at the very end.
                s.insert(below(n + 1), s.substr(at, len));
                break;
            }
            case 5: {  // replace a number with a token
                std::vector<size_t> starts;
                for (size_t i = 0; i < n; ++i)
                    if ((s[i] >= '0' && s[i] <= '9') && (i == 0 || !(s[i - 1] >= '0' && s[i - 1] <= '9')))
                        starts.push_back(i);
                if (starts.empty()) break;
                const size_t at = starts[below(starts.size())];
                size_t end = at;
                // Extends over digits, '.', 'e', 'E' and signs, so "12e-3" is replaced whole, and
                // so is "1-2".
                while (end < n && ((s[end] >= '0' && s[end] <= '9') || s[end] == '.' || s[end] == 'e' ||
                                   s[end] == 'E' || s[end] == '-' || s[end] == '+'))
                    ++end;
                s.replace(at, end - at, kTokens[below(std::size(kTokens))]);
                break;
            }
            case 6: {  // splice with another input
                if (pool.empty()) break;
                const std::string& other = pool[below(pool.size())];
                const size_t cut = below(n + 1);
                const size_t from = below(other.size() + 1);
                // The result can exceed kMaxInput; mutate trims it once all steps are done.
                s = s.substr(0, cut) + other.substr(from);
                break;
            }
            case 7:  // truncate
                // Always shortens: a string of n bytes keeps 0 to n - 1 of them.
                if (n) s.resize(below(n));
                break;
            default: {  // swap two bytes
                if (n < 2) break;
                const size_t a = below(n), b = below(n);
                std::swap(s[a], s[b]);
                break;
            }
        }
    }

    std::mt19937_64 rng_;
};

// Files are sorted by path so that the pool order, and with it every seeded choice, does not
// depend on directory order.
std::vector<std::string> read_corpus(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.is_regular_file()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    std::vector<std::string> corpus;
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (corpus.back().size() > kMaxInput) corpus.back().resize(kMaxInput);
    }
    // An empty directory still yields one empty input, so the pool is never empty and the modulo
    // in the main loop never divides by zero.
    if (corpus.empty()) corpus.emplace_back();
    return corpus;
}

}  // namespace

int run_fuzz_harness(int argc, char** argv, void (*target)(std::string_view data)) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <corpus_dir> [seconds] [seed]\n", argv[0]);
        return 2;
    }
    // atof and strtoull give 0 on unreadable text, so a bad seconds argument runs only the corpus.
    const double seconds = argc > 2 ? std::atof(argv[2]) : 60.0;
    const uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    const std::string name = std::filesystem::path(argv[0]).filename().string();
    // For a binary named fuzz_nep this gives "fuzz-failure-fuzz_nep.bin"; snprintf truncates
    // longer names.
    std::snprintf(g_failure_path, sizeof g_failure_path, "fuzz-failure-%s.bin", name.c_str());
    // Installed before any input runs, so every crash finds the failure path already set.
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::signal(sig, on_fatal_signal);
    std::thread(watch_for_hangs).detach();

    std::vector<std::string> pool = read_corpus(argv[1]);
    const size_t seeds = pool.size();
    for (const auto& input : pool) run_one(target, input);

    Mutator mutator(seed);
    std::mt19937_64 pick(seed ^ 0x9e3779b97f4a7c15ULL);
    const int64_t deadline = now_ms() + static_cast<int64_t>(seconds * 1000.0);
    int64_t runs = static_cast<int64_t>(seeds);
    while (now_ms() < deadline) {
        // The clock is read only every 64 runs, so a run can overshoot its deadline by up to 63
        // inputs.
        for (int k = 0; k < 64; ++k) {
            // Parents come from the whole pool; when it is full, new mutants replace only slots
            // from index seeds on, so corpus files are never overwritten.
            const std::string input = mutator.mutate(pool[pick() % pool.size()], pool);
            run_one(target, input);
            ++runs;
            // Keep a random sample of mutants so mutations compound.
            if (pool.size() < kMaxPool) pool.push_back(input);
            else if (seeds < kMaxPool) pool[seeds + pick() % (kMaxPool - seeds)] = input;
        }
    }
    // Reports the requested duration, not the measured one.
    std::printf("%s: %lld inputs from %zu seeds in %.0f s, no failure\n", name.c_str(),
                static_cast<long long>(runs), seeds, seconds);
    return 0;
}

}  // namespace kelvane_fuzz
