#include "sessions/vpn_profile_checker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <queue>
#include <span>
#include <utility>
#include <vector>

#include "common/ascii_text.h"
#include "common/open_flags.h"
#include "common/unique_fd.h"
#include "common/utf8.h"
#include "log/log.h"
#include "sessions/profile_policy.h"
#include "sessions/profile_reader.h"
#include "sessions/profile_summary.h"

// The check: the reader (profile_reader.h) takes the profile apart as
// OpenVPN reads it, the policy (profile_policy.h) judges each directive,
// block and name, and what neither takes away is the leftover that a
// refusal explains.

namespace sessions {
namespace {

using profile_policy::BlockName;
using profile_policy::BlockRefusal;
using profile_policy::Explain;
using profile_policy::FindAllowed;
using profile_policy::LineFacts;
using profile_policy::Why;
using profile_reader::ClosesTag;
using profile_reader::FirstWordOf;
using profile_reader::IsBlank;
using profile_reader::IsComment;
using profile_reader::kHasLineEnd;
using profile_reader::kInConnection;
using profile_reader::kRemoved;
using profile_reader::kRun;
using profile_reader::kTail;
using profile_reader::OpeningTagOf;
using profile_reader::Profile;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kNoFileText = "The ovpn file doesn't exist:";
constexpr std::string_view kEmptyFileText = "The ovpn file could not be opened:";
constexpr char kEmptyProfileText[] = "The ovpn profile is empty";

bool IsPrintableAscii(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x21 && byte <= 0x7e;
}

// What the policy found on the way that concerns the whole profile.
struct Findings {
  // Where the first <http-proxy-user-pass> block that was taken opens (its
  // offset in the text): at top level it gives the HTTP proxy its
  // credentials wherever it stands, inside a <connection> block only when
  // it comes first, as OpenVPN copies the options into the block there.
  std::optional<std::uint32_t> proxy_credentials_at;
  // Data blocks that were not taken for their content, by where they open.
  std::vector<std::pair<std::uint32_t, Why>> refused_blocks;
  bool names_remote = false;  // an accepted remote on one of OpenVPN's own lines
  bool needs_credentials = false;  // an <auth-user-pass> block without a password
};

// ---------------------------------------------------------------------------
// Directive lines


// Why line `i` (not a comment, not blank) is refused, or nullopt when it is
// an allowed directive whose arguments pass. `facts` says whether the line
// names the server.
std::optional<Why> JudgeDirectiveLine(const Profile& p, const Findings& found, std::size_t i, LineFacts& facts) {
  const bool in_connection = p.Has(i, kInConnection);
  const std::string_view line = p.Text(i);
  facts.proxy_credentials =
      found.proxy_credentials_at && (!in_connection || *found.proxy_credentials_at < p.lines[i].begin);
  // The physical line holds at most kMaxProfileLineBytes before the carriage
  // returns that end it, so what lies further (if anything) is carriage
  // returns only: blanks to OpenVPN, and not worth scanning once per line.
  const std::size_t end_of_word = FirstWordOf(line).end;
  return profile_policy::JudgeDirective(line, p.text.substr(p.lines[i].begin + end_of_word, kMaxProfileLineBytes),
                                        in_connection, facts);
}

bool IsAcceptedLine(const Profile& p, Findings& found, std::size_t i) {
  const std::string_view line = p.Text(i);
  if (IsBlank(line) || IsComment(line)) return true;
  LineFacts facts;
  if (JudgeDirectiveLine(p, found, i, facts)) return false;
  // Only a line of OpenVPN's own names a server: not the piece after a lone
  // carriage return (an argument of the line before, to OpenVPN) nor the
  // rest of a closing tag's line (which OpenVPN never reads).
  const std::uint32_t begin = p.lines[i].begin;
  const bool openvpns_line = begin == 0 || p.text[begin - 1] == '\n';
  found.names_remote = found.names_remote || (facts.names_remote && openvpns_line);
  return true;
}

// Removes every comment line and every line that begins with an allowed
// directive whose arguments pass (inside a <connection> block, one that
// OpenVPN takes there). Runs stay whole: their comments go when their
// blank lines are spelt out.
void RemoveAcceptedLines(Profile& p, Findings& found) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < p.lines.size(); ++i) {
    if (!p.Has(i, kRun) && !IsBlank(p.Text(i)) && IsAcceptedLine(p, found, i)) continue;
    if (kept != i) p.lines[kept] = p.lines[i];  // no writes over a large profile until the first removal
    ++kept;
  }
  p.lines.resize(kept);
}

