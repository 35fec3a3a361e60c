#include "service/setting_files.h"

// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <bcrypt.h>
#include <sddl.h>
// clang-format on

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "common/wide_text.h"

namespace service {
namespace {

namespace fs = std::filesystem;

// Access lists in the system's own notation. Each is protected: nothing is
// inherited from the folder above, so a settings folder that an
// administrator opened up cannot widen a key. SY is the local system
// account the service runs as, BA the Administrators, BU the local Users.
constexpr wchar_t kOwnersOnly[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
constexpr wchar_t kReadableByUsers[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FR;;;BU)";
// Folders: the owners' entries reach everything made inside; the Users'
// read-and-list stays on the folder itself.
constexpr wchar_t kPrivateFolder[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr wchar_t kOpenFolder[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200a9;;;BU)";

[[noreturn]] void Fail(const std::string& what) {
  throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), what);
}

std::wstring Wide(const std::string& text) {
  auto wide = common::WideFromUtf8(text);
  if (!wide) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "not a usable path: " + text);
  return *wide;
}

struct LocalFreer {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

// A security descriptor from its notation, for creating a file or folder.
class Descriptor {
 public:
  explicit Descriptor(const std::wstring& notation) {
    PSECURITY_DESCRIPTOR made = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(notation.c_str(), SDDL_REVISION_1, &made, nullptr)) {
      Fail("cannot make an access list");
    }
    descriptor_.reset(made);
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = made;
    attributes_.bInheritHandle = FALSE;
  }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }
  PACL dacl() const {
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    ::GetSecurityDescriptorDacl(descriptor_.get(), &present, &acl, &defaulted);
    return acl;
  }

 private:
  std::unique_ptr<void, LocalFreer> descriptor_;
  SECURITY_ATTRIBUTES attributes_{};
};

// The group's security identifier in the notation ("S-1-5-32-545"), or
// nullopt when no local group has that name.
std::optional<std::wstring> GroupSid(const std::string& name) {
  const auto wide = common::WideFromUtf8(name);
  if (!wide) return std::nullopt;
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof(sid);
  wchar_t domain[256];
  DWORD domain_size = 256;
  SID_NAME_USE use;
  if (!::LookupAccountNameW(nullptr, wide->c_str(), sid, &sid_size, domain, &domain_size, &use)) return std::nullopt;
  // A user account of that name is no group.
  if (use != SidTypeAlias && use != SidTypeGroup && use != SidTypeWellKnownGroup) return std::nullopt;
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return std::nullopt;
  std::wstring result = text;
  ::LocalFree(text);
  return result;
}

std::wstring FileNotation(FileAccess access, const std::optional<std::string>& readers) {
  if (access == FileAccess::kEveryone) return kReadableByUsers;
  if (access == FileAccess::kOwnerAndReaders && readers) {
    if (const auto sid = GroupSid(*readers)) return std::wstring(kOwnersOnly) + L"(A;;FR;;;" + *sid + L")";
  }
  return kOwnersOnly;
}

std::string RandomName(size_t length) {
  constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[16];
  if (length > sizeof(bytes) ||
      !BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(length), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    throw std::system_error(std::make_error_code(std::errc::io_error), "no random bytes for a folder name");
  }
  std::string name;
  for (size_t i = 0; i < length; ++i) name += kAlphabet[bytes[i] % (sizeof(kAlphabet) - 1)];
  return name;
}

}  // namespace

bool LocalGroupExists(const std::string& name) { return GroupSid(name).has_value(); }

std::string MakeStagingFolder(const fs::path& parent, const std::string& name) {
  Descriptor descriptor(kPrivateFolder);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string staging = (parent / ("." + name + ".new." + RandomName(6))).string();
    if (::CreateDirectoryW(Wide(staging).c_str(), descriptor.attributes())) return staging;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) Fail("cannot create a folder in " + parent.string());
  }
  throw std::system_error(std::make_error_code(std::errc::file_exists), "no free folder name in " + parent.string());
}

void WriteSettingFile(const std::string& folder, const SettingFile& file, const std::optional<std::string>& readers) {
  Descriptor descriptor(FileNotation(file.access, readers));
  // The staging folder is ours alone and new, so a fixed aside name is
  // enough; CREATE_NEW still refuses anything already there.
  const std::wstring temporary = Wide(folder + "/." + file.name + ".tmp");
  HANDLE handle = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, descriptor.attributes(), CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) Fail("cannot create a file in " + folder);
  auto fail = [&](const std::string& what) {
    const DWORD error = ::GetLastError();
    ::CloseHandle(handle);
    ::DeleteFileW(temporary.c_str());
    ::SetLastError(error);
    Fail(what + " " + folder + "/" + file.name);
  };
  size_t written = 0;
  while (written < file.text.size()) {
    DWORD done = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(file.text.size() - written, 1 << 20));
    if (!::WriteFile(handle, file.text.data() + written, chunk, &done, nullptr)) fail("cannot write");
    written += done;
  }
  if (!::FlushFileBuffers(handle)) fail("cannot flush");
  ::CloseHandle(handle);
  if (!::MoveFileExW(temporary.c_str(), Wide(folder + "/" + file.name).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD error = ::GetLastError();
    ::DeleteFileW(temporary.c_str());
    ::SetLastError(error);
    Fail("cannot rename into " + folder + "/" + file.name);
  }
}

void PutInPlace(const std::string& staging, const std::string& dir, const std::vector<std::string>& replaced) {
  const std::wstring wide_dir = Wide(dir);
  const DWORD attributes = ::GetFileAttributesW(wide_dir.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) Fail("cannot look at " + dir);
    // A new settings folder: listable by the Users, as its certificates
    // are readable; the keys keep their own lists.
    Descriptor open(kOpenFolder);
    const std::wstring wide_staging = Wide(staging);
    if (::SetNamedSecurityInfoW(const_cast<wchar_t*>(wide_staging.c_str()), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                open.dacl(), nullptr) != ERROR_SUCCESS ||
        !::MoveFileExW(wide_staging.c_str(), wide_dir.c_str(), MOVEFILE_WRITE_THROUGH)) {
      Fail("cannot put the credentials in place at " + dir);
    }
    return;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) throw std::runtime_error(dir + " is not a folder");
  // Windows cannot exchange two folders: each file is renamed into the
  // existing one, every one whole, and the folder keeps its own list and
  // its other entries.
  for (const std::string& name : replaced) {
    const std::wstring from = Wide(staging + "/" + name);
    if (::GetFileAttributesW(from.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    if (!::MoveFileExW(from.c_str(), Wide(dir + "/" + name).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      Fail("cannot rename into " + dir + "/" + name);
    }
  }
  std::error_code ignored;
  fs::remove_all(fs::path(Wide(staging)), ignored);
}

void SyncFolder(const fs::path&) {
  // Every rename above was made with MOVEFILE_WRITE_THROUGH.
}

}  // namespace service
