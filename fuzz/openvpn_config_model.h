#pragma once

// A small model of how OpenVPN 2.6 reads a configuration file given with
// --config, written apart from the profile check so that it can judge it.
// It knows nothing of the check; it only says which directives OpenVPN
// would take from a file, and where OpenVPN would stop reading.
//
// What it models (OpenVPN's read_config_file, parse_line and the inline
// blocks):
//   - the file is read with fgets() into a buffer of 257 bytes: a piece is
//     at most 256 bytes and ends after a line feed; only line feeds end
//     lines, so a carriage return is white space like any other;
//   - a piece is a C string to the parser: a NUL byte ends it, and what
//     follows the NUL in the same piece is never looked at;
//   - a piece whose C string is 256 bytes long stops OpenVPN with a fatal
//     error ("Maximum option line length");
//   - the first piece loses a leading UTF-8 byte-order mark;
//   - the tokenizer: white space (blank, \t, \n, \v, \f, \r) separates
//     words; "#" or ";" where a word would begin starts a comment, even
//     after a backslash; "..." and '...' quote (a backslash escapes inside
//     double quotes, not inside single quotes); a backslash is followed only
//     by a backslash, a double quote or white space, anything else being a
//     fatal error, as are an open quote at the end of the line and a word
//     longer than 256 bytes; after 16 words the rest of the line is ignored;
//   - a leading "--" is dropped from the first word when it is 3 bytes or
//     longer;
//   - a line of exactly one word "<tag>" (after the "--" drop) opens an
//     inline block: the following pieces, read with fgets() into a buffer
//     of 256 bytes (at most 255 bytes each), are its content until the first
//     one that begins, after white space, with "</tag>"; the rest of that
//     piece is dropped; a file that ends first is a fatal error. The block
//     is the directive "tag" with the content as its one argument.
//   - the content of a <connection> block is read again as options
//     (read_config_string): split into lines at line feeds by buf_parse()
//     into a buffer of 256 bytes (a longer line loses its 256th and 257th
//     bytes and goes on as a line of its own), each line split into words
//     as above, with blocks inside it read from the same content; there is
//     no line-length error and no byte-order mark there.
//
// A fatal error ends the reading: OpenVPN exits before it acts on any
// directive, so nothing after it matters, and the model reports where it
// stopped.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace openvpn_model {

struct Directive;

struct Reading {
  std::vector<Directive> directives;  // in the order OpenVPN takes them
  bool stopped = false;               // a fatal error ended the reading
  std::string stop_reason;            // "line-length", "backslash", "quote", "word-length", "residual", "endtag"
  size_t stop_line = 0;
};

struct Directive {
  std::string name;               // the first word; the tag for a block
  std::vector<std::string> args;  // the other words; the content for a block
  bool inline_block = false;
  size_t line = 0;                // OpenVPN's line number of the directive (1-based)
  Reading nested;                 // for a <connection> block: its content read as options
};

Reading ReadConfig(std::string_view file);

// How OpenVPN reads the content of a <connection> block; line numbers
// count the content's lines.
Reading ReadOptionsText(std::string_view content);

// Whether `name` can name an OpenVPN option at all: every option name is
// lower-case ASCII letters, digits and hyphens. Any other name is an
// unknown option, which stops OpenVPN unless ignore-unknown-option lists
// it, and is then skipped; either way it does nothing.
bool CanNameAnOption(std::string_view name);

}  // namespace openvpn_model
