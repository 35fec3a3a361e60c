#pragma once

// Windows only.

#include <utility>

namespace common {

// Owns one Windows kernel object handle and closes it when it goes. The
// handle is kept as void* (what HANDLE is) so that headers using this type
// need not pull in <windows.h> with its macros.
//
// The API reports "no handle" as NULL from some calls and as
// INVALID_HANDLE_VALUE from others (CreateFileW, CreateNamedPipeW,
// CreateToolhelp32Snapshot); both count as empty here, so a caller can wrap
// any result and test valid().
class UniqueHandle {
 public:
  explicit UniqueHandle(void* handle = nullptr) : handle_(IsNone(handle) ? nullptr : handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle other) noexcept {  // move-and-swap; the old handle closes with `other`
    std::swap(handle_, other.handle_);
    return *this;
  }
  ~UniqueHandle() {
    if (handle_ != nullptr) Close(handle_);
  }

  void* get() const { return handle_; }
  bool valid() const { return handle_ != nullptr; }
  void* release() { return std::exchange(handle_, nullptr); }
  void reset() { *this = UniqueHandle(); }

 private:
  static bool IsNone(void* handle) { return handle == nullptr || handle == reinterpret_cast<void*>(-1); }
  static void Close(void* handle);  // CloseHandle, in unique_handle_win32.cc

  void* handle_;
};

}  // namespace common
