#!/usr/bin/env bash
# Mutation check of the security-critical lines: each mutant below puts one
# fault a reviewer would worry about into one line (a file made without
# O_EXCL, a key made world-readable, a dangerous profile directive let
# through, the TLS client certificate made optional, a body cap widened,
# a peer's text logged unescaped, ...), and the tests named for it must
# then fail. A mutant whose tests still pass shows a fault the suite would
# not notice. Run it before closing security work; it is not part of CI.
#
#   tools/mutants.sh                 every mutant
#   tools/mutants.sh --only ID       one mutant (may be given more than once)
#   tools/mutants.sh --list          the mutants, one a line, and nothing run
#
# Further options:
#   --dir DIR          the scratch tree (DIR/src, DIR/build), kept afterwards
#                      and brought up to HEAD on the next run, so that runs
#                      after the first build incrementally. Without it a
#                      fresh folder under ${TMPDIR:-/tmp} is made and removed.
#   --timeout SECONDS  bound on one mutant's tests (default 300)
#   --build-timeout SECONDS  bound on one mutant's rebuild (default 1200)
#
# The scratch tree is the committed HEAD (git archive): changes not yet
# committed are not looked at. It is configured once and the test binaries
# are built once; each mutant is then applied, only its targets are rebuilt
# (incrementally), only its tests run, and the file is put back with a new
# modification time, so that the next build compiles it again.
#
# Standard output holds one line per mutant that survived, did not build,
# or whose text is not in its file exactly once, then "N mutants survived".
# Progress goes to standard error and the logs to DIR/logs (of a folder
# made here, only the logs stay, and only when something is reported). The
# exit status is 0 only when every mutant was killed by its tests.
#
# Root only: the tests of the service and the sessions run in namespaces of
# their own.
set -euo pipefail
shopt -u patsub_replacement 2>/dev/null || true  # "&" in a replacement is literal text

repo=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)

# --- The mutants ------------------------------------------------------------
#
# mutant ID FILE FIND REPLACE TESTS TARGETS WHAT
#   FIND must occur exactly once in FILE, so that the list cannot silently
#   stop matching the code it guards; REPLACE takes its place. TESTS is a
#   ctest regular expression over the test names (gtest Suite.Name) that
#   must catch the fault; TARGETS the build targets (blank-separated) that
#   hold those tests.
ids=() files=() finds=() replaces=() tests=() targets=() whats=()
mutant() {
  ids+=("$1") files+=("$2") finds+=("$3") replaces+=("$4") tests+=("$5") targets+=("$6") whats+=("$7")
}

# Session, credential and key files: exclusive, never through a link, owner-only.
mutant unique-no-excl common/unique_file.cc \
  'return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);' \
  'return ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);' \
  '^(CreateUniqueFile|SessionFilesTest|CertFilesTest|ConnectTest)\.' 'common_tests sessions_tests service_tests' \
  'unique session/key files no longer created exclusively (O_EXCL dropped)'
mutant unique-mode-0644 common/unique_file.cc \
  'return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);' \
  'return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);' \
  '^(SessionFilesTest|CertFilesTest|ConnectTest)\.' 'sessions_tests service_tests' \
  'unique session/key files created world-readable'
mutant owner-only-no-chmod common/unique_file.cc \
  'return ::fchmod(fd, 0600) == 0;' \
  'return true;' \
  '^(ExecutorTest\.(PermissionFix|EachConnect)|RotatingFileSink\.)' 'tasks_tests log_tests' \
  'an existing world-readable log (of the service or of OpenVPN) is never made owner-only'
mutant owner-only-follows-link common/unique_file.cc \
  'O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600' \
  'O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600' \
  '^ExecutorTest\.(PermissionFix|EachConnect)' 'tasks_tests' \
  'the OpenVPN log is opened (and its mode changed) through a planted link'
mutant secure-dir-mode sessions/session_file_ops_posix.cc \
  '::chmod(dir.c_str(), 0700)' \
  '::chmod(dir.c_str(), 0755)' \
  '^(SessionFilesTest|SecureDirectory)\.' 'sessions_tests' \
  'the session folder made world-listable'
mutant secure-dir-follows-link sessions/session_file_ops_posix.cc \
  'if (::lstat(dir.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {' \
  'if (false) {' \
  '^SessionFilesTest\.' 'sessions_tests' \
  'a link at the session folder name is followed by the mode change'
mutant session-cleanup-follows-link sessions/session_file_ops_posix.cc \
  'O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC' \
  'O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC' \
  '^SessionFilesTest\.' 'sessions_tests' \
  'ending a session truncates whatever a link at a session file name points to'
