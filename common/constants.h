#pragma once

// Constants of the command channel, shared by the service and its sender.
namespace common {

inline constexpr char TCP_IP[] = "127.0.0.1";  // the only address the service binds
inline constexpr int DEF_CMD_PORT = 5006;      // the command port
inline constexpr int DEF_HTTP_PORT = 15395;    // the desktop program's exit-notification port
inline constexpr int TCP_PORT = 5005;          // the desktop program's own HTTPS listener
// The GET banner; the duplicate probe recognises a running instance by it.
inline constexpr char RP_RESPONSE_TEXT[] = "BrenvikRPExecServer";

// Result numbers of a task request. Any other value is the process id of a
// started command.
inline constexpr int kResultRefused = -1;  // refused or failed
inline constexpr int kResultRanToEnd = 1;  // a synchronous command ran (or could not start)

}  // namespace common

namespace common {

// On macOS, the folder that the up/down scripts' conventions expect.
inline constexpr char TUNNEL_BLICK_DOWN_SCRIPTS_FOLDER[] = "/Library/Application Support/Tunnelblick";

}  // namespace common

namespace common {

// The secure configuration directory that holds the session files: root's
// only (0700), on macOS and on every other system but Windows.
inline constexpr char SECURE_CONFIG_DIR_DARWIN[] = "/Library/Application Support/Brenvik VPN Client/private";
inline constexpr char SECURE_CONFIG_DIR_POSIX[] = "/var/lib/kovra";
// Name prefixes of the profile file and of the credentials file.
inline constexpr char OVPN_TEMPLATE[] = "kjnsdfBSDFB";
inline constexpr char AUTH_FILE_TEMPLATE[] = "sdfvSDFVGv";

}  // namespace common

namespace common {

// Disconnect modes of "disconnect_openvpn" (Windows; elsewhere the mode is
// not looked at).
inline constexpr int DISCONNECT_AUTO = 0;   // soft above Windows 7, else force
inline constexpr int DISCONNECT_SOFT = 1;   // console Ctrl-Break to OpenVPN
inline constexpr int DISCONNECT_FORCE = 2;  // taskkill /F /T
// The modes' names in the log, by number.
inline constexpr const char* DISCONNECT_OPT[] = {"Automatic", "Soft", "Force"};

}  // namespace common