// ---------------------------------------------------------------------------
// Files

enum class FileStatus { kRead, kNoFile, kUnreadable, kNotText };

struct ProfileFile {
  FileStatus status = FileStatus::kRead;
  std::string bytes;
  std::string error;  // for kUnreadable and kNotText
};

ProfileFile Failure(FileStatus status, std::string error = {}) { return ProfileFile{status, {}, std::move(error)}; }

bool IsMissing(int error) { return error == ENOENT || error == ENOTDIR; }

// Reads the whole file. No regular file at the path (nothing there, or a
// directory, a device, a pipe) is kNoFile. O_NONBLOCK keeps a pipe swapped
// in after stat() from holding the request thread; fstat() catches it.
ProfileFile ReadProfileFile(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    const int error = errno;
    return IsMissing(error) ? Failure(FileStatus::kNoFile) : Failure(FileStatus::kUnreadable, std::strerror(error));
  }
  if (!S_ISREG(status.st_mode)) return Failure(FileStatus::kNoFile);
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | common::kOpenBytes | common::kOpenNoInherit | common::kOpenNoWait));
  if (!fd.valid()) {
    const int error = errno;
    return IsMissing(error) ? Failure(FileStatus::kNoFile) : Failure(FileStatus::kUnreadable, std::strerror(error));
  }
  if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return Failure(FileStatus::kNoFile);
  ProfileFile file;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failure(FileStatus::kUnreadable, std::strerror(errno));
    file.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  // The host's text encoding, as the profile file was written in it.
  const std::size_t invalid = common::FindInvalidUtf8(file.bytes);
  if (invalid != std::string::npos) {
    return Failure(FileStatus::kNotText, "not UTF-8 text (byte " + std::to_string(invalid) + ")");
  }
  return file;
}


// One explanation per refused line and per refused block of the leftover,
// never with a directive's arguments or a block's content (a refused
// profile often carries a key or a password): the line number, the name and
// why. At most kMaxRefusals are explained; the rest are counted.
std::vector<std::string> ExplainLeftover(const Profile& p, const Findings& found, bool& security) {
  std::vector<std::string> refusals;
  std::size_t more = 0;
  security = false;
  auto add = [&](std::string text) {
    if (refusals.size() < kMaxRefusals) {
      refusals.push_back(std::move(text));
    } else {
      ++more;
    }
  };
  std::size_t line_number = 1;
  std::size_t counted_to = 0;
  std::optional<std::string_view> open_block;  // the tag whose content is being skipped
  std::size_t block_first = 0;
  Why block_why = Why::kBrokenBlock;
  for (std::size_t i = 0; i < p.lines.size(); ++i) {
    if (p.Has(i, kRemoved)) continue;
    const std::string_view line = p.Text(i);
    if (std::none_of(line.begin(), line.end(), IsPrintableAscii)) continue;
    const std::size_t begin = p.lines[i].begin;
    line_number += static_cast<std::size_t>(std::count(p.text.begin() + counted_to, p.text.begin() + begin, '\n'));
    counted_to = begin;
    if (open_block) {
      if (ClosesTag(line, *open_block)) {
        add("lines " + std::to_string(block_first) + "-" + std::to_string(line_number) + ": " +
            BlockName(*open_block) + " is not allowed: it " + std::string(Explain(block_why)));
        security = security || profile_policy::IsSecurityRefusal(block_why);
        open_block.reset();
      }
      continue;
    }
    if (!p.Has(i, kTail)) {
      open_block = OpeningTagOf(line);
      if (open_block) {
        block_first = line_number;
        block_why = BlockRefusal(*open_block);
        for (const auto& [at, why] : found.refused_blocks) {
          if (at == begin) block_why = why;
        }
        // "<ca></ca>x" and the like: a tag and its closing tag on one line.
        if (ClosesTag(line.substr(line.find('>') + 1), *open_block)) {
          add("line " + std::to_string(line_number) + ": " + BlockName(*open_block) + " is not allowed: it " +
              std::string(Explain(Why::kBrokenBlock)));
          open_block.reset();
        }
        continue;
      }
    }
    if (refusals.size() == kMaxRefusals) {  // counted only: nothing to judge again
      ++more;
      continue;
    }
    const std::string_view word = FirstWordOf(line).word;
    LineFacts facts;
    const Why why = JudgeDirectiveLine(p, found, i, facts).value_or(Why::kUnknown);
    // An allowed directive refused for what follows it.
    const bool arguments = why != Why::kNotInConnection && FindAllowed(word) != nullptr;
    add(profile_policy::DirectiveRefusal(line_number, word, why, arguments));
    security = security || profile_policy::IsSecurityRefusal(why);
  }
  if (open_block) {
    add("line " + std::to_string(block_first) + ": " + BlockName(*open_block) + " is not allowed: it " +
        std::string(Explain(Why::kUnclosedBlock)));
  }
  // What was only counted may be anything.
  if (more > 0) {
    refusals.push_back("and " + std::to_string(more) + " more");
    security = true;
  }
  return refusals;
}

