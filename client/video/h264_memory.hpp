#pragma once
// OpenH264's own heap. The decoder sets aside and zeroes tens of megabytes
// when a stream's first key frame arrives; on 4 KiB pages the first touch of
// that memory is most of what the first picture costs. So its large and
// medium requests get memory that the kernel may back with 2 MiB pages, and
// can be written ahead of time; only small ones go to malloc. The OpenH264 archive is linked with its
// malloc, calloc and free renamed to the functions below (CMakeLists.txt).
#include <cstddef>

extern "C" {
void* norbe_h264_malloc(std::size_t size);
void* norbe_h264_calloc(std::size_t count, std::size_t size);
void norbe_h264_free(void* p);
}

namespace norbe::client {

// About what a decoder sets aside for a 1920 x 1080 stream.
inline constexpr std::size_t kH264MemoryAhead = std::size_t(32) << 20;

// Sends every later request to plain malloc (true) or back (false); blocks
// already handed out are released the way they were taken. For the
// benchmark's figure before this heap.
void use_plain_h264_memory(bool plain);

// Maps and writes `bytes` ahead of a decoder's first key frame, unless memory
// set aside this way is still held; the next decoders' large and medium
// blocks are carved from it while they fit, and it goes back to the system
// with its last block. Takes tens of milliseconds: call it off the decoding
// path.
void prepare_h264_memory(std::size_t bytes);

}  // namespace norbe::client
