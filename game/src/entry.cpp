/*
 * Passes the command line to pellwick_main and returns its exit status.
 */
#include "main.hpp"

int main(int argc, char** argv) { return pellwick_main(argc, argv); }
