// The trace of calling frames that the diagnostic log shows after a failed
// try. Its addresses do not depend on where the executable was loaded, and
// its first line names the build, so that a support engineer can turn them
// into functions and lines with that release's debug file:
//
//   fendrelupload 1.4.0 x86_64 build-id 5d41402abc4b2a76b9719d911017c592e1f9a0b3
//   fendrelupload+0x4e9ce3
//   fendrelupload+0x4f10a8 some_function+0x28
//   libc.so.6+0x271ca __libc_start_call_main+0x7a
//
// Each frame is OBJECT+0xOFFSET: the object holding the call (the executable
// is "fendrelupload"; a shared library by its file name) and the address of
// the call's last byte (the return address less one) less that object's load
// bias, which is the address the object was linked at: what addr2line and
// eu-addr2line take for that object's file, and give the call's line for.
// The function's name and the offset into it follow where the object
// exports one (a static executable exports none).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fendrel::blobstore {

// "fendrelupload VERSION ARCH build-id HEX\n"; "build-id none" without one.
std::string format_trace_header(std::string_view version, std::string_view arch,
                                const std::optional<std::string>& build_id);

// Where one frame's address lies.
struct FrameLocation {
  std::uintptr_t address = 0;
  // The object holding it: empty for the executable, else a shared library's
  // path as the loader has it; nullopt when no loaded object holds it.
  std::optional<std::string> object;
  // The object's load bias (0 for an executable that is not position
  // independent).
  std::uintptr_t bias = 0;
  // The exported function holding it and that function's address, if any.
  std::optional<std::string> function;
  std::uintptr_t function_address = 0;
};

// One frame's line: "OBJECT+0xOFFSET", then " FUNCTION+0xOFFSET" with a
// function; "0xADDRESS" alone when no object holds it. Hex digits are lower
// case; an object's path shows as its file name, made visible.
std::string format_frame(const FrameLocation& frame);

// The architecture this executable was built for: "x86_64", "aarch64", or
// "unknown".
std::string_view build_architecture();

// The header line, then up to `max_frames` frames of the calling thread (the
// first one inside this function), one per line.
std::string stack_trace(int max_frames);

}  // namespace fendrel::blobstore
