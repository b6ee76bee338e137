// The GNU build ID: the note (NT_GNU_BUILD_ID, owner "GNU") the linker puts
// into an executable, a hash of its contents that names the build. A debug
// file split off the executable carries the same note, so that a trace's
// addresses are matched with the debug information of the very build that
// made them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace fendrel {

// The build ID in the notes of one note segment (PT_NOTE), in lower-case hex,
// or nullopt when none of them is a GNU build ID. Each note is three 32-bit
// words in the machine's byte order (name size, descriptor size, type), the
// name and the descriptor, each padded to `alignment` bytes (the segment's
// p_align: 4, or 8 for some 64-bit notes; less than 4 counts as 4). A note
// that runs past the end ends the search.
std::optional<std::string> gnu_build_id_in_notes(std::span<const std::byte> notes, std::size_t alignment);

// The running executable's build ID, from its note segments as loaded
// (dl_iterate_phdr: no file is read, so it works with no /proc and in a
// static executable), or nullopt when it was linked without one.
std::optional<std::string> executable_build_id();

}  // namespace fendrel
