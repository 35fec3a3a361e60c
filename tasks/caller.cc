#include "tasks/caller.h"

namespace tasks {
namespace {

const Caller kService{};
thread_local const Caller* current = &kService;

}  // namespace

const Caller& CurrentCaller() { return *current; }

CallerScope::CallerScope(const Caller& caller) : saved_(current) { current = &caller; }

CallerScope::~CallerScope() { current = saved_; }

}  // namespace tasks
