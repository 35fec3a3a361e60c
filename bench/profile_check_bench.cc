// Time of the profile check on a typical profile and on the worst cases
// that a profile as large as the channel carries (16 MiB) can hold. The
// check must stay linear: compare each case at 1 MiB and at 16 MiB.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "bench/keeping_reporter.h"
#include "sessions/vpn_profile_checker.h"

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

void Run(benchmark::State& state, const std::string& profile) {
  for (auto _ : state) {
    sessions::ProfileCheck check = sessions::CheckProfileBytes(profile);
    benchmark::DoNotOptimize(check);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * profile.size()));
  state.counters["bytes"] = static_cast<double>(profile.size());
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
#define WORST_CASE(name) BENCHMARK(name)->Arg(kMiB)->Arg(4 * kMiB)->Arg(16 * kMiB)->Unit(benchmark::kMillisecond)

BENCHMARK(BM_Typical)->Unit(benchmark::kMicrosecond);
WORST_CASE(BM_IdenticalDirectives);
WORST_CASE(BM_DistinctDirectives);
WORST_CASE(BM_DistinctUnknownLines);
WORST_CASE(BM_TopComments);
WORST_CASE(BM_BlankLines);
WORST_CASE(BM_CarriageReturnRuns);
WORST_CASE(BM_IdenticalBlocks);
WORST_CASE(BM_NearlyIdenticalBlocks);
WORST_CASE(BM_UnclosedBlocks);

}  // namespace

// One line per figure with its goal: each worst case at 16 MiB (under
// 0.5 s) and its growth from 1 MiB (at most 20 times: linear).
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  bool met = true;
  for (const auto& [name, runs] : reporter.seconds) {
    if (name == "BM_Typical") {
      std::printf("profile check, typical %zu-byte profile: %.1f us\n", TypicalProfile().size(), runs.begin()->second * 1e6);
      continue;
    }
    const auto small = runs.find(std::to_string(kMiB));
    const auto large = runs.find(std::to_string(16 * kMiB));
    if (small == runs.end() || large == runs.end()) continue;
    const double growth = large->second / small->second;
    const bool fast = large->second < 0.5;
    const bool linear = growth <= 20;
    std::printf("profile check %s, 16 MiB: %.0f ms (goal < 500)%s\n", name.c_str() + 3, large->second * 1e3,
                fast ? "" : "  MISSED");
    std::printf("profile check %s, 16 MiB / 1 MiB: %.1f (goal <= 20)%s\n", name.c_str() + 3, growth,
                linear ? "" : "  MISSED");
    met = met && fast && linear;
  }
  return met ? 0 : 1;
}
