// Writes the application's icon as a PNG file, for the desktop entry that the
// package installs. Usage: qv-app-icon FILE
#include <cstdio>
#include <string>

#include "base/file.h"
#include "tray/icons.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qv-app-icon FILE\n");
    return 2;
  }
  qv::Error err = qv::WriteFileAtomic(argv[1], qv::tray::AppIcon(), 0644);
  if (!err.ok()) {
    std::fprintf(stderr, "qv-app-icon: %s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
