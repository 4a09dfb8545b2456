// The desktop program's entry.
#include "app/startup.h"

int main(int argc, char** argv) {
  return varno::run(argc, argv);
}
