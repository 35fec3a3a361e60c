#pragma once

#include <functional>

namespace tasks {

// Starts `body` on a new thread that the process waits for before it ends
// (JoinWaiterThreads). Waiter threads are never detached: a child that is
// still running keeps the process alive until it has ended and been
// reaped. Thread-safe.
void StartWaiterThread(std::function<void()> body);

// Blocks until every waiter thread, including any started meanwhile, has
// ended. Called by the entry point after the serve loop has returned.
void JoinWaiterThreads();

}  // namespace tasks
