#include "tasks/waiter_threads.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tasks {
namespace {

struct Waiter {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

std::mutex g_mutex;
std::list<Waiter> g_waiters;  // guarded by g_mutex

// Joins the threads that have finished, so the list does not grow with
// every command a long-running service starts. Caller holds g_mutex.
void JoinFinishedLocked() {
  for (auto it = g_waiters.begin(); it != g_waiters.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = g_waiters.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

void StartWaiterThread(std::function<void()> body) {
  std::lock_guard lock(g_mutex);
  JoinFinishedLocked();
  Waiter waiter;
  waiter.thread = std::thread([body = std::move(body), done = waiter.done] {
    body();
    done->store(true);
  });
  g_waiters.push_back(std::move(waiter));
}

void JoinWaiterThreads() {
  for (;;) {
    std::list<Waiter> running;
    {
      std::lock_guard lock(g_mutex);
      if (g_waiters.empty()) return;
      running.swap(g_waiters);
    }
    // Joined without the lock: a waiter may start another waiter.
    for (Waiter& waiter : running) waiter.thread.join();
  }
}

}  // namespace tasks