mutant key-file-mode service/cert.cc \
  'UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0600));' \
  'UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0644));' \
  '^CertFilesTest\.' 'service_tests' \
  'the service private key file made world-readable'
mutant cert-file-follows-link service/cert.cc \
  'constexpr int kOpenFlags = common::kOpenNoFollow | common::kOpenNoInherit | common::kOpenBytes;' \
  'constexpr int kOpenFlags = common::kOpenNoInherit | common::kOpenBytes;' \
  '^CertFilesTest\.' 'service_tests' \
  'certificate files written (truncating) through a planted link'
mutant ca-file-follows-link service/cert.cc \
  'UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | kOpenFlags, 0644));' \
  'UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | (kOpenFlags & ~common::kOpenNoFollow), 0644));' \
  '^CertFilesTest\.' 'service_tests' \
  'the shared service CA file written through a planted link'
mutant ca-file-any-owner service/cert.cc \
  'if (!S_ISREG(info.st_mode) || !common::OwnedByUs(info)) {' \
  'if (!S_ISREG(info.st_mode)) {' \
  '^CertFilesTest\.' 'service_tests' \
  'the shared service CA file written into a file of another account'
mutant generated-service-key-mode service/credentials.cc \
  '{"BACK_KEY_CONTENT", KeyPem(service.key.get(), KeyForm::kPkcs8), FileAccess::kOwnerOnly},' \
  '{"BACK_KEY_CONTENT", KeyPem(service.key.get(), KeyForm::kPkcs8), FileAccess::kEveryone},' \
  '^(GeneratedTest|GenerateCredentials)\.' 'service_tests' \
  'the generated service key made world-readable'

# The profile allow-list.
mutant profile-allows-up sessions/profile_policy.h \
  '{"ignore-unknown-option"}, {"setenv", ProfileArguments::kSetenv},' \
  '{"ignore-unknown-option"}, {"setenv", ProfileArguments::kSetenv}, {"up"},' \
  '^(VpnProfileChecker|ConnectTest)' 'sessions_tests' \
  'a directive that runs a script as root ("up") is allowed'
mutant profile-auth-user-pass-file sessions/profile_policy.h \
  '{"auth-user-pass", ProfileArguments::kNone}' \
  '{"auth-user-pass", ProfileArguments::kAny}' \
  '^VpnProfileChecker' 'sessions_tests' \
  'auth-user-pass may name a file that root reads and sends away'
mutant profile-proxy-file sessions/profile_policy.cc \
  'return Why::kFile;
    case ProfileArguments::kNoThird:' \
  'return std::nullopt;
    case ProfileArguments::kNoThird:' \
  '^VpnProfileChecker' 'sessions_tests' \
  'http-proxy may name a credentials file'
mutant profile-socks-third-word sessions/profile_policy.h \
  '{"socks-proxy", ProfileArguments::kNoThird, true}' \
  '{"socks-proxy", ProfileArguments::kNoFileThird, true}' \
  '^VpnProfileChecker\.DangerousFormsAndTheirReasons$' 'sessions_tests' \
  'socks-proxy HOST PORT auto: root opens ./auto and sends its lines to the proxy'
mutant profile-proxy-auto-prompts sessions/profile_policy.cc \
  'if (facts.proxy_credentials) return std::nullopt;' \
  'return std::nullopt;' \
  '^VpnProfileChecker\.(DangerousFormsAndTheirReasons|SoundRules)$' 'sessions_tests' \
  'http-proxy auto without an <http-proxy-user-pass> block: OpenVPN asks on the console'
mutant profile-proxy-credentials-order sessions/vpn_profile_checker.cc \
  '(!in_connection || *found.proxy_credentials_at < p.lines[i].begin)' \
  'true' \
  '^VpnProfileChecker\.ClientRoleAndNoQuestionsOnTheConsole$' 'sessions_tests' \
  'proxy credentials after a <connection> block count for its proxy, which OpenVPN never gives them'
mutant profile-proxy-no-password sessions/profile_policy.cc \
  'if (LacksPassword(content)) return Why::kNoPassword;' \
  '' \
  '^VpnProfileChecker\.ClientRoleAndNoQuestionsOnTheConsole$' 'sessions_tests' \
  'proxy credentials without a password are taken, and OpenVPN asks for it on the console'
mutant profile-encrypted-key sessions/profile_policy.cc \
  'return Why::kEncryptedKey;' \
  'return std::nullopt;' \
  '^VpnProfileChecker\.ClientRoleAndNoQuestionsOnTheConsole$' 'sessions_tests' \
  'an encrypted <key> is taken, and OpenVPN asks for its passphrase on the console'
