#include "main/startup.hpp"

int main() { return tessaly::run_server(); }
