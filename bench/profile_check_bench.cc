// Time and working memory of the profile check on a typical profile and on
// the worst cases that a profile as large as the channel carries (16 MiB)
// can hold. The check must stay linear: compare each case at 1 MiB and at
// 16 MiB. Each case runs twice: with the check and, for comparison in the
// same run, with the frozen copy of the check as it was before its line
// table kept runs of lines (tests/sessions/profile_check_oracle.*).

#include <malloc.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "bench/keeping_reporter.h"
#include "sessions/vpn_profile_checker.h"
#include "tests/sessions/profile_check_oracle.h"

// Every allocation of this program is counted, so that a case can report
// the most memory that one check held at once beyond what was allocated
// before it started (the profile itself).
namespace {
std::size_t live_bytes = 0;
std::size_t peak_bytes = 0;

void* Allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  live_bytes += malloc_usable_size(block);
  peak_bytes = std::max(peak_bytes, live_bytes);
  return block;
}

void Free(void* block) {
  if (block == nullptr) return;
  live_bytes -= malloc_usable_size(block);
  std::free(block);
}
}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* block) noexcept { Free(block); }
void operator delete[](void* block) noexcept { Free(block); }
void operator delete(void* block, std::size_t) noexcept { Free(block); }
void operator delete[](void* block, std::size_t) noexcept { Free(block); }

namespace {

// Base64-looking text, 64 characters per line, different for each seed.
std::string Base64Lines(int count, std::uint32_t seed) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (int i = 0; i < count; ++i) {
    for (int c = 0; c < 64; ++c) {
      seed = seed * 1103515245u + 12345u;
      text += kAlphabet[(seed >> 16) % kAlphabet.size()];
    }
    text += '\n';
  }
  return text;
}

// Built with appends: GCC 12 warns wrongly (-Wrestrict) about "literal" + std::string&&.
std::string Block(std::string_view tag, std::string_view content) {
  std::string text;
  text.append("<").append(tag).append(">\n").append(content).append("</").append(tag).append(">\n");
  return text;
}

// About 8 KiB: the usual directives, a CA chain of two certificates, the
// client certificate and key, and a tls-auth key.
std::string TypicalProfile() {
  std::string text =
      "# Brenvik VPN client profile\n# Generated for alice@example.com\n\n"
      "client\ndev tun\nproto udp\nremote vpn.example.com 1194\nremote vpn2.example.com 1194\n"
      "remote-random\nresolv-retry infinite\nnobind\npersist-key\npersist-tun\nremote-cert-tls server\n"
      "cipher AES-256-GCM\nauth SHA256\nkey-direction 1\nverb 3\nmute 20\nauth-user-pass\n";
  text += Block("ca", Base64Lines(50, 1)) + Block("cert", Base64Lines(24, 2)) + Block("key", Base64Lines(26, 3));
  text += "<tls-auth>\n-----BEGIN OpenVPN Static key V1-----\n";
  for (int i = 0; i < 16; ++i) text += "0123456789abcdef0123456789abcdef\n";
  text += "-----END OpenVPN Static key V1-----\n</tls-auth>\n";
  return text;
}

std::string Repeat(std::string_view text, int count) {
  std::string repeated;
  for (int i = 0; i < count; ++i) repeated += text;
  return repeated;
}

// Repeats what `next(i)` gives until the text holds `size` bytes.
std::string Fill(std::size_t size, const std::function<std::string(std::size_t)>& next) {
  std::string text;
  text.reserve(size + 1024);
  for (std::size_t i = 0; text.size() < size; ++i) text += next(i);
  return text;
}

using Check = sessions::ProfileCheck (*)(std::string_view);

// The check that a case measures: the current one, or the copy of the one before.
Check CheckOf(const benchmark::State& state) {
  return state.range(1) == 0 ? &sessions::CheckProfileBytes : &sessions::profile_check_oracle::CheckProfileBytes;
}

