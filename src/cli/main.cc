/*
 * Process entry point; all work happens in qv::cli::Main.
 */
#include "cli/cli.h"

int main(int argc, char** argv) { return qv::cli::Main(argc, argv); }
