/*
 * Stops with 1 unless run as administrator, otherwise returns Run's exit code; an exception is
 * printed with a usage hint and gives 1.
 */
#include "administrator.h"
#include "constants.h"
#include "run.h"

#include <exception>
#include <iostream>

int main(int argc, char** argv) {
  if (!mvkcli::detail::IsAdministrator()) {
    std::cerr << "The CLI must be run as " << "an administrator" << "." << "\n";
    return 1;
  }
  try {
    return mvkcli::Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    std::cerr << "Type \"" << mvkcli::LongHelp << "\" for a usage statement." << "\n";
    return 1;
  }
}
