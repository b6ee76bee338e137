// The command-line parser on arbitrary argument vectors. The input is the
// arguments separated by NUL bytes (program path first); a first byte of
// 0x01 instead sets COLUMNS and the terminal width from the next field.
#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string columns;
  if (!in.empty() && in[0] == '\x01') {
    auto [c, rest] = fendrel::fuzz::split_at(in.substr(1), '\0');
    columns = std::string(c);
    in = rest;
  }
  std::vector<std::string> argv;
  while (!in.empty()) {
    auto [arg, rest] = fendrel::fuzz::split_at(in, '\0');
    argv.emplace_back(arg);
    in = rest;
  }

  fendrel::Environment env;
  env.variable = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "COLUMNS" && !columns.empty()) return columns;
    if (name == "HOME") return "/nonexistent-home";
    return std::nullopt;
  };
  env.working_directory = [] { return fendrel::Expected<std::string>("/nonexistent-cwd"); };
  env.passwd_home = [] { return fendrel::Expected<std::string>("/nonexistent-passwd"); };
  env.terminal_width = [&]() -> std::int64_t { return static_cast<std::int64_t>(columns.size() * 7); };

  auto outcome = fendrel::parse_arguments(argv, env);
  const std::string program = fendrel::program_name(argv);
  FUZZ_CHECK(!program.empty(), "empty program name");

  if (!outcome) {
    const std::string message = outcome.error().text();
    FUZZ_CHECK(!message.empty(), "empty parse failure message");
    // The error line: the prefix, every later line indented to match, one
    // line break at the end.
    const std::string line = fendrel::error_line(program, message);
    const std::string prefix = program + ": error: ";
    FUZZ_CHECK(line.rfind(prefix, 0) == 0, line);
    FUZZ_CHECK(!line.empty() && line.back() == '\n', line);
    const std::string indent(prefix.size(), ' ');
    // (The program name is printed as given, line breaks and all; the
    // message's lines start after the prefix.)
    for (std::size_t nl = line.find('\n', prefix.size()); nl + 1 < line.size(); nl = line.find('\n', nl + 1)) {
      FUZZ_CHECK(line.compare(nl + 1, indent.size(), indent) == 0, line);
    }
  } else if (auto* parsed = std::get_if<fendrel::cli>(&*outcome)) {
    FUZZ_CHECK(parsed->File == "-" || (!parsed->File.empty() && parsed->File[0] == '/'), parsed->File);
  } else {
    FUZZ_CHECK(!std::get<fendrel::HelpRequested>(*outcome).text.empty(), "empty help text");
  }
  return 0;
}
