/*
 * Hands a non-null handle to CloseHandle, whose result is dropped.
 */
#include "common/unique_handle.h"

#include <windows.h>

namespace common {

void UniqueHandle::Close(void* handle) { ::CloseHandle(handle); }

}  // namespace common