mutant profile-server-protocol sessions/profile_policy.cc \
  'if (IsOneOf(word, kClientProtocols)) return std::nullopt;' \
  'return std::nullopt;' \
  '^VpnProfileChecker\.DangerousFormsAndTheirReasons$' 'sessions_tests' \
  'proto tcp-server: OpenVPN as root listens on every interface'
mutant profile-remote-protocol sessions/profile_policy.cc \
  'if (auto why = JudgeProtocol(words[2])) return why;' \
  '' \
  '^VpnProfileChecker\.(DangerousFormsAndTheirReasons|ClientRoleAndNoQuestionsOnTheConsole)$' 'sessions_tests' \
  'remote HOST PORT tcp-server: OpenVPN as root listens on every interface'
mutant profile-no-remote sessions/vpn_profile_checker.cc \
  'if (!refused && !found.names_remote) {' \
  'if (false) {' \
  '^VpnProfileChecker\.ClientRoleAndNoQuestionsOnTheConsole$' 'sessions_tests' \
  'a profile without a remote: OpenVPN as root waits for any peer'
mutant profile-privileged-lport sessions/profile_policy.cc \
  'return value == 0 || value >= 1024;' \
  'return true;' \
  '^VpnProfileChecker\.DangerousFormsAndTheirReasons$' 'sessions_tests' \
  'lport 53: root binds a privileged port for an unprivileged caller'
mutant profile-setenv-opt-unchecked sessions/profile_policy.cc \
  'return JudgeArguments(*inner, words.subspan(2), facts);' \
  'return std::nullopt;' \
  '^VpnProfileChecker' 'sessions_tests' \
  '"setenv opt X ..." lets X through without checking its arguments'
mutant profile-connection-unchecked sessions/profile_reader.cc \
  'p.lines[m].flags |= options ? kInConnection : kRemoved;' \
  'p.lines[m].flags |= kRemoved;' \
  '^VpnProfileChecker' 'sessions_tests' \
  'the content of a <connection> block is removed unchecked'
mutant profile-connection-nul sessions/profile_reader.cc \
  'if (options && HoldsNul(p, i + 1, j)) break;' \
  '' \
  '^VpnProfileChecker' 'sessions_tests' \
  'a NUL byte inside a <connection> block (joined lines for OpenVPN) is taken'
mutant profile-opening-tag-not-alone sessions/profile_reader.cc \
  'if (i == line.size()) return OpeningForm::kAlone;' \
  'if (true) return OpeningForm::kAlone;' \
  '^VpnProfileChecker' 'sessions_tests' \
  '"<ca>x" opens a block for the check, while OpenVPN reads the lines after it as options'
mutant profile-cr-tag-line sessions/profile_reader.cc \
  "if (line.find('\\r') != std::string_view::npos && line.find('<') != std::string_view::npos) {" \
  'if (false) {' \
  '^VpnProfileChecker' 'sessions_tests' \
  'a line holding a tag and a lone carriage return (two lines for the check, one for OpenVPN) is taken'
mutant profile-long-line sessions/profile_reader.cc \
  'if (line.size() + extra > kMaxProfileLineBytes) {' \
  'if (line.size() + extra > 4 * kMaxProfileLineBytes) {' \
  '^VpnProfileChecker' 'sessions_tests' \
  'lines longer than OpenVPN reads at once (which it splits) are judged whole'

# Who may send requests: the account check fails closed.
mutant peer-unknown-owner-served service/peer_account.cc \
  'Refuse("the account that owns it cannot be told");' \
  'return tasks::Caller::Remote(std::nullopt, "forged");' \
  '^PeerAccountCheck\.AnOwnerThatCannotBeToldIsRefused$' 'service_tests' \
  'a connection whose owner cannot be looked up is served'
mutant peer-no-account-member service/peer_account.cc \
  '    return false;
  }
  struct group members {};' \
  '    return true;
  }
  struct group members {};' \
  '^PeerAccountCheck\.RootAndMembersByListOrPrimaryGroup$' 'service_tests' \
  'a uid without an account counts as a member'
mutant peer-primary-group-ignored service/peer_account.cc \
  'if (account.pw_gid == members.gr_gid) return true;' \
  '' \
  '^PeerAccountCheck\.RootAndMembersByListOrPrimaryGroup$' 'service_tests' \
  'a member by primary group is refused'
