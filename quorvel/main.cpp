/*
 * Hands the command line to cmd::Execute and returns its result.
 */
#include "quorvel/cmd/root.h"

int main(int argc, char** argv) { return quorvel::cmd::Execute(argc, argv); }
