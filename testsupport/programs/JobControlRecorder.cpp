// Stands in for the job control command ("systemctl --user") of a program under test or in the
// demo: appends its arguments as one line to the file named by its first argument and succeeds,
// so that the jobs a program loads are seen without touching the user's own session.
#include <fstream>
#include <iostream>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <record file> <job control arguments...>\n";
    return 2;
  }
  std::ofstream record(argv[1], std::ios::app);
  for (int i = 2; i < argc; ++i) record << (i > 2 ? " " : "") << argv[i];
  record << '\n';
  return record ? 0 : 1;
}
