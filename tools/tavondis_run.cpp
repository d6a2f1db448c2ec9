// The main job: the tavondis miniport end to end on the platform model.
#include <iostream>
#include <string>
#include <vector>

#include "host/main_job.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tavhost::MainJobCommand(args, std::cout, std::cerr);
}