mutant peer-unreadable-setting-opens service/peer_account.cc \
  '} catch (const common::SettingError&) {
    return true;' \
  '} catch (const common::SettingError&) {
    return false;' \
  '^PeerAccountCheck\.MembersOnlyUnlessTheSettingSaysZero$' 'service_tests' \
  'a PEER_MEMBERS_ONLY that exists but cannot be read lets every account in'
mutant peer-v4-mapped-unknown service/peer_account.cc \
  'return family == AF_INET6 && words[0] == 0' \
  'return false && words[0] == 0' \
  '^LoopbackPeerUid\.TellsTheOwnerOrNothing$' 'service_tests' \
  'a member on an IPv6 socket (::ffff:127.0.0.1) cannot be told, and is refused'
mutant peer-closed-as-root service/peer_account.cc \
  'if (found->idiag_inode == 0 || found->idiag_state == TCP_TIME_WAIT) return std::nullopt;' \
  '' \
  '^LoopbackPeerUid\.TellsTheOwnerOrNothing$' 'service_tests' \
  'a peer socket nobody holds any more is told (the kernel says uid 0: root)'

# A passed listener is served only on 127.0.0.1:5006.
mutant inherited-any-address service/command_server.cc \
  'if (const std::optional<std::string> why = WhyNotOurListener(inherited.get(), common::TCP_IP, port)) {' \
  'if (const std::optional<std::string> why = std::optional<std::string>()) {' \
  '^ServiceManager\.APassedSocketElsewhereIsNotServed$' 'service_wire_tests kovra-rp' \
  'a passed listener on every interface is served'

# Windows names that open a device wherever they stand.
mutant windows-device-name-blanks common/windows_path.cc \
  "  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);" \
  '' \
  '^DrivePathProblem\.' 'common_tests' \
  '"CON .txt" is taken for a file name, while the system opens the console'

# The platform scripts, as OpenVPN runs them as root.
mutant linux-device-option scripts/linux.sh \
  "  '' | -* | *[!A-Za-z0-9_.-]*)" \
  "  '' | *[!A-Za-z0-9_.-]*)" \
  '^platform_scripts$' 'kovra-rp' \
  'a tunnel device named like an option ("-h") reaches resolvconf or resolvectl'
mutant linux-ipv6-taken-for-port scripts/linux.sh \
  "grep \"\$@\" -e '^\\[' -e '^[0-9]\\{1,3\\}\\(\\.[0-9]\\{1,3\\}\\)\\{3\\}:'" \
  "grep \"\$@\" -e '^\\[' -e '^[0-9.]*:'" \
  '^platform_scripts$' 'kovra-rp' \
  'an IPv6 server whose first group is all digits (2001:db8::53) is taken for one with a port and dropped'

# The process stopper never reaches a stranger.
mutant stopper-signals-reaped tasks/process_posix.cc \
  'return !reaped_ && ::kill(pid_, force ? SIGKILL : SIGTERM) == 0;' \
  'return ::kill(pid_, force ? SIGKILL : SIGTERM) == 0;' \
  '^ChildStopper\.NeverSignalsAReapedChildsId$' 'tasks_tests' \
  'a reaped child'"'"'s id, which may be another process'"'"'s by now, is signalled'

# The connect: stale DNS first, one OpenVPN at a time, OpenVPN's words escaped.
mutant connect-keeps-stale-dns sessions/openvpn_session.cc \
  "  // A killed OpenVPN's DNS servers would stay ahead of the new tunnel's.
  TakeBackStaleDns();" \
  '' \
  '^ConnectTest\.StaleDnsIsTakenBackBeforeTheNewOpenvpn$' 'sessions_tests' \
  'a killed OpenVPN'"'"'s DNS servers stay ahead of the new tunnel'"'"'s'
mutant connect-beside-earlier sessions/openvpn_session.cc \
  '    return Refused("the earlier OpenVPN did not end");' \
  '' \
  '^ConnectTest\.RefusedWhenTheEarlierOpenvpnDoesNotEnd$' 'sessions_tests' \
  'a connect starts a second OpenVPN beside one that did not end'
mutant early-output-raw sessions/openvpn_session.cc \
  'ShownOpenvpnOutput(output.err, profile)' \
  'output.err' \
  '^ExitWatcherTest\.OpenvpnsEarlyWordsAreEscapedAndHoldNoBlockContent$' 'sessions_tests' \
  'OpenVPN'"'"'s early output reaches root'"'"'s log raw (terminal escapes, block content)'
mutant early-output-block-content sessions/session_end.cc \
  'if (!secret) return;' \
  'return;' \
  '^(ShownOpenvpnOutput\.|ExitWatcherTest\.OpenvpnsEarlyWords)' 'sessions_tests' \
  'a profile'"'"'s block content quoted by OpenVPN reaches the log'

mutant watcher-keeps-stale-dns sessions/openvpn_session.cc \
  '  if (!TakeBackStaleDns().empty()) {' \
  '  if (false) {' \
  '^OpenvpnSessionTest\.DnsLeftByAKilledOpenvpnIsTakenBackAtOnce$' 'service_e2e_tests kovra-rp kovra-ctl' \
  'a killed OpenVPN'"'"'s DNS servers stay in the host'"'"'s resolver until the next connect'
mutant profile-win-sys sessions/profile_policy.h \
  '{"win-sys", Why::kRunsCode},' \
  '' \
  '^VpnProfileChecker\.DangerousFormsAndTheirReasons$' 'sessions_tests' \
  'win-sys PATH: OpenVPN for Windows runs route.exe and netsh.exe from a folder the profile names'
mutant early-output-cause-unread sessions/openvpn_session.cc \
  '  cause.Text(early_output);' \
  '' \
  '^ExitWatcherTest\.AnOptionsErrorBeforeTheLogIsAConfigError$' 'sessions_tests' \
  'an options error printed before the log took over ends as "failed", not "config_error"'

# Root's OpenVPN never prompts anyone: every question goes to the service.
mutant management-not-given sessions/openvpn_session.cc \
  'const std::vector<std::string> management = ManagementArguments(names->profile);' \
  'const std::vector<std::string> management;' \
  '^(ConnectTest\.ArgumentListsPerFamily|OpenvpnSessionTest\.AnEndNobodyAskedForSaysWhy)$' \
  'sessions_tests service_e2e_tests kovra-rp kovra-ctl' \
  'OpenVPN asks on the console (systemd-ask-password) for what the connect did not give'
mutant management-question-ignored sessions/openvpn_management_posix.cc \
  'const std::optional<OpenvpnQuestion> question = QuestionOf(line);' \
  'const std::optional<OpenvpnQuestion> question;' \
  '^ManagementWatchTest\.' 'sessions_tests' \
  'a question on the management interface is left unanswered: OpenVPN waits for ever'
mutant inline-user-without-password sessions/openvpn_session.cc \
  'if (unsupported->needs_credentials && credentials.is_null()) {' \
  'if (false) {' \
  '^ConnectTest\.InlineUserWithoutPasswordNeedsCredentials$' 'sessions_tests' \
  'an <auth-user-pass> block without a password, and no credentials: OpenVPN asks on the console'

# The profile is judged before anything reaches the disk.
mutant connect-skips-refusal sessions/openvpn_session.cc \
  'if (unsupported->rejected) {' \
  'if (false) {' \
  '^ConnectTest\.' 'sessions_tests' \
  'a refused profile is written and started all the same'
mutant connect-writes-before-check sessions/openvpn_session.cc \
  'const std::optional<UnsupportedParams> unsupported = get_unsupported_params_of_text(bytes);' \
  '(void)files.set_ovpn_content(profile_text, std::nullopt);
  const std::optional<UnsupportedParams> unsupported = get_unsupported_params_of_text(bytes);' \
  '^ConnectTest\.' 'sessions_tests' \
  'the profile is written to disk before it is judged'

# The command channel: client certificates, and the caps on what a peer may send.
mutant tls-cert-optional service/tls_server.cc \
  'SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT' \
  'SSL_VERIFY_PEER' \
  '^ServingTest\.HandshakeMatrix$' 'service_wire_tests' \
  'a peer without a client certificate is served'
mutant tls-verify-none service/tls_server.cc \
  'SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);' \
  'SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);' \
  '^ServingTest\.HandshakeMatrix$' 'service_wire_tests' \
  'client certificates are not verified at all'
mutant body-cap service/http_request.cc \
  'std::stoul(std::string(digits)) > kMaxBodyBytes' \
  'std::stoul(std::string(digits)) > 16 * kMaxBodyBytes' \
  '^(HttpRequest\.|ServingTest\.RequestsRefusedWithoutAnAnswer$)' 'service_tests service_wire_tests' \
  'a body sixteen times the cap is accepted'
mutant head-cap service/serve_loop.cc \
  'if (connection.in.size() > kMaxHeadBytes) Refuse(' \
  'if (connection.in.size() > 16 * kMaxHeadBytes) Refuse(' \
  '^(ServeLoopTest\.|ServingTest\.RequestsRefusedWithoutAnAnswer$)' 'service_tests service_wire_tests' \
  'a request head sixteen times the cap is buffered'
mutant pending-bytes-cap service/serve_loop.cc \
  'if (total <= max_pending_bytes_) return;' \
  'if (total <= 16 * max_pending_bytes_) return;' \
  '^ServeLoopTest\.' 'service_tests' \
  'the bytes held for incomplete requests are not capped'

# What a peer supplied is escaped before it is logged.
mutant escape-control-characters common/ascii_text.h \
  'if (byte >= 0x20 && byte != 0x7f) {' \
  'if (byte >= 0x0b && byte != 0x7f) {' \
  '^(TaskTableTest\.SymlinkRefusalLineShowsControlCharactersEscaped|ServingTest\.PostRunsAnAllowedDeletion)$' \
  'tasks_tests service_wire_tests' \
  'carriage returns and escape sequences reach the log raw'
mutant log-request-number-raw tasks/command_descriptor.cc \
  'if (request_no.is_string()) return common::EscapeControlCharacters(request_no.get_ref<const std::string&>());' \
  'if (request_no.is_string()) return request_no.get_ref<const std::string&>();' \
  '^ServingTest\.PostRunsAnAllowedDeletion$' 'service_wire_tests' \
  'the request number a peer chose is logged unescaped'
mutant log-profile-name-unbounded sessions/profile_policy.cc \
  'if (!shaped || (name.size() > kShownUnknownNameBytes && !IsKnownName(name))) return std::nullopt;' \
  'if (!shaped) return std::nullopt;' \
  '^VpnProfileChecker' 'sessions_tests' \
  'a refusal names a long unknown word (a pasted key) in the log'

# A session belongs to the account that connected it; a refusal's reason
# goes only to the refused account; OpenVPN's words reach the state escaped.
mutant owner-any-member sessions/running_sessions.cc \
  'if (!entry.owner.uid || caller.Is(entry.owner)) continue;' \
  'continue;' \
  '^(RunningSessionsOwners\.|SessionStatusTest\.AMembersSession)' 'sessions_tests service_e2e_tests' \
  "another member may end or replace a member's session"
mutant owner-untold-caller tasks/caller.h \
  'bool Is(const Caller& owner) const { return uid && owner.uid && *uid == *owner.uid; }' \
  'bool Is(const Caller& owner) const { return !uid || (owner.uid && *uid == *owner.uid); }' \
  '^RunningSessionsOwners\.' 'sessions_tests' \
  "an account that cannot be told counts as the session's owner"
mutant killall-unasked tasks/base_tasks.cc \
  'if (session.may_end_all && !session.may_end_all(operation)) return std::nullopt;' \
  '' \
  '^ExecutorTest\.TheKillallsEndNothing' 'tasks_tests' \
  "the killalls end another member's session without asking"
mutant refusal-to-anyone tasks/caller.cc \
  'const auto found = refusals.find(caller.uid);' \
  'const auto found = refusals.begin();' \
  '^ExecutorTest\.ARefusalsReasonWaitsForItsCaller$' 'tasks_tests' \
  "one account reads another's refusal (which may name their profile's contents)"
mutant status-text-raw sessions/session_status.cc \
  'std::string shown = common::EscapeControlCharacters(text.substr(0, kStatusTextBytes));' \
  'std::string shown(text.substr(0, kStatusTextBytes));' \
  '^SessionStatus\.OpenvpnsWordsAreEscapedAndBounded$' 'sessions_tests' \
  "OpenVPN's words reach a member's terminal with their control characters"
mutant setenv-any-name sessions/profile_policy.cc \
  'return words.size() == option.values + 1 && words[0] == option.name &&' \
  'return words.size() >= 1 && words[0] == option.name &&' \
  '^VpnProfileChecker\.HarmlessOptionsOnlyInTheirHarmlessForms$' 'sessions_tests' \
  "setenv of an option name with other arguments sets a variable for root's scripts"
mutant dns-any-value sessions/profile_policy.cc \
  'if (setting == "address") return values.size() <= 8 && AllOf(values, IsDnsAddress);' \
  'if (setting == "address") return true;' \
  '^VpnProfileChecker\.HarmlessOptionsOnlyInTheirHarmlessForms$' 'sessions_tests' \
  "a dns address that is not an address reaches the scripts' environment"

# An OpenVPN left by a service that died is ended at the next start.
mutant orphan-left service/command_server.cc \
  '  sessions::EndOrphanedOpenvpn();' \
  '' \
  '^Suite/Faults\.LeaveNothingBehind/ServiceKilledWhileConnected( |$)' 'service_fault_tests kovra-rp' \
  "an OpenVPN left running by a service that died keeps its tunnel and DNS after the restart"

# Faults: a full disk, a DNS tool that hangs, a log that cannot be written.
mutant full-disk-unsaid sessions/openvpn_session.cc \
  '    return Refused(std::string("the session files could not be written: ") + error.code().message());' \
  '    throw;' \
  '^Suite/Faults\.LeaveNothingBehind/SecureFolderFull( |$)' 'service_fault_tests kovra-rp' \
  "a connect refused for a full disk no longer tells the caller why"
mutant dns-tool-unbounded scripts/linux.sh \
  '  timeout -k 2 "$tool_limit" "$@"' \
  '  "$@"' \
  '^Suite/Faults\.LeaveNothingBehind/DnsToolHangs( |$)' 'service_fault_tests kovra-rp' \
  "a DNS tool that hangs holds OpenVPN's up and down scripts, and the tunnel, for ever"
mutant dns-fails-on-full-log scripts/linux.sh \
  "say() { printf '%s: %s\\n' \"\$me\" \"\$*\" || true; }" \
  "say() { printf '%s: %s\\n' \"\$me\" \"\$*\"; }" \
  '^Suite/Faults\.LeaveNothingBehind/OpenvpnLogFull( |$)' 'service_fault_tests kovra-rp' \
  "DNS that was applied is reported as failed when OpenVPN's log is full"

# --- Options ----------------------------------------------------------------

usage() { sed -n '2,/^set -euo/p' "$0" | sed -e '/^set -euo/d' -e 's/^# \{0,1\}//'; }

only=() list=false dir="" test_timeout=300 build_timeout=1200
while (($#)); do
  case "$1" in
    --only) only+=("${2:?--only needs a mutant id}"); shift 2 ;;
    --list) list=true; shift ;;
    --dir) dir="${2:?--dir needs a folder}"; shift 2 ;;
    --timeout) test_timeout="${2:?--timeout needs seconds}"; shift 2 ;;
    --build-timeout) build_timeout="${2:?--build-timeout needs seconds}"; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) echo "mutants: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done

