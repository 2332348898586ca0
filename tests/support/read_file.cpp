/*
 * Copies a file's bytes into a string through stream buffers, in binary mode so that none are
 * translated.
 */
#include "support/read_file.h"

#include <fstream>
#include <sstream>

namespace halvo::testsupport {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace halvo::testsupport
