/*
 * Passes the process's arguments to Main and returns its exit code.
 */
#include "cli.h"

int main(int argc, char** argv) {
    return tessily::cli::Main(argc, argv);
}
