// The desktop program's entry.
#include "lib/startup.h"

int main() { return varno::run(); }
