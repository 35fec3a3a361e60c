#include "sessions/profiles_page.h"

#include <string_view>

#include <fmt/format.h>

#include "sessions/profile_policy.h"
#include "sessions/vpn_profile_checker.h"

namespace sessions {
namespace {

using profile_policy::Why;

// What an argument rule lets through, in the page's words.
std::string_view ArgumentsText(ProfileArguments arguments) {
  switch (arguments) {
    case ProfileArguments::kAny: return "any";
    case ProfileArguments::kNone: return "none (an argument would name a file that root opens)";
    case ProfileArguments::kNoFileThird:
      return "`HOST PORT [auto|auto-nct] [METHOD]`; auto or auto-nct only with an `<http-proxy-user-pass>` block";
    case ProfileArguments::kNoThird: return "`HOST [PORT]` (a third word is a credentials file)";
    case ProfileArguments::kNoInteract: return "none, or `nointeract`";
    case ProfileArguments::kSetenv:
      return "`opt` and an allowed directive with its own arguments, or one of the setenv options below";
    case ProfileArguments::kClientProtocol: return "a protocol that connects out (udp, tcp, tcp-client, and their 4 and 6 forms)";
    case ProfileArguments::kRemote: return "`HOST [PORT [PROTOCOL]]`, the protocol one that connects out";
    case ProfileArguments::kUnprivilegedPort: return "a port number of 1024 or above, or 0";
    case ProfileArguments::kDns:
      return "`search-domains DOMAIN...`, or `server N` with plain values (addresses, port, resolve-domains, "
             "dnssec, transport, sni)";
  }
  return "any";
}

constexpr Why kClasses[] = {
    Why::kRunsCode,    Why::kFile,          Why::kTerminal,     Why::kManagement,  Why::kEnvironment,
    Why::kControl,     Why::kListens,       Why::kPrivilegedPort, Why::kProxyPrompt, Why::kEncryptedKey,
    Why::kNoPassword,  Why::kDnsScript,     Why::kUnknown,      Why::kUnreadable,  Why::kArguments,
    Why::kNotInConnection, Why::kBrokenBlock, Why::kUnknownBlock, Why::kUnclosedBlock, Why::kRemoved,
};

constexpr std::string_view kIntroduction = R"(# Profiles: what the service accepts, and why

<!-- Written by the build from the allow-list itself (sessions/profiles_page.cc):
     do not edit; `cmake --build build --target profiles-page` writes it again. -->

The service runs OpenVPN as root with a profile that an unprivileged
account sent. Before anything reaches the disk, the profile is checked
against an allow-list: every line must be a comment, a blank line, an
allowed directive with arguments that pass, or part of an inline block that
the service takes. Whatever is left refuses the whole profile, and the
refusal names each line or block left, with the reason, and never with its
arguments or content (a refused profile often carries a key).

A directive is allowed when nothing it can make OpenVPN do reaches beyond
the tunnel: it runs or loads no code, opens no file or folder that the
profile names, asks nobody on a terminal or a management port, changes no
environment of the scripts that run as root, never makes OpenVPN listen for
a peer, and leaves the process in the service's hands.

Check a profile before connecting, without root:

```sh
kovra-ctl check my.ovpn      # "accepted: ..." with a summary, or each refusal
kovra-rp check-profile FILE  # the same check, of a file as it stands
```

`kovra-ctl` puts the files that a profile names (`ca`, `cert`, `key`,
`tls-auth`, `tls-crypt`, `pkcs12`, `crl-verify`, ...) into inline blocks
before it sends the profile, exactly as `kovra-ctl connect` does.

)";

constexpr std::string_view kCommonFixes = R"(## Turning a common profile into an accepted one

- **Files next to the profile** (`ca ca.crt`, `key client.key`, `pkcs12
  bundle.p12`): send it with `kovra-ctl`, which inlines them; or paste each
  file into its block (`<ca>` ... `</ca>`).
- **`auth-user-pass creds.txt`**: keep `auth-user-pass` alone and give the
  credentials with `kovra-ctl connect --credentials FILE`, or put them in
  an `<auth-user-pass>` block (user name on the first line, password on
  the second).
- **`up`/`down` with `update-resolv-conf` or `update-systemd-resolved`**,
  and `script-security`: delete those lines; the service applies the DNS
  settings that the server pushes itself.
- **An encrypted `<key>`**: `openssl pkey -in key.pem -out plain.pem`, and
  put the plain key in the block; the service has nobody to ask for a
  passphrase.
- **`http-proxy HOST PORT auto`**: add an `<http-proxy-user-pass>` block
  with the proxy's user name and password, above any `<connection>` block
  that uses the proxy.
- **`tls-remote NAME`**: `verify-x509-name NAME name`.
- **`keysize`, `key-method`, `no-iv`, `ncp-disable`**: delete the line;
  OpenVPN no longer has them.
- **Options for OpenVPN on Windows** (`block-outside-dns`, `register-dns`,
  ...): keep them; OpenVPN on other systems skips them.
- **`log`, `status`, `writepid`, `daemon`, `user`, `group`, `chroot`**:
  delete the line; the service keeps OpenVPN's log, and OpenVPN stays its
  child.

)";

}  // namespace

