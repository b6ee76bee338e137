// The running executable's GNU build ID (build_id.h).
#include "common/build_id.h"

#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstring>

namespace fendrel {
namespace {

constexpr std::size_t kNoteHeaderSize = 3 * sizeof(std::uint32_t);

std::size_t padded(std::size_t size, std::size_t alignment) { return (size + alignment - 1) / alignment * alignment; }

struct Search {
  std::optional<std::string> found;
};

// Looks only at the first object dl_iterate_phdr reports: the executable.
int search_executable(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  for (ElfW(Half) i = 0; i < info->dlpi_phnum && !search->found; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    const auto* start = reinterpret_cast<const std::byte*>(info->dlpi_addr + segment.p_vaddr);
    search->found = gnu_build_id_in_notes({start, static_cast<std::size_t>(segment.p_filesz)},
                                          static_cast<std::size_t>(segment.p_align));
  }
  return 1;
}

}  // namespace

std::optional<std::string> gnu_build_id_in_notes(std::span<const std::byte> notes, std::size_t alignment) {
  if (alignment < 4) alignment = 4;
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t at = 0;
  while (notes.size() - at >= kNoteHeaderSize) {
    std::uint32_t header[3];
    std::memcpy(header, notes.data() + at, kNoteHeaderSize);
    const std::size_t name_size = header[0], desc_size = header[1];
    const std::uint32_t type = header[2];
    // From the note's start, as readelf reads them: the descriptor begins at
    // the first aligned offset after the name, the next note at the first
    // aligned offset after the descriptor.
    const std::size_t left = notes.size() - at;
    if (name_size > left - kNoteHeaderSize) return std::nullopt;
    const std::size_t desc_offset = padded(kNoteHeaderSize + name_size, alignment);
    if (desc_offset > left || desc_size > left - desc_offset) return std::nullopt;
    const std::byte* name = notes.data() + at + kNoteHeaderSize;
    const std::byte* desc = notes.data() + at + desc_offset;
    // The owner's name ends in its NUL: "GNU\0".
    if (type == NT_GNU_BUILD_ID && name_size == 4 && std::memcmp(name, "GNU", 4) == 0 && desc_size > 0) {
      std::string hex;
      for (std::size_t i = 0; i < desc_size; ++i) {
        const auto byte = static_cast<unsigned>(desc[i]);
        hex += kHex[byte >> 4];
        hex += kHex[byte & 15];
      }
      return hex;
    }
    const std::size_t next = padded(desc_offset + desc_size, alignment);
    if (next > left) return std::nullopt;
    at += next;
  }
  return std::nullopt;
}

std::optional<std::string> executable_build_id() {
  Search search;
  dl_iterate_phdr(search_executable, &search);
  return search.found;
}

}  // namespace fendrel
