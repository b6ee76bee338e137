#include "cli/cli.h"

int main(int argc, char** argv) {
  fendrel::cli args;
  fendrel::parse_command_line(argc, argv, args);
  return 1;
}
