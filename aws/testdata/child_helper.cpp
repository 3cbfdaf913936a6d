// A helper program for the tests of running a credential_process, the same on every platform:
//   child_helper print FILE   writes the file to standard output
//   child_helper exit N       writes a line to standard output and exits with N
//   child_helper args ...     writes each argument on a line of its own, between [ and ]
//   child_helper sleep        sleeps for a minute
//   child_helper flood        writes a megabyte
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "print" && argc == 3) {
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) return 3;
    std::cout << in.rdbuf();
    return 0;
  }
  if (mode == "exit" && argc == 3) {
    std::cout << "{\"AccessKeyId\": \"printed-by-a-failing-helper\"}\n";
    return std::atoi(argv[2]);
  }
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) std::cout << "[" << argv[i] << "]\n";
    return 0;
  }
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
  }
  if (mode == "flood") {
    std::string block(1024, 'x');
    for (int i = 0; i < 1024; ++i) std::cout << block;
    return 0;
  }
  return 2;
}
