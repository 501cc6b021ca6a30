/*
 * Passes the process arguments to the launcher and returns its exit code.
 */
#include "launcher/launcher.h"

int main(int argc, char** argv) {
  return qb::launcher::main(argc, argv);
}
