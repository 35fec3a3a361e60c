#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace common {

// The one-instance rule: the first Instance() call constructs the object
// with its arguments; every later call returns that object and ignores its
// arguments. Derive as `class X : public Singleton<X>` and befriend
// Singleton<X> so that it can reach a private constructor.
//
// Thread-safe: concurrent first calls construct exactly once.
template <typename T>
class Singleton {
 public:
  template <typename... Args>
  static T& Instance(Args&&... args) {
    std::call_once(*once_, [&] { instance_.reset(new T(std::forward<Args>(args)...)); });
    return *instance_;
  }

  // Drops the instance so that the next Instance() builds a new one. Tests
  // only: callers must make sure no reference to the old instance is in use.
  static void ResetForTesting() {
    instance_.reset();
    once_ = std::make_unique<std::once_flag>();
  }

 protected:
  Singleton() = default;

 private:
  static inline std::unique_ptr<std::once_flag> once_ = std::make_unique<std::once_flag>();
  static inline std::unique_ptr<T> instance_;
};

}  // namespace common
