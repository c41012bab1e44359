// Build-time tool: turns a binary file into a C++ source that defines
//   const unsigned char <symbol>Data[]; const size_t <symbol>Size;
// in namespace tarnwick. Usage: embed INPUT OUTPUT SYMBOL
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: embed INPUT OUTPUT SYMBOL\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "embed: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::string out = "#include <cstddef>\nnamespace tarnwick {\nextern const unsigned char ";
  out += argv[3];
  out += "Data[];\nalignas(16) const unsigned char ";
  out += argv[3];
  out += "Data[] = {";
  char buf[8];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out += "\n";
    std::snprintf(buf, sizeof buf, "%u,", bytes[i]);
    out += buf;
  }
  if (bytes.empty()) out += "0";
  out += "\n};\nextern const size_t ";
  out += argv[3];
  out += "Size;\nconst size_t ";
  out += argv[3];
  out += "Size = " + std::to_string(bytes.size()) + ";\n}  // namespace tarnwick\n";
  std::ofstream(argv[2], std::ios::binary) << out;
  return 0;
}
