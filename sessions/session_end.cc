#include "sessions/session_end.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <unordered_set>
#include <utility>

#include "common/ascii_text.h"

namespace sessions {
namespace {

struct EndName {
  SessionEnd end;
  std::string_view token;
  std::string_view text;
};

constexpr std::array<EndName, 9> kEndNames = {{
    {SessionEnd::kAuthFailed, "auth_failed", "the server refused the user name or password"},
    {SessionEnd::kCredentialsNeeded, "credentials_needed",
     "the profile asks for a user name and password, and the connect gave none"},
    {SessionEnd::kTlsFailed, "tls_failed", "the TLS handshake with the server failed: a certificate or key was refused"},
    {SessionEnd::kUnreachable, "unreachable", "no server could be reached, after the retries the profile allows"},
    {SessionEnd::kConfigError, "config_error", "OpenVPN could not use the profile or could not set up the tunnel"},
    {SessionEnd::kDisconnected, "disconnected", "ended on request"},
    {SessionEnd::kKilled, "killed", "OpenVPN was ended by a signal from outside the service"},
    {SessionEnd::kFailed, "failed", "OpenVPN ended with an error"},
    {SessionEnd::kExited, "exited", "OpenVPN ended by itself"},
}};

const EndName& NameOf(SessionEnd end) {
  for (const EndName& name : kEndNames) {
    if (name.end == end) return name;
  }
  return kEndNames.back();
}

bool Has(std::string_view line, std::string_view part) { return line.find(part) != std::string_view::npos; }

}  // namespace

std::string_view EndToken(SessionEnd end) { return NameOf(end).token; }

std::string_view EndText(SessionEnd end) { return NameOf(end).text; }

std::optional<SessionEnd> EndFromToken(std::string_view token) {
  for (const EndName& name : kEndNames) {
    if (name.token == token) return name.end;
  }
  return std::nullopt;
}

void OpenvpnLogCause::Line(std::string_view line) {
  // The line that first gave the cause: the later ones of the same
  // failure ("TLS Error: TLS handshake failed" after "VERIFY ERROR") say
  // less.
  const std::optional<SessionEnd> before = cause_;
  if (LineCause(line)) {
    if (cause_ != before || line_.empty()) line_ = std::string(line);
  } else if (!cause_) {
    line_.clear();
  }
}

bool OpenvpnLogCause::LineCause(std::string_view line) {
  // OpenVPN's own wording, as 2.5 and 2.6 write it. Each attempt that
  // fails ends with a restart; only the cause of the last one matters.
  if (Has(line, "Initialization Sequence Completed")) {
    cause_.reset();  // connected: what failed before no longer explains anything
    return false;
  } else if (Has(line, "AUTH_FAILED") || Has(line, "[soft,auth-failure]")) {
    cause_ = SessionEnd::kAuthFailed;
    return true;
  } else if (Has(line, "Enter Auth Username") || Has(line, "Auth username is empty") ||
             Has(line, "could not read Auth username")) {
    cause_ = SessionEnd::kCredentialsNeeded;
    return true;
  } else if (Has(line, "VERIFY ERROR") || Has(line, "TLS_ERROR") || Has(line, "fatal SSL alert") ||
             Has(line, "certificate verify failed") || Has(line, "TLS Error: TLS object")) {
    cause_ = SessionEnd::kTlsFailed;
    return true;
  } else if (Has(line, "TLS key negotiation failed to occur") || Has(line, "Connection refused") ||
             Has(line, "Cannot resolve host address") || Has(line, "Network is unreachable") ||
             Has(line, "No route to host") || Has(line, "Connection timed out") ||
             (Has(line, "TCP: connect to") && Has(line, "failed"))) {
    // No answer at all in time (a TLS handshake that never began), or the
    // network said no.
    cause_ = SessionEnd::kUnreachable;
    return true;
  } else if (Has(line, "Options error:")) {
    cause_ = SessionEnd::kConfigError;
    return true;
  } else if (Has(line, "Cannot open TUN/TAP dev") || Has(line, "Cannot ioctl TUNSETIFF") ||
             Has(line, "Cannot allocate TUN/TAP dev")) {
    // No tun device here (the module missing, /dev/net/tun absent or
    // closed to the service): the line that says so, not the "fatal error"
    // after it, is what the person at the keyboard can act on.
    cause_ = SessionEnd::kConfigError;
    return true;
  } else if (Has(line, "SIGTERM[hard,") || Has(line, "SIGINT[hard,")) {
    cause_ = SessionEnd::kKilled;
    return true;
  } else if (cause_) {
    return false;  // the lines below only follow a cause that is already known
  } else if (Has(line, "TLS Error: TLS handshake failed")) {
    cause_ = SessionEnd::kTlsFailed;
    return true;
  } else if (Has(line, "times unsuccessful, exiting")) {
    cause_ = SessionEnd::kUnreachable;
    return true;
  } else if (Has(line, "Exiting due to fatal error")) {
    cause_ = SessionEnd::kConfigError;
    return true;
  }
  return false;
}

void OpenvpnLogCause::Text(std::string_view text) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    Line(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

SessionEnd DecideSessionEnd(bool asked, int exit_code, std::optional<SessionEnd> log_cause) {
  if (asked) return SessionEnd::kDisconnected;
  if (exit_code < 0) return SessionEnd::kKilled;
  if (log_cause) return *log_cause;
  return exit_code == 0 ? SessionEnd::kExited : SessionEnd::kFailed;
}

std::string ReadLogTail(const std::string& path, std::size_t max_bytes) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return {};
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (size < 0) return {};
  const std::streamoff start = size > static_cast<std::streamoff>(max_bytes) ? size - max_bytes : 0;
  file.seekg(start);
  std::string tail(static_cast<size_t>(size - start), '\0');
  file.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  tail.resize(static_cast<size_t>(file.gcount()));
  if (start > 0) {
    // The first line was cut: it would read as another line's words.
    const size_t first_end = tail.find('\n');
    tail.erase(0, first_end == std::string::npos ? tail.size() : first_end + 1);
  }
  return tail;
}

namespace {

bool IsWordSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Calls `word(begin, size)` for each blank-separated word of `text`.
template <typename Word>
void ForEachWord(std::string_view text, Word word) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsWordSpace(text[i])) ++i;
    const std::size_t begin = i;
    while (i < text.size() && !IsWordSpace(text[i])) ++i;
    if (i > begin) word(begin, i - begin);
  }
}

