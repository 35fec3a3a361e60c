#pragma once

// The sender's side of the profile check: the service never opens a file
// that a profile names, so kovra-ctl, running as the invoking user, reads
// the key and certificate files that a profile names and sends their
// content inline instead.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace service {

struct InlinedProfile {
  std::string text;
  // One entry per file read, "FILE (directive)", in the profile's order.
  std::vector<std::string> inlined;
};

// Reads a file's bytes, or returns nullopt and sets `problem`.
using ReadFileFunction = std::function<std::optional<std::string>(const std::string& path, std::string& problem)>;

// Replaces each line "ca FILE", "cert FILE", "key FILE", "tls-auth FILE
// [DIRECTION]", "tls-crypt FILE", "tls-crypt-v2 FILE", "extra-certs FILE",
// "crl-verify FILE" and "pkcs12 FILE" outside inline blocks with the block
// of that directive holding the file's content ("tls-auth FILE 1" also
// gives "key-direction 1"; a PKCS#12 bundle goes in Base64, every other
// file must be UTF-8 text). `read_file` gives the file's bytes. A relative FILE
// is found in `profile_dir`. Lines with quotes or backslashes in their
// arguments, and every other line, stay as they are: the service's check
// explains what it refuses. Returns nullopt and sets `problem` when a named
// file cannot be read or cannot stand in a block.
std::optional<InlinedProfile> InlineFileReferences(std::string_view profile, const std::string& profile_dir,
                                                   const ReadFileFunction& read_file, std::string& problem);

}  // namespace service
