// tarvel-link: the entry point.
#include "cli/options.h"

int main(int argc, char** argv) { return cli::main(argc, argv); }