std::string JoinRefusals(const std::vector<std::string>& refusals) {
  std::string summary;
  for (const std::string& refusal : refusals) summary += (summary.empty() ? "" : "; ") + refusal;
  return summary;
}

// What get_unsupported_params and CheckProfileFile share: reading, decoding
// and checking, with nothing logged or printed.
struct FileCheck {
  FileStatus status = FileStatus::kRead;
  std::string error;
  ProfileCheck check;
  std::string bytes;  // what was checked
};

FileCheck CheckFile(const std::string& path) {
  ProfileFile file = ReadProfileFile(path);
  if (file.status != FileStatus::kRead) return FileCheck{file.status, std::move(file.error), {}, {}};
  ProfileCheck check = CheckProfileBytes(file.bytes);
  return FileCheck{FileStatus::kRead, {}, std::move(check), std::move(file.bytes)};
}

}  // namespace

ProfileCheck CheckProfileBytes(std::string_view profile) {
  std::size_t mark = 0;
  if (profile.starts_with(kByteOrderMark)) {
    profile.remove_prefix(kByteOrderMark.size());
    mark = kByteOrderMark.size();
  }
  if (profile.empty()) return ProfileCheck{ProfileVerdict::kEmpty, {}, {}, {}, {}};
  if (profile.size() > std::numeric_limits<std::uint32_t>::max()) {
    return ProfileCheck{ProfileVerdict::kRefused, {}, "the profile is larger than 4 GiB",
                        "the profile is larger than 4 GiB", {}};
  }
  Profile p;
  p.text = profile;
  std::vector<std::uint32_t> angles;
  if (auto unsafe = profile_reader::ReadLines(p, mark, angles)) {
    std::string summary = unsafe->reason;
    return ProfileCheck{ProfileVerdict::kRefused, std::string(unsafe->line), std::move(unsafe->reason),
                        std::move(summary), {}};
  }
  Findings found;
  // A data block is taken for its content unless the policy refuses that.
  profile_reader::RemoveInlineBlocks(
      p, angles, kInlineBlockTags, kConnectionTag, [&](std::string_view tag, std::size_t opening, std::size_t closing) {
        const profile_policy::DataBlock block = profile_policy::JudgeDataBlock(tag, p.text, opening, closing);
        if (block.refusal) {
          found.refused_blocks.emplace_back(static_cast<std::uint32_t>(opening), *block.refusal);
          return false;
        }
        if (block.gives_proxy_credentials && !found.proxy_credentials_at) {
          found.proxy_credentials_at = static_cast<std::uint32_t>(opening);
        }
        found.needs_credentials = found.needs_credentials || block.lacks_password;
        return true;
      });
  RemoveAcceptedLines(p, found);
  profile_reader::SpellOutRuns(p);
  profile_reader::RemoveLeadingBlankLines(p);
  std::string leftover = p.Join();
  profile_reader::CollapseLineEndRuns(leftover);
  const bool refused = std::any_of(leftover.begin(), leftover.end(), IsPrintableAscii);
  if (!refused && !found.names_remote) {
    return ProfileCheck{ProfileVerdict::kRefused, std::move(leftover), {},
                        std::string(profile_policy::kNoRemoteRefusal),
                        {std::string(profile_policy::kNoRemoteRefusal)}};
  }
  if (!refused) return ProfileCheck{ProfileVerdict::kAccepted, std::move(leftover), {}, {}, {}, found.needs_credentials};
  bool security = false;
  std::vector<std::string> refusals = ExplainLeftover(p, found, security);
  std::string summary = JoinRefusals(refusals);
  return ProfileCheck{ProfileVerdict::kRefused, std::move(leftover), {}, std::move(summary), std::move(refusals),
                      false, security};
}

