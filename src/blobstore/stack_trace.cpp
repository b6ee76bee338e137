// The diagnostic log's frame trace (stack_trace.h).
#include "blobstore/stack_trace.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "build_config.h"
#include "common/build_id.h"
#include "common/quote.h"

namespace fendrel::blobstore {
namespace {

// The loaded object whose segments hold `address`.
struct ObjectSearch {
  std::uintptr_t address;
  std::optional<std::string> object;
  std::uintptr_t bias = 0;
};

int find_object(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<ObjectSearch*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
    if (search->address >= start && search->address - start < segment.p_memsz) {
      search->object = info->dlpi_name != nullptr ? info->dlpi_name : "";
      search->bias = info->dlpi_addr;
      return 1;
    }
  }
  return 0;
}

FrameLocation locate(void* frame) {
  FrameLocation location;
  location.address = reinterpret_cast<std::uintptr_t>(frame);
  ObjectSearch search{location.address, std::nullopt, 0};
  dl_iterate_phdr(find_object, &search);
  location.object = std::move(search.object);
  location.bias = search.bias;
  Dl_info info{};
  if (::dladdr(frame, &info) != 0 && info.dli_sname != nullptr && info.dli_saddr != nullptr) {
    location.function = info.dli_sname;
    location.function_address = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
  }
  return location;
}

}  // namespace

std::string format_trace_header(std::string_view version, std::string_view arch,
                                const std::optional<std::string>& build_id) {
  return fmt::format("fendrelupload {} {} build-id {}\n", version, arch, build_id.value_or("none"));
}

std::string format_frame(const FrameLocation& frame) {
  if (!frame.object) return fmt::format("{:#x}\n", frame.address);
  std::string_view name = *frame.object;
  if (name.empty()) {
    name = "fendrelupload";
  } else if (auto slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  std::string out = fmt::format("{}+{:#x}", visible_text(name), frame.address - frame.bias);
  if (frame.function && frame.address >= frame.function_address) {
    out += fmt::format(" {}+{:#x}", visible_text(*frame.function), frame.address - frame.function_address);
  }
  out += "\n";
  return out;
}

std::string_view build_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

std::string stack_trace(int max_frames) {
  std::vector<void*> frames(static_cast<std::size_t>(std::max(max_frames, 1)));
  int n = ::backtrace(frames.data(), max_frames);
  if (n <= 0) return {};
  std::string out = format_trace_header(build::kVersion, build_architecture(), executable_build_id());
  // Each frame is a return address, just past its call: the byte before it
  // is the call's own, which a tool gives the caller's line for (the return
  // address may already belong to the next line, or to another function when
  // the call was the last instruction of one that does not return).
  for (int i = 0; i < n; ++i) {
    out += format_frame(locate(static_cast<char*>(frames[static_cast<std::size_t>(i)]) - 1));
  }
  return out;
}

}  // namespace fendrel::blobstore