# Ids are unique, so that --only names one mutant.
declare -A seen=()
for id in "${ids[@]}"; do
  [[ -z "${seen[$id]:-}" ]] || { echo "mutants: id $id is used twice" >&2; exit 2; }
  seen[$id]=1
done

selected=()
if ((${#only[@]})); then
  for id in "${only[@]}"; do
    found=""
    for i in "${!ids[@]}"; do [[ "${ids[$i]}" == "$id" ]] && found=$i; done
    [[ -n "$found" ]] || { echo "mutants: no mutant $id (see --list)" >&2; exit 2; }
    selected+=("$found")
  done
else
  selected=("${!ids[@]}")
fi

if $list; then
  for i in "${selected[@]}"; do
    printf '%-30s %-34s %s\n' "${ids[$i]}" "${files[$i]}" "${whats[$i]}"
  done
  exit 0
fi

[[ $(id -u) -eq 0 ]] || { echo "mutants: root only (the tests use namespaces)" >&2; exit 2; }

# --- The scratch tree -------------------------------------------------------

note() { printf '%s\n' "$*" >&2; }

temporary=false
if [[ -z "$dir" ]]; then
  dir=$(mktemp -d "${TMPDIR:-/tmp}/kovra-mutants.XXXXXX")
  temporary=true
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
src="$dir/src" build="$dir/build" logs="$dir/logs"
mkdir -p "$logs"

# The file being mutated and its original text, put back on any exit so a
# kept tree is never left mutated.
mutated_file="" original_text=""
restore() {
  if [[ -n "$mutated_file" ]]; then
    printf '%s' "$original_text" >"$mutated_file"
    mutated_file=""
  fi
}
# A scratch tree of our own goes at the end; its logs stay when a line of
# the report points into them.
keep_logs=false
finish() {
  restore
  if $temporary && $keep_logs; then
    rm -rf "$src" "$build"
    note "mutants: logs kept in $logs"
  elif $temporary; then
    rm -rf "$dir"
  fi
}
trap finish EXIT
trap 'exit 130' INT TERM

# Brings DIR/src to HEAD. A file whose content is the same keeps its
# modification time, so a kept build stays valid for it.
refresh_source() {
  local head="$dir/.head"
  rm -rf "$head"
  mkdir -p "$head" "$src"
  git -C "$repo" archive HEAD | tar -x -C "$head"
  local file
  while IFS= read -r -d '' file; do
    file=${file#./}
    if ! cmp -s "$head/$file" "$src/$file"; then
      mkdir -p "$(dirname "$src/$file")"
      cp "$head/$file" "$src/$file"
    fi
  done < <(cd "$head" && find . -type f -print0)
  while IFS= read -r -d '' file; do
    file=${file#./}
    [[ -e "$head/$file" ]] || rm -f "$src/$file"
  done < <(cd "$src" && find . -type f -print0)
  rm -rf "$head"
}

# read_text VARIABLE FILE: the file's text, trailing line feeds included
# (which a plain command substitution would drop).
read_text() {
  local read_text_buffer  # a name no caller passes
  read_text_buffer=$(cat "$2"; printf x)
  printf -v "$1" '%s' "${read_text_buffer%x}"
}

occurrences() {
  local text=$1 find=$2 n=0
  while [[ "$text" == *"$find"* ]]; do
    text=${text#*"$find"}
    n=$((n + 1))
  done
  echo "$n"
}

note "mutants: scratch tree $dir (HEAD $(git -C "$repo" rev-parse --short HEAD))"
refresh_source
if [[ ! -f "$build/build.ninja" ]]; then
  nice cmake -S "$src" -B "$build" -G Ninja -DKOVRA_BUILD_BENCHMARKS=OFF >"$logs/configure.log" 2>&1 ||
    { echo "mutants: configure failed (see $logs/configure.log)" >&2; keep_logs=true; exit 2; }
fi

# Every target and every test the selected mutants name.
declare -A all_targets=()
all_tests=()
for i in "${selected[@]}"; do
  for target in ${targets[$i]}; do all_targets[$target]=1; done
  all_tests+=("${tests[$i]}")
done
build_targets() {
  timeout -k 10 "$build_timeout" nice ninja -C "$build" "$@"
}
run_tests() {
  timeout -k 10 "$test_timeout" ctest --test-dir "$build" --output-on-failure --no-tests=error \
    --stop-on-failure -j "$(nproc)" --timeout "$test_timeout" -R "$1"
}

# The texts are checked before any build, so a stale list fails at once.
broken=()
for i in "${selected[@]}"; do
  read_text text "$src/${files[$i]}"
  n=$(occurrences "$text" "${finds[$i]}")
  if [[ "$n" != 1 ]]; then
    echo "NOT FOUND     ${ids[$i]}: its text occurs $n times in ${files[$i]} (must be once)"
    broken[i]=1
  fi
done

note "mutants: building ${!all_targets[*]}"
build_targets "${!all_targets[@]}" >"$logs/build.log" 2>&1 ||
  { echo "mutants: the unmutated tree does not build (see $logs/build.log)" >&2; keep_logs=true; exit 2; }
# Unless every named test passes on the unmutated tree, a failure under a
# mutant would prove nothing.
# They run as one ctest by their numbers: ctest's regular expressions hold
# at most nine groups, too few to join every mutant's expression.
declare -A numbers=()
for expression in "${all_tests[@]}"; do
  listing=$(ctest --test-dir "$build" -N -R "$expression") ||
    { echo "mutants: ctest cannot list $expression" >&2; exit 2; }
  found=$(sed -n 's/^ *Test *#\([0-9]*\):.*/\1/p' <<<"$listing")
  [[ -n "$found" ]] || { echo "mutants: no test matches $expression" >&2; exit 2; }
  for number in $found; do numbers[$number]=1; done
done
note "mutants: the ${#numbers[@]} named tests on the unmutated tree"
selection=$(IFS=','; echo "0,0,0,${!numbers[*]}")
timeout -k 10 "$build_timeout" ctest --test-dir "$build" --output-on-failure -j "$(nproc)" \
  --timeout "$test_timeout" -I "$selection" >"$logs/baseline.log" 2>&1 ||
  { echo "mutants: the named tests fail without any mutant (see $logs/baseline.log)" >&2; keep_logs=true; exit 2; }

survivors=0 problems=0 count=0
for i in "${selected[@]}"; do
  count=$((count + 1))
  id=${ids[$i]} file="$src/${files[$i]}"
  if [[ -n "${broken[$i]:-}" ]]; then
    problems=$((problems + 1))
    continue
  fi
  started=$SECONDS
  read_text original_text "$file"
  mutated_file=$file
  printf '%s' "${original_text/"${finds[$i]}"/"${replaces[$i]}"}" >"$file"
  # shellcheck disable=SC2086  # targets are blank-separated names
  if ! build_targets ${targets[$i]} >"$logs/$id.build.log" 2>&1; then
    outcome="did not build"
    echo "DID NOT BUILD ${id}: ${files[$i]}: ${whats[$i]} (see $logs/$id.build.log)"
    problems=$((problems + 1))
  elif run_tests "${tests[$i]}" >"$logs/$id.test.log" 2>&1; then
    outcome="SURVIVED"
    echo "SURVIVED      ${id}: ${files[$i]}: ${whats[$i]} (tests ${tests[$i]})"
    survivors=$((survivors + 1))
  else
    outcome="killed"
  fi
  restore
  note "mutants: [$count/${#selected[@]}] $id: $outcome ($((SECONDS - started)) s)"
done

# The scratch build ends as HEAD built, ready for the next run.
if ! $temporary; then build_targets "${!all_targets[@]}" >"$logs/build.log" 2>&1 || true; fi

echo "$survivors mutants survived"
((survivors == 0 && problems == 0)) || { keep_logs=true; exit 1; }
