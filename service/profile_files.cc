#include "service/profile_files.h"

#include <algorithm>
#include <array>

#include "common/utf8.h"
#include "sessions/profile_reader.h"

namespace service {
namespace {

// The directives whose file the service takes as an inline block of the
// same name: keys, certificates and a revocation list in text form, and a
// PKCS#12 bundle, which goes inline in Base64.
constexpr std::array<std::string_view, 9> kFileDirectives = {
    "ca", "cert", "key", "tls-auth", "tls-crypt", "tls-crypt-v2", "extra-certs", "crl-verify", "pkcs12"};

// Base64 in lines of 64 characters, as OpenVPN's reader of an inline
// PKCS#12 bundle (OpenSSL's Base64 filter) takes it.
std::string Base64Lines(std::string_view bytes, std::string_view line_end) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string encoded;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    const unsigned value = static_cast<unsigned char>(bytes[i]) << 16 |
                           (left > 1 ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0u) |
                           (left > 2 ? static_cast<unsigned char>(bytes[i + 2]) : 0u);
    encoded += kAlphabet[(value >> 18) & 63];
    encoded += kAlphabet[(value >> 12) & 63];
    encoded += left > 1 ? kAlphabet[(value >> 6) & 63] : '=';
    encoded += left > 2 ? kAlphabet[value & 63] : '=';
  }
  std::string lines;
  for (std::size_t i = 0; i < encoded.size(); i += 64) lines.append(encoded.substr(i, 64)).append(line_end);
  return lines;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsSpace(line[i])) ++i;
    std::size_t end = i;
    while (end < line.size() && !IsSpace(line[end])) ++end;
    if (end > i) words.push_back(line.substr(i, end - i));
    i = end;
  }
  return words;
}

// The tag of a line that opens a block ("<ca>" alone), or empty.
std::string_view OpenedTag(const std::vector<std::string_view>& words) {
  if (words.size() != 1 || words[0].size() < 3 || words[0].front() != '<' || words[0][1] == '/' ||
      words[0].back() != '>') {
    return {};
  }
  return words[0].substr(1, words[0].size() - 2);
}

// Whether the content can stand between the tags: no line in it that
// begins with "<" could end the block early, as OpenVPN reads it.
bool FitsInBlock(std::string_view content) {
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::size_t i = start;
    while (i < end && IsSpace(content[i])) ++i;
    if (i < end && content[i] == '<') return false;
    start = end + 1;
  }
  return content.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<InlinedProfile> InlineFileReferences(std::string_view profile, const std::string& profile_dir,
                                                   const ReadFileFunction& read_file, std::string& problem) {
  InlinedProfile result;
  std::string_view open_block;  // the tag of the block being copied as it is
  std::size_t start = 0;
  std::size_t number = 0;
  while (start < profile.size()) {
    std::size_t end = profile.find('\n', start);
    end = end == std::string_view::npos ? profile.size() : end + 1;
    const std::string_view line = profile.substr(start, end - start);
    start = end;
    ++number;
    std::string_view body = line;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    const std::string_view eol = line.substr(body.size());
    const std::vector<std::string_view> words = Words(body);
    if (!open_block.empty()) {
      if (!words.empty() && words[0].starts_with("</") && words[0].substr(2).starts_with(open_block)) open_block = {};
      result.text += line;
      continue;
    }
    open_block = OpenedTag(words);
    const sessions::profile_reader::FirstWord first = sessions::profile_reader::FirstWordOf(body);
    if (std::find(kFileDirectives.begin(), kFileDirectives.end(), first.word) == kFileDirectives.end()) {
      result.text += line;
      continue;
    }
    // The file name as OpenVPN reads it: quotes, backslash escapes and a
    // comment after it, with the very splitter that the check uses.
    const std::optional<std::vector<std::string>> arguments =
        sessions::profile_reader::SplitArguments(body.substr(first.end));
    if (!arguments) {
      problem = "line " + std::to_string(number) + ": the file that " + std::string(first.word) +
                " names cannot be read as OpenVPN reads it (an open quote or a stray backslash)";
      return std::nullopt;
    }
    const bool direction = arguments->size() == 2 && first.word == "tls-auth" &&
                           ((*arguments)[1] == "0" || (*arguments)[1] == "1");
    const bool file_form = (arguments->size() == 1 || direction) && (*arguments)[0] != "[inline]";
    if (!file_form) {
      result.text += line;
      continue;
    }
    const std::string_view directive = first.word;
    const std::string& name = (*arguments)[0];
    const std::string path = name.front() == '/' || profile_dir.empty() ? name : profile_dir + "/" + name;
    std::optional<std::string> content = read_file(path, problem);
    if (!content) return std::nullopt;
    const std::string_view nl = eol.empty() ? std::string_view("\n") : eol;
    if (directive == "pkcs12") {
      *content = Base64Lines(*content, nl);
    } else if (const std::size_t invalid = common::FindInvalidUtf8(*content); invalid != std::string::npos) {
      problem = path + " (line " + std::to_string(number) + ", " + std::string(directive) +
                ") is not UTF-8 text (byte " + std::to_string(invalid) + ")";
      return std::nullopt;
    }
    if (!FitsInBlock(*content)) {
      problem = path;
      problem.append(" (line ").append(std::to_string(number)).append(", ").append(directive);
      problem.append(") holds a line that begins with \"<\" or a NUL byte and cannot be sent inline");
      return std::nullopt;
    }
    // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) about "literal" + std::string&&.
    std::string& text = result.text;
    if (direction) text.append("key-direction ").append((*arguments)[1]).append(nl);
    text.append("<").append(directive).append(">").append(nl).append(*content);
    if (!content->empty() && content->back() != '\n') text.append(nl);
    text.append("</").append(directive).append(">").append(nl);
    result.inlined.push_back(name);
    result.inlined.back().append(" (").append(directive).append(")");
  }
  return result;
}

}  // namespace service
