#include "service/command_client.h"

#include <curl/curl.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "common/constants.h"
#include "log/log.h"
#include "service/cert.h"
#include "tasks/waiter_threads.h"

namespace service {
namespace {

// No answer of the service comes near this; a longer one is not ours.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t bytes = size * count;
  if (body->size() + bytes > kMaxAnswerBytes) return 0;
  body->append(data, bytes);
  return bytes;
}

// "-1", "1" or a process id; anything else is no result.
int ParseResult(const std::string& body) {
  std::string_view digits(body);
  bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return -1;
  }
  long long value = std::stoll(std::string(digits));
  if (negative) value = -value;
  return value >= -1 && value <= INT32_MAX ? static_cast<int>(value) : -1;
}

SendFailure Classify(CURLcode code, const char* detail) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return SendFailure::kNotRunning;
    case CURLE_OPERATION_TIMEDOUT:
      return SendFailure::kTimeout;
    case CURLE_GOT_NOTHING:
      return SendFailure::kNoAnswer;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return SendFailure::kTls;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      // With TLS 1.3 the service refuses a client certificate after the
      // handshake has seemed complete: the refusal arrives as an alert.
      return std::string_view(detail).find("alert") != std::string_view::npos ? SendFailure::kTls
                                                                              : SendFailure::kNoAnswer;
    default:
      return SendFailure::kOther;
  }
}

// The client-authentication file of one request, removed afterwards when
// this request made it.
class RequestAuthFile {
 public:
  RequestAuthFile() {
    if (AUTH_KEY_FILE && std::filesystem::exists(*AUTH_KEY_FILE)) {
      path_ = *AUTH_KEY_FILE;
    } else {
      path_ = create_client_auth_files(WRITE_BACK_CA_FILE);
      made_ = true;
    }
  }
  ~RequestAuthFile() {
    if (made_) tasks::delete_file(path_, &tasks::LocalExecutor());
  }
  RequestAuthFile(const RequestAuthFile&) = delete;
  RequestAuthFile& operator=(const RequestAuthFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool made_ = false;
};

// TLS sessions shared by every request of this process: after the first
// full handshake (the RSA signature is almost all of a request's cost) the
// service resumes the session from its ticket, and the client certificate
// verified then stays bound to it. libcurl matches a cached session only
// to requests with the same TLS settings, so a process keeps its sessions
// when it keeps its authentication file (AUTH_KEY_FILE).
CURLSH* SessionShare() {
  static std::mutex mutex;
  static CURLSH* share = [] {
    CURLSH* made = curl_share_init();
    if (made == nullptr) return made;
    curl_share_setopt(made, CURLSHOPT_LOCKFUNC,
                      +[](CURL*, curl_lock_data, curl_lock_access, void*) { mutex.lock(); });
    curl_share_setopt(made, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data, void*) { mutex.unlock(); });
    curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return made;
  }();
  return share;
}

SendOutcome Post(const std::string& auth_file, const std::string& service_ca, const std::string& body) {
  SendOutcome outcome;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return {-1, SendFailure::kOther, "cannot start an HTTPS request", {}};
  CURL* handle = curl.get();
  const std::string url = std::string("https://") + common::TCP_IP + ":" + std::to_string(common::DEF_CMD_PORT) + "/";
  std::unique_ptr<curl_slist, HeaderListDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  // The service answers without "100 Continue"; do not wait for one.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_blob ca{const_cast<char*>(service_ca.data()), service_ca.size(), CURL_BLOB_COPY};
  char detail[CURL_ERROR_SIZE] = "";

  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROXY, "");  // never through a proxy from the environment
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(handle, CURLOPT_SSLCERT, auth_file.c_str());
  curl_easy_setopt(handle, CURLOPT_SSLKEY, auth_file.c_str());
  // The service's CA as held in memory, and nothing else: never a file in a
  // shared folder that another account could have replaced, never the
  // system's CAs.
  curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);  // 3 s for each wait for data
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 3L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &outcome.body);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, detail);
  if (CURLSH* share = SessionShare()) curl_easy_setopt(handle, CURLOPT_SHARE, share);

  CURLcode code = curl_easy_perform(handle);
  if (code != CURLE_OK) {
    outcome.failure = Classify(code, detail);
    outcome.error = *detail != '\0' ? detail : curl_easy_strerror(code);
    return outcome;
  }
  outcome.result = ParseResult(outcome.body);
  return outcome;
}

}  // namespace

SendOutcome SendTaskRequest(const nlohmann::ordered_json& request) {
  try {
    const std::string service_ca = BACK_CA_CONTENT();
    RequestAuthFile auth_file;
    return Post(auth_file.path(), service_ca, request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception& error) {
    return {-1, SendFailure::kSetup, error.what(), {}};
  }
}

std::optional<int> RootProcessExec::perform(const std::string& operation, const nlohmann::json& args, bool threaded,
                                            std::source_location caller) {
  const int64_t number = tasks::NextRequestNumber();
  nlohmann::ordered_json request;
  request["request_no"] = number;
  request["args"] = args;
  request["operation"] = operation;
  host::LogInfo("RP Exec %s %s %s %s", number, std::filesystem::path(caller.file_name()).filename().string(),
                caller.line(), host::BareFunctionName(caller.function_name()));
  if (!threaded) return _perform(request);
  tasks::StartWaiterThread([request] { _perform(request); });
  return std::nullopt;
}

int RootProcessExec::execute(const tasks::CommandDescriptor&, bool) {
  host::LogError("RPExec isnt allowed commands anymore");
  return -1;
}

int RootProcessExec::_perform(const nlohmann::ordered_json& request) {
  SendOutcome outcome = SendTaskRequest(request);
  const std::string number = tasks::RequestNumberText(request.value("request_no", nlohmann::ordered_json()));
  switch (outcome.failure) {
    case SendFailure::kNone:
      host::LogDebug("RNGet%s %s", number, outcome.body);
      break;
    case SendFailure::kSetup:
    case SendFailure::kOther:
      host::LogWithDetails(host::LogLevel::kError, outcome.error, "RN%s request failed: %s", number, outcome.error);
      break;
    default:
      host::LogError("RN%s %s", number, outcome.error);
      break;
  }
  return outcome.result;
}

RootProcessExec& CommandClient() {
  static RootProcessExec client;
  return client;
}

}  // namespace service
