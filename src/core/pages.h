// Hints to the system about how the process uses its memory.
#pragma once

#include <cstddef>

namespace velk::core::platform {

// Asks the system to back [data, data + size) with large pages where it
// can. A fresh multi-megabyte buffer (a request or object body) otherwise
// costs one page fault per 4 KiB page on first touch, which on some virtual
// machines takes longer than filling the buffer. Only a hint: a no-op for
// small ranges and where the system has no such notion.
void advise_large_pages(void* data, std::size_t size);

}  // namespace velk::core::platform
