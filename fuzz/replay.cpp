// Runs a fuzz target once over every file named on the command line (or in
// a folder named there): the seed corpus as a regression test, in the
// normal build and under the sanitizers. Exits 1 when a file cannot be read.
#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz.h"

namespace {

bool RunFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return true;
}

bool Run(const std::string& path, int* count) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return RunFile(path) && ++*count;
  DIR* folder = opendir(path.c_str());
  if (!folder) return false;
  bool ok = true;
  while (dirent* entry = readdir(folder))
    if (entry->d_name[0] != '.') ok = Run(path + "/" + entry->d_name, count) && ok;
  closedir(folder);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 0;
  bool ok = true;
  for (int i = 1; i < argc; ++i) ok = Run(argv[i], &count) && ok;
  printf("%d inputs run\n", count);
  return ok && count > 0 ? 0 : 1;
}
