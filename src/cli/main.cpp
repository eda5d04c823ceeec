/*
 * Program entry point; the command line's result becomes the exit status.
 */
#include "cli/Cli.h"

int main(int argc, char** argv)
{
    return tarnwell::cli::main(argc, argv);
}
