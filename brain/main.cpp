/*
 * Hands the command line to server_main, whose return value becomes the process's exit status.
 */
#include "brain/server.h"

int main(int argc, char** argv) { return brain::server_main(argc, argv); }
