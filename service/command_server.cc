#include "service/command_server.h"

#include <cerrno>
#include <filesystem>
#include <iostream>

#include "client/config_manager.h"
#include "common/ascii_text.h"
#include "common/platform.h"
#include "common/settings.h"
#include "common/shell_quote.h"
#include "common/windows_calls.h"
#include "log/log.h"
#include "host/proc.h"
#include "host/win_network_settings.h"
#include "service/cert.h"
#include "service/duplicate_probe.h"
#include "service/inherited_socket.h"
#include "service/interrupt_route.h"
#include "service/peer_account.h"
#include "service/ready_notify.h"
#include "service/request_handler.h"
#include "sessions/disconnect.h"
#include "sessions/dns_notes.h"
#include "sessions/fips_impl.h"
#include "sessions/openvpn_session.h"
#include "sessions/running_sessions.h"
#include "sessions/vpn_cfg_mgr.h"
#include "tasks/app_role.h"
#include "tasks/waiter_threads.h"

namespace service {
namespace {

using host::LogInfo;

constexpr char kInterruptReason = 'i';
constexpr char kStopReason = 's';

}  // namespace

common::UniqueSocket BindListener(const char* address, int port, std::error_code& error) {
  // The backlog matches the bound on pending connections: the loop
  // accepts at once, so a burst of peers is never turned away by the
  // system before the loop sees it.
  return common::ListenTcp(address, port, static_cast<int>(kMaxPendingConnections), error);
}

CHTTPServer::CHTTPServer(common::UniqueSocket listener, TransportFactory transports,
                         tasks::LaunchCallback exit_watcher)
    : exit_watcher_(std::move(exit_watcher)),
      loop_(
          std::move(listener), std::move(transports),
          [this](const Request& request, ResponseSink& sink) {
            CommandServerRequestHandler handler(request, sink, exit_watcher_);
            handler.Handle();
          },
          [this](std::string_view text, std::string_view details) { handle_error(text, details); }) {}

void CHTTPServer::handle_error(std::string_view text, std::string_view details) {
  if (tasks::disconnected.exchange(false)) return;
  host::LogWithDetails(host::LogLevel::kInfo, details, "%s", text);
}

WakePipe::WakePipe() { common::MakeSocketPair(read_, write_); }

WakePipe::~WakePipe() = default;

void WakePipe::Notify(char reason) const { common::SendSome(write_.get(), &reason, 1); }

std::string WakePipe::Drain() const {
  std::string reasons;
  char buffer[64];
  long n;
  while ((n = common::ReceiveSome(read_.get(), buffer, sizeof(buffer))) > 0) reasons.append(buffer, n);
  return reasons;
}

CommandServer::CommandServer(int port, bool https_enabled, common::UniqueSocket inherited)
    : interrupt_route_(std::make_unique<InterruptRoute>(wake_.write_fd(), kInterruptReason)) {
  if (common::CurrentPlatform() == common::PlatformFamily::kWindows) {
    common::GetWindowsCalls().SetCtrlBreakHandler(ctrl_break_handler);
    host::patch_unquoted_service_path();
  }
  tasks::SetCommandExecutor(&tasks::LocalExecutor());
  // The service's own commands are numbered from here; task requests carry
  // the desktop program's numbers, which start at 10000.
  tasks::request_no = 20000;
  LogInfo("Starting backend");
  if (inherited.valid()) {
    if (const std::optional<std::string> why = WhyNotOurListener(inherited.get(), common::TCP_IP, port)) {
      host::LogError("SECURITY: not serving the listening socket that the service manager passed (%s): binding %s:%s "
                     "as when started by hand",
                     *why, common::TCP_IP, port);
      inherited.reset();
    }
  }
  if (inherited.valid()) {
    LogInfo("Serving the listening socket that the service manager passed");
  } else if (!verify_duplicate(port, https_enabled)) {
    host::LogError("Duplicate server verification failed");
    throw DuplicateException();
  }
  sessions::FIPSImpl fips;
  if (fips.is_fips()) {
    LogInfo("FIPS provider startup check: %s", fips.check_fips_env_ready() ? "ready" : "NOT ready");
  }
  if (common::CurrentPlatform() == common::PlatformFamily::kWindows) {
    const std::optional<double> version = sessions::get_win_platform_version();
    if (version && *version >= 10.0) sessions::PrioritizeVpnAdapter();
  }
  // A directory that cannot be made safe is logged there and refused at
  // connect; a session file that cannot be created ends the start-up.
  sessions::VPNCfgMgr::Instance().initialize();
  host::SetSocketBufferSizes();
  LogInfo("Initializing backend..Starting server");
  std::error_code error;
  common::UniqueSocket listener =
      inherited.valid() ? std::move(inherited) : BindListener(common::TCP_IP, port, error);
  if (!listener.valid()) {
    host::LogError("Port busy for the backend");
    throw DuplicateException();
  }
  LogInfo("Initialized ports for backend");
  // Holding the port, this is the only service: an OpenVPN still running
  // from an earlier run (which died, or was killed, under it) is ended, and
  // what an OpenVPN killed in an earlier run left in the host's DNS is
  // taken back once its tunnel is gone.
  sessions::EndOrphanedOpenvpn();
  sessions::TakeBackStaleDns();
  TransportFactory transports = MakePlainTransport;
  if (https_enabled) {
    SetUpTls();
    transports = MakeTlsTransportFactory(tls_context_.get());
    LogInfo("Initialized SSL for backend");
  }
  tasks::LaunchCallback exit_watcher = [](std::unique_ptr<tasks::ChildProcess> child, const nlohmann::json& number,
                                          bool log, uint64_t session) {
    sessions::ProcessThreadCE(std::move(child), number, log, session);
  };
  httpd = std::make_unique<CHTTPServer>(std::move(listener), std::move(transports), std::move(exit_watcher));
  if (common::CurrentPlatform() == common::PlatformFamily::kLinux) {
    const bool members_only = MembersOnlyWanted();
    if (members_only) {
      LogInfo("Requests are taken from root and members of the group \"%s\" only", kPeerGroup);
    } else {
      LogInfo("Requests are taken from every account that holds the client key (setting %s)",
              kPeerMembersOnlySetting);
    }
    httpd->loop().SetPeerCheck(MakePeerAccountCheck(members_only));
  }
}

void CommandServer::SetUpTls() {
  // Removed also when writing them failed half-way: no key file may stay
  // behind in the working directory.
  struct RemoveFiles {
    ~RemoveFiles() {
      try {
        delete_back_server_cert_files(&tasks::LocalExecutor());
      } catch (const std::exception& error) {
        host::LogError("Cannot remove the service credential files: %s", error.what());
      }
    }
  } remove_files;
  create_back_server_cert_files();
  tls_context_ = MakeServerContext(tasks::BACK_CRT_FILE_NAME, tasks::BACK_KEY_FILE_NAME, tasks::CL_AUTH_CA_FILE_NAME);
}

CommandServer::~CommandServer() = default;

bool CommandServer::serve_forever() {
  LogInfo("Starting backend server");
  {
    std::lock_guard lock(stopped_mutex_);
    if (stop_requested_) {
      // stop() came before the loop could serve: it is honoured now, or
      // the loop would run for ever.
      LogInfo("Backend stopped before it served");
      interrupt_route_.reset();
      return true;
    }
    serving_ = true;
  }
  NotifyServiceManagerReady();
  try {
    httpd->loop().Run(wake_.read_fd());
    if (wake_.Drain().find(kInterruptReason) != std::string::npos) {
      LogInfo("Backend exiting KeybInt");
      // OpenVPN runs in a session of its own, out of reach of the
      // terminal's interrupt: it is ended here, and its exit watcher
      // empties its files and tells the desktop program.
      sessions::RunningSessions::Instance().EndAll(sessions::kEndEarlierSessionGrace, sessions::kEndEarlierSessionLimit,
                                                   sessions::RunningSessions::Occasion::kServiceStop);
      sessions::VPNCfgMgr::Instance().destroy();
    }
  } catch (const std::exception& error) {
    host::LogWithDetails(host::LogLevel::kError, host::DescribeCurrentException(), "%s", error.what());
  }
  // From here a second interrupt ends the process at once, as it would
  // while waiting for the commands still running.
  interrupt_route_.reset();
  {
    std::lock_guard lock(stopped_mutex_);
    serving_ = false;
  }
  stopped_.notify_all();
  return true;
}

void CommandServer::stop() {
  std::unique_lock lock(stopped_mutex_);
  stop_requested_ = true;
  if (!serving_) return;
  wake_.Notify(kStopReason);
  stopped_.wait(lock, [this] { return !serving_; });
}

void ctrl_break_handler() { LogInfo("Received Ctrl Break"); }

void create_logs_folder() {
  namespace fs = std::filesystem;
  const std::string folder = host::get_log_folder("server");
  host::remove_symlink(folder);
  if (!fs::exists(folder)) fs::create_directory(folder);
}

void RemoveLegacyLogsLink() {
  namespace fs = std::filesystem;
  const std::string legacy = "logs";
  // Only the link itself goes, never what it points to.
  host::remove_symlink(legacy, host::logger().get());
  std::error_code error;
  const fs::file_status left = fs::symlink_status(legacy, error);
  // A link still there could not be removed, and that has been reported.
  if (!fs::exists(left) || fs::is_symlink(left) || host::is_win_link(legacy)) return;
  LogInfo("Left %s as it is: start-up removes only a link named logs",
          (fs::current_path(error) / legacy).string());
}

void create_tbl_folder(const std::string& folder) {
  if (common::CurrentPlatform() != common::PlatformFamily::kMacOS) return;
  std::error_code error;
  if (std::filesystem::exists(folder, error)) return;
  tasks::CommandDescriptor mkdir;
  mkdir.cmd = "mkdir " + common::ShellQuote(folder);
  mkdir.threaded = false;
  mkdir.log = false;
  tasks::LocalExecutor().execute(mkdir);
}

int RunService() {
  // First of all: no child may inherit it, nor the variables that name it.
  common::UniqueSocket inherited = TakeInheritedListener();
  host::MoveToProgramFolder();
  IgnoreBrokenPipes();
  try {
    create_logs_folder();
    create_tbl_folder();
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return kExitStartupFailed;
  }
  host::init_logging(host::get_server_log_name());
  std::error_code no_cwd;
  LogInfo(std::filesystem::current_path(no_cwd).string());
  // After init_logging, so that a "logs" left in place is noted in the log.
  RemoveLegacyLogsLink();
  // The settings store of the service's own account; the service needs
  // nothing from it, so a failure is logged there and serving goes on.
  client::LoadServiceSettingsStore();
  // Fixes the OpenVPN executable and parameters for this run and opens the
  // connect, disconnect and flush operations.
  sessions::InstallSessionTasks();

  int status = kExitOk;
  // Outlives the serve loop: the listening socket stays open until the
  // process ends, so a second instance started while this one waits for
  // its commands finds the port taken.
  std::unique_ptr<CommandServer> server;
  try {
    server = std::make_unique<CommandServer>(common::DEF_CMD_PORT, true, std::move(inherited));
    server->serve_forever();
  } catch (const DuplicateException&) {
    status = kExitPortBusy;
  } catch (const common::SettingError& error) {
    host::LogWithDetails(host::LogLevel::kError, host::DescribeCurrentException(), "%s", error.what());
    status = kExitSettingsMissing;
  } catch (const std::exception& error) {
    host::LogWithDetails(host::LogLevel::kError, host::DescribeCurrentException(), "%s", error.what());
    status = kExitStartupFailed;
  }
  // A running command (OpenVPN above all) keeps the process alive until it
  // has ended and its waiter has reported it.
  tasks::JoinWaiterThreads();
  return status;
}

}  // namespace service
