/*
 * Hands the program's arguments to run_shell and exits with whatever status it returns.
 */
#include "shell/app.h"

int main(int argc, char** argv) { return run_shell(argc, argv); }
