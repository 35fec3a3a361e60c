#pragma once

// The credential texts of the command channel and the files the TLS stack
// loads them from.
//
// Texts are read from the installation settings (common/settings.h) when
// needed. Derived texts are plain concatenations: a CA bundle is the root CA
// (empty when not given) then the issuing CA; a chain is the certificate
// then its CA bundle. Functions here throw common::SettingError for a
// missing text and std::system_error for a file that cannot be written:
// callers at start-up let them end the start, the command client reports
// them.

#include <string>

#include "tasks/command_exec.h"

namespace service {

// The start of every client-authentication file name.
inline constexpr char TEMPFILE_TEMPLATE[] = "mvLOKecsEpki";

std::string CA_CONTENT();
std::string CERT_CONTENT();
std::string BACK_CA_CONTENT();
std::string BACK_CERT_CONTENT();
std::string CL_AUTH_CA_CONTENT();
std::string CL_AUTH_CERT_CONTENT();

// The desktop program's listener files in its role folder: the chain, then
// the key (owner-only).
void create_server_cert_files();
// Waits `delay` seconds, then removes both through delete_file with
// `cmd_exec` (the executor slot when null).
void delete_server_cert_files(tasks::BaseCommandExec* cmd_exec = nullptr, double delay = 0);

// "bgserver.crt", "bgserver.key" (owner-only) and "claca.crt" in the working
// directory, for the service's TLS set-up. Every text is read before the
// first file is written.
void create_back_server_cert_files();
void delete_back_server_cert_files(tasks::BaseCommandExec* cmd_exec = nullptr, double delay = 0);

// A new client-authentication file in the temporary folder: key, client
// certificate and client CA bundle, owner-only, created exclusively. Returns
// its absolute path; the caller removes it. With `write_ca`, first writes
// the service CA bundle to the role's BACK_CA_FILE_NAME, but never through
// a link nor into a file of another account; a failure to write that file
// is logged and does not fail the call (the sender verifies the service
// against the text in memory, never against that file).
std::string create_client_auth_files(bool write_ca = true);

// The temporary folder by the usual rule: TMPDIR, TEMP, TMP, then /tmp,
// /var/tmp, /usr/tmp, whichever is a writable folder first.
std::string TemporaryFolder();

}  // namespace service
