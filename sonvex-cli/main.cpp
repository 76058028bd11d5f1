/*
 * Process entry point that passes its arguments on to sonvex_cli::main.
 */
#include "sonvex-cli/program.hpp"

int main(int argc, char** argv) { sonvex_cli::main(argc, argv); }