// Words of a block's longer lines shorter than this are too common to be
// worth hiding (and would hide the option names that an error is about);
// key, certificate and fingerprint lines are longer. A line that is one
// word (a user name, a password) is hidden from kMinHiddenLineBytes on.
constexpr std::size_t kMinHiddenWordBytes = 12;
constexpr std::size_t kMinHiddenLineBytes = 4;

// The words of every inline block of `profile`: the lines between a line
// that is only "<tag>" and the next that begins with "</tag>".
std::unordered_set<std::string_view> BlockWords(std::string_view profile) {
  std::unordered_set<std::string_view> words;
  std::string_view open_tag;
  std::size_t start = 0;
  while (start < profile.size()) {
    std::size_t end = profile.find('\n', start);
    if (end == std::string_view::npos) end = profile.size();
    std::string_view line = profile.substr(start, end - start);
    start = end + 1;
    while (!line.empty() && IsWordSpace(line.front())) line.remove_prefix(1);
    while (!line.empty() && IsWordSpace(line.back())) line.remove_suffix(1);
    if (open_tag.empty()) {
      if (line.size() > 2 && line.front() == '<' && line.back() == '>' && line[1] != '/') open_tag = line.substr(1, line.size() - 2);
      continue;
    }
    if (line.starts_with("</") && line.substr(2).starts_with(open_tag)) {
      open_tag = {};
      continue;
    }
    if (line.size() >= kMinHiddenLineBytes && std::none_of(line.begin(), line.end(), IsWordSpace)) {
      words.insert(line);
      continue;
    }
    ForEachWord(line, [&](std::size_t begin, std::size_t size) {
      if (size >= kMinHiddenWordBytes) words.insert(line.substr(begin, size));
    });
  }
  return words;
}

std::string_view TrimPunctuation(std::string_view word) {
  constexpr std::string_view kPunctuation = "'\"[](){}<>,;.";
  while (!word.empty() && kPunctuation.find(word.front()) != std::string_view::npos) word.remove_prefix(1);
  while (!word.empty() && kPunctuation.find(word.back()) != std::string_view::npos) word.remove_suffix(1);
  return word;
}

}  // namespace

std::string ShownOpenvpnOutput(std::string_view output, std::string_view profile) {
  const bool cut = output.size() > kShownOutputBytes;
  output = output.substr(0, kShownOutputBytes);
  const std::unordered_set<std::string_view> hidden = BlockWords(profile);
  std::string shown;
  std::size_t copied = 0;
  ForEachWord(output, [&](std::size_t begin, std::size_t size) {
    const std::string_view word = output.substr(begin, size);
    // A block's word may stand quoted, bracketed, or after "name:".
    const std::size_t colon = word.find(':');
    const bool secret = hidden.contains(word) || hidden.contains(TrimPunctuation(word)) ||
                        (colon != std::string_view::npos && hidden.contains(TrimPunctuation(word.substr(colon + 1))));
    if (!secret) return;
    shown += output.substr(copied, begin - copied);
    shown += "[block content]";
    copied = begin + size;
  });
  shown += output.substr(copied);
  return common::EscapeControlCharacters(shown) + (cut ? "..." : "");
}

}  // namespace sessions