std::optional<UnsupportedParams> get_unsupported_params(const std::string& ovpn_file_name) {
  FileCheck result = CheckFile(ovpn_file_name);
  switch (result.status) {
    case FileStatus::kNoFile:
      return UnsupportedParams{false, std::string(kNoFileText) + ovpn_file_name};
    case FileStatus::kUnreadable:
    case FileStatus::kNotText:
      host::LogError("Cannot read ovpn file %s: %s", ovpn_file_name, result.error);
      return std::nullopt;
    case FileStatus::kRead:
      break;
  }
  if (result.check.verdict == ProfileVerdict::kEmpty) {
    return UnsupportedParams{true, std::string(kEmptyFileText) + ovpn_file_name};
  }
  if (!result.check.reason.empty()) host::LogError("Refusing the ovpn profile: %s", result.check.reason);
  const bool refused = result.check.verdict == ProfileVerdict::kRefused;
  return UnsupportedParams{refused, refused ? std::move(result.check.summary) : std::string(),
                           result.check.needs_credentials, result.check.security};
}

std::optional<UnsupportedParams> get_unsupported_params_of_text(std::string_view profile) {
  const std::size_t invalid = common::FindInvalidUtf8(profile);
  if (invalid != std::string::npos) {
    host::LogError("Cannot read ovpn profile: not UTF-8 text (byte %s)", invalid);
    return std::nullopt;
  }
  ProfileCheck check = CheckProfileBytes(profile);
  if (check.verdict == ProfileVerdict::kEmpty) return UnsupportedParams{true, kEmptyProfileText};
  if (!check.reason.empty()) host::LogError("Refusing the ovpn profile: %s", check.reason);
  const bool refused = check.verdict == ProfileVerdict::kRefused;
  return UnsupportedParams{refused, refused ? std::move(check.summary) : std::string(), check.needs_credentials,
                           check.security};
}

int CheckProfileFile(const std::string& path, std::ostream& out, std::ostream& err) {
  const FileCheck result = CheckFile(path);
  switch (result.status) {
    case FileStatus::kNoFile:
      err << kNoFileText << path << '\n';
      return kCheckProfileNoFile;
    case FileStatus::kUnreadable:
    case FileStatus::kNotText:
      err << "Cannot read " << path << ": " << result.error << '\n';
      return kCheckProfileUnreadable;
    case FileStatus::kRead:
      break;
  }
  if (result.check.verdict == ProfileVerdict::kEmpty) {
    err << kEmptyFileText << path << '\n';
    return kCheckProfileRefused;
  }
  return ReportProfileCheck(result.check, result.bytes, out, err);
}

int ReportProfileCheck(const ProfileCheck& check, std::string_view profile, std::ostream& out, std::ostream& err) {
  if (check.verdict == ProfileVerdict::kEmpty) {
    err << "Refused: the profile is empty\n";
    return kCheckProfileRefused;
  }
  if (check.verdict == ProfileVerdict::kAccepted) {
    out << "accepted: " << ProfileSummary(profile) << '\n';
    if (check.needs_credentials) {
      out << "its <auth-user-pass> block gives no password: the connect must send the user name and password\n";
    }
    out.flush();
    return kCheckProfileAccepted;
  }
  for (const std::string& refusal : check.refusals) out << refusal << '\n';
  if (!check.reason.empty()) err << "Refused: " << check.reason << '\n';
  out.flush();
  return kCheckProfileRefused;
}

}  // namespace sessions
