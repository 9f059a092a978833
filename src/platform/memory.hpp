#pragma once
// How the process's allocator treats memory that is freed. Call once, first thing in main.

namespace platform {

// Keeps freed memory for the process's own later use instead of handing it back to the kernel.
// A screenshot passes megabytes through buffers that live for one call (the picture, its PNG
// and Base64 forms, the reply); memory handed back returns as fresh pages, and faulting those in
// again costs more than the work done on them, most of all in virtual machines. The price is
// that the process keeps its high-water mark.
void keep_freed_memory();

} // namespace platform