void Run(benchmark::State& state, const std::string& profile) {
  const Check check_profile = CheckOf(state);
  std::size_t working = 0;
  for (auto _ : state) {
    const std::size_t before = live_bytes;
    peak_bytes = live_bytes;
    {
      sessions::ProfileCheck check = check_profile(profile);
      benchmark::DoNotOptimize(check);
    }
    working = std::max(working, peak_bytes - before);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * profile.size()));
  state.counters["bytes"] = static_cast<double>(profile.size());
  // The result included: a leftover can be as large as the profile.
  state.counters["working"] = static_cast<double>(working);
}

void BM_Typical(benchmark::State& state) { Run(state, TypicalProfile()); }

void BM_IdenticalDirectives(benchmark::State& state) {
  Run(state, Fill(state.range(0), [](std::size_t) { return std::string("remote vpn.example.com 1194 udp\n"); }));
}

void BM_DistinctDirectives(benchmark::State& state) {
  Run(state, Fill(state.range(0), [](std::size_t i) {
        std::string line = "route 10.";
        line.append(std::to_string(i >> 16 & 255)).append(".").append(std::to_string(i >> 8 & 255)).append(".");
        return line.append(std::to_string(i & 255)).append(" 255.255.255.255 # ").append(std::to_string(i)) + "\n";
      }));
}

// Nothing recognised: the whole profile is the leftover.
void BM_DistinctUnknownLines(benchmark::State& state) {
  Run(state,
      Fill(state.range(0), [](std::size_t i) { return std::string("setenv X").append(std::to_string(i)) + " 1\n"; }));
}

// A comment run at the top as long as the profile: one round per comment.
void BM_TopComments(benchmark::State& state) {
  Run(state,
      Fill(state.range(0), [](std::size_t i) { return std::string("\n# comment ").append(std::to_string(i)) + "\n"; }));
}

void BM_BlankLines(benchmark::State& state) {
  Run(state,
      Fill(state.range(0), [](std::size_t i) { return i % 2 == 0 ? std::string("\n\n\n") : std::string(" \n"); }));
}

// Lines of directives that read their arguments up to the line feed, each
// followed by a long run of carriage returns (every one of which but the
// last ends an empty line).
void BM_CarriageReturnRuns(benchmark::State& state) {
  const std::string line = Repeat("auth-user-pass\r", 16) + std::string(1 << 16, '\r') + "\n";
  Run(state, Fill(state.range(0), [&line](std::size_t) { return line; }));
}

// One directive and then nothing but empty lines: every line but the first
// is blank, and the leftover is empty.
void BM_ClientThenBlankLines(benchmark::State& state) {
  Run(state, "client\n" + std::string(state.range(0), '\n'));
}

// The same with old Mac line ends: one physical line, cut at each carriage return.
void BM_ClientThenCarriageReturns(benchmark::State& state) {
  Run(state, "client\r" + std::string(state.range(0), '\r'));
}

// A run of blank lines at the top and copies of it between refused lines,
// some of different lengths: the leftover keeps what is not a copy.
void BM_LeadingBlankCopies(benchmark::State& state) {
  Run(state, std::string(4096, '\n') + Fill(state.range(0), [](std::size_t i) {
               return std::string("x\n").append(i % 3 == 0 ? 4095 : 4096 * (i % 3), '\n');
             }));
}

// Blocks at the 500-line limit, all alike: every copy goes with the first.
void BM_IdenticalBlocks(benchmark::State& state) {
  const std::string block = Block("ca", Base64Lines(499, 7));
  Run(state, Fill(state.range(0), [&block](std::size_t) { return block; }));
}

// Blocks at the 500-line limit that differ only in their last content line:
// each is compared line by line with the first and stays.
void BM_NearlyIdenticalBlocks(benchmark::State& state) {
  const std::string content = Base64Lines(498, 7);
  Run(state, Fill(state.range(0), [&content](std::size_t i) {
        return Block("cert", std::string(content).append("x").append(std::to_string(i)).append("\n"));
      }));
}

