/*
 * Hands the process arguments to server_main, which runs the vision server.
 */
#include "vision/server.h"

int main(int argc, char** argv) { vision::server_main(argc, argv); }
