// The desktop program's entry.
#include "lib/startup.h"

int main(int argc, char** argv) {
  return varno::run(argc, argv);
}