// Opening tags whose closing tag comes one line too late: each scan runs to
// the limit and finds no block.
void BM_UnclosedBlocks(benchmark::State& state) {
  const std::string content = Base64Lines(500, 9);
  const std::string block = Block("key", content);
  Run(state, Fill(state.range(0), [&block](std::size_t) { return block; }));
}

constexpr std::int64_t kMiB = 1 << 20;

// 4 MiB as well, to show the trend between the two sizes: past the caches
// the time per byte grows somewhat, but by no more than memory bandwidth.
// The second argument picks the check: 0 the current one, 1 the one before.
#define WORST_CASE(name)                                                                               \
  BENCHMARK(name)->ArgsProduct({{kMiB, 4 * kMiB, 16 * kMiB}, {0, 1}})->Unit(benchmark::kMillisecond)

BENCHMARK(BM_Typical)->Args({0, 0})->Args({0, 1})->Unit(benchmark::kMicrosecond);
WORST_CASE(BM_IdenticalDirectives);
WORST_CASE(BM_DistinctDirectives);
WORST_CASE(BM_DistinctUnknownLines);
WORST_CASE(BM_TopComments);
WORST_CASE(BM_BlankLines);
WORST_CASE(BM_ClientThenBlankLines);
WORST_CASE(BM_ClientThenCarriageReturns);
WORST_CASE(BM_LeadingBlankCopies);
WORST_CASE(BM_CarriageReturnRuns);
WORST_CASE(BM_IdenticalBlocks);
WORST_CASE(BM_NearlyIdenticalBlocks);
WORST_CASE(BM_UnclosedBlocks);

}  // namespace

// One line per figure with its goal, beside the same figure of the check
// before ("was"): each worst case at 16 MiB under 0.3 s, its growth from
// 1 MiB at most 20 times (linear), and the memory that it holds beyond the
// profile at most twice the profile's size.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bool met = true;
  const auto key = [](std::int64_t size, int check) { return std::to_string(size) + "/" + std::to_string(check); };
  for (const auto& [name, runs] : reporter.seconds) {
    const auto& working = reporter.counters[name]["working"];
    if (name == "BM_Typical") {
      std::printf("profile check, typical %zu-byte profile: %.1f us, %.0f KiB (was %.1f us, %.0f KiB)\n",
                  TypicalProfile().size(), runs.at(key(0, 0)) * 1e6, working.at(key(0, 0)) / 1024,
                  runs.at(key(0, 1)) * 1e6, working.at(key(0, 1)) / 1024);
      continue;
    }
    if (!runs.contains(key(kMiB, 0)) || !runs.contains(key(16 * kMiB, 0)) || !runs.contains(key(16 * kMiB, 1))) continue;
    const double large = runs.at(key(16 * kMiB, 0));
    const double growth = large / runs.at(key(kMiB, 0));
    const double was_growth = runs.at(key(16 * kMiB, 1)) / runs.at(key(kMiB, 1));
    const double memory = working.at(key(16 * kMiB, 0)) / (16.0 * kMiB);
    const bool fast = large < 0.3;
    const bool linear = growth <= 20;
    const bool small = memory <= 2;
    std::printf("profile check %s, 16 MiB: %.0f ms (goal < 300; was %.0f)%s\n", name.c_str() + 3, large * 1e3,
                runs.at(key(16 * kMiB, 1)) * 1e3, fast ? "" : "  MISSED");
    std::printf("profile check %s, 16 MiB / 1 MiB: %.1f (goal <= 20; was %.1f)%s\n", name.c_str() + 3, growth,
                was_growth, linear ? "" : "  MISSED");
    std::printf("profile check %s, 16 MiB, memory beyond the profile: %.1f MiB = %.2f x the profile (goal <= 2; "
                "was %.1f MiB)%s\n",
                name.c_str() + 3, working.at(key(16 * kMiB, 0)) / kMiB, memory,
                working.at(key(16 * kMiB, 1)) / kMiB, small ? "" : "  MISSED");
    met = met && fast && linear && small;
  }
  return met ? 0 : 1;
}
