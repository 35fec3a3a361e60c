#include "service/duplicate_probe.h"

#include <curl/curl.h>

#include <memory>
#include <string>

#include "common/constants.h"
#include "host/log.h"
#include "service/cert.h"
#include "tasks/command_exec.h"

namespace service {
namespace {

// An answer longer than this is not our banner; the probe stops reading.
constexpr size_t kMaxProbeBody = 64 * 1024;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  size_t bytes = size * count;
  if (body->size() + bytes > kMaxProbeBody) return 0;  // ends the transfer
  body->append(data, bytes);
  return bytes;
}

}  // namespace

ProbeOutcome ProbeCommandPort(int port, const std::string* client_auth_file) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return ProbeOutcome::kFree;
  std::string body;
  const std::string url = std::string(client_auth_file ? "https://" : "http://") + common::TCP_IP + ":" +
                          std::to_string(port) + "/";
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  if (client_auth_file != nullptr) {
    curl_easy_setopt(handle, CURLOPT_SSLCERT, client_auth_file->c_str());
    curl_easy_setopt(handle, CURLOPT_SSLKEY, client_auth_file->c_str());
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  curl_easy_setopt(handle, CURLOPT_PROXY, "");  // never through a proxy from the environment
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, 3000L);
  // "3 s for each wait for data": abort when less than one byte arrives
  // within 3 s.
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, 3L);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &body);
  CURLcode result = curl_easy_perform(handle);

  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  switch (result) {
    case CURLE_OK:
      return body.find(common::RP_RESPONSE_TEXT) != std::string::npos ? ProbeOutcome::kOurInstance
                                                                       : ProbeOutcome::kOtherServer;
    case CURLE_WRITE_ERROR:
      return ProbeOutcome::kOtherServer;  // an answer too long to be ours
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
      return ProbeOutcome::kOtherProgram;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
      // A head arrived and then the body broke off: some program answers
      // that does not keep to the protocol. Before a head it is a plain
      // connection failure.
      return status > 0 ? ProbeOutcome::kOtherProgram : ProbeOutcome::kFree;
    default:
      return ProbeOutcome::kFree;  // refused, reset, timed out, no answer
  }
}

namespace {

// Removes the probe's authentication file however the probe ends.
class ProbeAuthFile {
 public:
  explicit ProbeAuthFile(bool https) {
    if (https) path_ = create_client_auth_files(/*write_ca=*/false);
  }
  ~ProbeAuthFile() {
    if (!path_.empty()) tasks::delete_file(path_, &tasks::LocalExecutor());
  }
  ProbeAuthFile(const ProbeAuthFile&) = delete;
  ProbeAuthFile& operator=(const ProbeAuthFile&) = delete;

  const std::string* path() const { return path_.empty() ? nullptr : &path_; }

 private:
  std::string path_;
};

}  // namespace

bool verify_duplicate(int port, bool https) {
  host::LogInfo("Verifying duplicates");
  ProbeAuthFile auth_file(https);
  switch (ProbeCommandPort(port, auth_file.path())) {
    case ProbeOutcome::kFree:
      return true;
    case ProbeOutcome::kOtherProgram:
      host::LogError("Socket seems to be used by another application");
      return false;
    case ProbeOutcome::kOurInstance:
      host::LogError("Port busy for the backend. Another RPExecServer is already running");
      return false;
    case ProbeOutcome::kOtherServer:
      host::LogError("Port busy for the backend..");
      return false;
  }
  return false;
}

}  // namespace service
