#pragma once

// Transfers allocate and free blocks of a few hundred KiB for every chunk
// that passes through. glibc serves blocks that large with mmap and hands
// them back at once, so every chunk would cost fresh, zeroed pages; keeping
// them in the heap instead roughly doubles the receiving throughput. Call
// once, first thing in main().
void tuneMemoryForTransfers();
