// Writes the bytes that a hexadecimal text spells to a file: the inputs of service-secrets' tests
// hold bytes (NUL among them) that CMake's own file writing cannot.
//
//   write_hex FILE HEX
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: write_hex FILE HEX\n";
    return 2;
  }
  const std::string hex = argv[2];
  if (hex.size() % 2 != 0) {
    std::cerr << "write_hex: odd number of digits\n";
    return 2;
  }
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  const std::string name = argv[1];
  std::ofstream out(std::filesystem::path(std::u8string(name.begin(), name.end())),
                    std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out ? 0 : 1;
}
