#pragma once

// Helpers that every fuzz harness shares.

#include <string>
#include <string_view>

namespace fuzz_support {

// Sends every log record, debug included, to a sink that drops it: the
// formatting code still runs on the fuzzed text (it is part of what we
// test), but nothing is printed per input. With KOVRA_FUZZ_LOG=1 in the
// environment the records go to standard error instead, for reproducing a
// report by hand.
void QuietLogging();

// A folder of our own, created once per process (under /dev/shm when it can
// be, so that the fsync of each settings save costs nothing) and removed when
// the process exits normally. Harnesses that must touch files do it only
// in here.
const std::string& PrivateTempDir();

// Reports a broken invariant with the input's bytes escaped, then aborts so
// that libFuzzer saves the reproducer.
[[noreturn]] void Finding(std::string_view what, std::string_view detail, std::string_view input);

// `bytes` as a C string literal body (printable ASCII kept, the rest as
// \xNN or the usual short escapes), cut after `limit` bytes.
std::string Escaped(std::string_view bytes, size_t limit = 2000);

}  // namespace fuzz_support
