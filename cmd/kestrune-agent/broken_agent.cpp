// A build that passes the update's validation but ends at once as a service, before it can log
// anything: the offered build the rollback tests install.
#include <cstring>

int main(int argc, char** argv) { return argc > 1 && std::strcmp(argv[1], "serve") == 0 ? 3 : 0; }
