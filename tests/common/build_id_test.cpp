// The GNU build ID read from note segments, and the running executable's.
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/build_id.h"
#include "support/run_program.h"

namespace fendrel {
namespace {

using Bytes = std::vector<std::byte>;

// Appends the word in the host's byte order, as the note headers of the running executable have
// it.
void put_word(Bytes& out, std::uint32_t word) {
  std::byte raw[4];
  std::memcpy(raw, &word, 4);
  out.insert(out.end(), raw, raw + 4);
}

// Pads the whole buffer, not just `bytes`, to a multiple of `alignment`, so `out` has to begin at
// the start of a note. With alignment 8, the 12-byte header and "GNU\0" make 16 and need no
// padding; a 12-byte descriptor then ends at 28 and is padded to 32.
void put_padded(Bytes& out, const std::string& bytes, std::size_t alignment) {
  for (char c : bytes) out.push_back(static_cast<std::byte>(c));
  while (out.size() % alignment != 0) out.push_back(std::byte{0});
}

// One note as the linker lays it out; `name` without its NUL.
Bytes note(const std::string& name, std::uint32_t type, const std::string& desc, std::size_t alignment = 4) {
  Bytes out;
  // Both sizes count the bytes without padding; the owner's name counts its NUL, so "GNU" gives 4.
  put_word(out, static_cast<std::uint32_t>(name.size() + 1));
  put_word(out, static_cast<std::uint32_t>(desc.size()));
  put_word(out, type);
  put_padded(out, name + std::string(1, '\0'), alignment);
  put_padded(out, desc, alignment);
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `drop` must not exceed the size of `b`, or the unsigned subtraction wraps around.
Bytes cut(Bytes b, std::size_t drop) {
  b.resize(b.size() - drop);
  return b;
}

// The explicit length keeps the zero byte in the middle, which would otherwise end the string
// after two bytes.
const std::string kId = std::string("\x33\x4b\x00\x0f\x97\x72\x63\xe7", 8);
const Bytes kAbiTag = note("GNU", NT_GNU_ABI_TAG, std::string(16, '\x01'));

TEST(GnuBuildIdInNotes, FindsTheBuildIdNoteAmongOthers) {
  struct Case {
    const char* name;
    Bytes notes;
    std::size_t alignment;
    std::optional<std::string> want;
  };
  // Written by hand because note() takes the size from a real descriptor. Rounding 0xffffffff up
  // to a multiple of 4 in 32 bits would wrap to 0, so this case also catches a bounds check made
  // after such a rounding.
  Bytes huge_desc;
  put_word(huge_desc, 4);
  put_word(huge_desc, 0xffffffffu);
  put_word(huge_desc, NT_GNU_BUILD_ID);
  put_padded(huge_desc, std::string("GNU\0", 4), 4);
  // A note with kId takes 12 + 4 + 8 = 24 bytes. Dropping 16 leaves 8, less than a header;
  // dropping 1 leaves 7 of the 8 descriptor bytes. The three-byte descriptor ends at 19 and is
  // padded to 20, so dropping 1 there loses padding only and the ID still counts.
  const Case cases[] = {
      {"alone", note("GNU", NT_GNU_BUILD_ID, kId), 4, "334b000f977263e7"},
      {"after the ABI tag", kAbiTag + note("GNU", NT_GNU_BUILD_ID, kId), 4, "334b000f977263e7"},
      {"a 20-byte SHA-1", note("GNU", NT_GNU_BUILD_ID, std::string(19, '\xab') + "\x01"), 4,
       "ababababababababababababababababababab01"},
      {"8-byte alignment after a property note",
       note("GNU", NT_GNU_PROPERTY_TYPE_0, std::string(12, '\x02'), 8) + note("GNU", NT_GNU_BUILD_ID, kId, 8), 8,
       "334b000f977263e7"},
      {"alignment under 4 taken as 4", kAbiTag + note("GNU", NT_GNU_BUILD_ID, kId), 1, "334b000f977263e7"},
      {"at the end without its padding", cut(note("GNU", NT_GNU_BUILD_ID, "\x01\x02\x03"), 1), 4, "010203"},
      {"another owner's note of the same type", note("stapsdt", NT_GNU_BUILD_ID, kId), 4, std::nullopt},
      {"an owner that begins with GNU", note("GNUX", NT_GNU_BUILD_ID, kId), 4, std::nullopt},
      {"an empty descriptor", note("GNU", NT_GNU_BUILD_ID, ""), 4, std::nullopt},
      {"no build ID note", kAbiTag, 4, std::nullopt},
      {"no notes", {}, 4, std::nullopt},
      {"a header cut short", cut(note("GNU", NT_GNU_BUILD_ID, kId), 16), 4, std::nullopt},
      {"a descriptor cut short", cut(note("GNU", NT_GNU_BUILD_ID, kId), 1), 4, std::nullopt},
      {"a descriptor size past any end", huge_desc, 4, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gnu_build_id_in_notes(c.notes, c.alignment), c.want) << c.name;
  }
}

// The note as loaded equals what readelf reads from the executable's file.
TEST(ExecutableBuildId, IsTheOneInTheExecutablesFile) {
  // The link is resolved here because in the readelf process /proc/self/exe would name readelf
  // itself.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  auto notes = test::run_program({"/usr/bin/readelf", "-nW", exe});
  ASSERT_EQ(notes.exit_status, 0) << notes.err;
  std::smatch m;
  // The match refers into `notes.out`, which has to outlive `m`.
  ASSERT_TRUE(std::regex_search(notes.out, m, std::regex("Build ID: ([0-9a-f]+)")))
      << "the test executable has no build ID:\n"
      << notes.out;
  EXPECT_EQ(executable_build_id(), m[1].str());
}

}  // namespace
}  // namespace fendrel