std::string ProfilesPage() {
  std::string page(kIntroduction);

  page += "## Allowed directives\n\nIn the allow-list's order, which groups them by what they do. "
          "\"In `<connection>`\" marks those that OpenVPN takes inside a `<connection>` block too.\n\n"
          "| directive | arguments | in `<connection>` |\n|---|---|---|\n";
  for (const AllowedDirective& directive : kAllowedDirectives) {
    page += fmt::format("| `{}` | {} | {} |\n", directive.name, ArgumentsText(directive.arguments),
                        directive.in_connection ? "yes" : "");
  }

  page += "\n## setenv options\n\n`setenv NAME ...` changes the environment of the scripts that run as root, "
          "and is refused, except for the names that OpenVPN takes as options, with exactly their values:\n\n";
  for (const SetenvOption& option : kSetenvOptions) {
    page += fmt::format("- `setenv {}`{}\n", option.name,
                        !option.value.empty()  ? fmt::format(" `{}`", option.value)
                        : option.values == 0   ? std::string()
                                               : fmt::format(" and {} value", option.values));
  }

  page += "\n## Inline blocks\n\nData blocks, taken instead of a file that root would open:\n\n";
  for (std::string_view tag : kInlineBlockTags) page += fmt::format("- `<{}>`\n", tag);
  page += fmt::format(
      "\nTwo are judged by their content as well: an encrypted `<key>` and an `<http-proxy-user-pass>` without "
      "a password are refused, as OpenVPN would ask for the secret on the console. An `<auth-user-pass>` block "
      "without a password is accepted only when the connect sends the credentials.\n\n"
      "`<{}>` holds options: each of its lines must be one that OpenVPN takes inside it (marked above), a "
      "comment or blank. Every block's tag stands alone on its line, no line inside begins with `<`, and a block "
      "holds at most {} lines.\n",
      kConnectionTag, kMaxBlockLineEnds - 1);

  page += "\n## Options of OpenVPN for Windows\n\nOpenVPN on other systems does not know these; the service has "
          "it skip them (`--ignore-unknown-option`), so a profile made for Windows connects:\n\n";
  for (std::string_view name : kWindowsOnlyOptions) page += fmt::format("- `{}`\n", name);

  page += fmt::format(
      "\n## Lines read as OpenVPN reads them\n\nA line longer than {} bytes refuses the profile (OpenVPN would "
      "read its rest as a line of its own), and so does a line that holds a tag and a lone carriage return. A "
      "profile must name a server: {}.\n",
      kMaxProfileLineBytes, profile_policy::kNoRemoteRefusal);

  page += "\n## Why a line is refused\n\nEach refusal ends with one of these reasons. The first group could be "
          "used against the host; the service logs those as SECURITY. The second are plain mistakes.\n\n"
          "| reason | against the host |\n|---|---|\n";
  for (Why why : kClasses) {
    page += fmt::format("| it {} | {} |\n", profile_policy::Explain(why),
                        profile_policy::IsSecurityRefusal(why) ? "yes" : "");
  }

  page += "\n## Directives refused by name\n\n| directive | reason |\n|---|---|\n";
  for (const profile_policy::Refused& refused : profile_policy::kRefusedDirectives) {
    page += fmt::format("| `{}` | it {} |\n", refused.name, profile_policy::Explain(refused.why));
  }
  page += "\nAny other name outside the allow-list: it " + std::string(profile_policy::Explain(Why::kUnknown)) +
          ".\n\n## Options that OpenVPN no longer has\n\n| directive | what to do |\n|---|---|\n";
  for (const profile_policy::Removed& removed : profile_policy::kRemovedDirectives) {
    page += fmt::format("| `{}` | {} |\n", removed.name, removed.instead);
  }
  page += "\n";
  page += kCommonFixes;
  page.pop_back();  // one line end at the end of the page
  return page;
}

}  // namespace sessions
