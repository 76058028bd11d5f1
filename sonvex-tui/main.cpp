/*
 * Hands the command line to sonvex_tui::main, which ends the process itself.
 */
#include "sonvex-tui/program.hpp"

int main(int argc, char** argv) { sonvex_tui::main(argc, argv); }
