/*
 * The arguments are answered first; a status from them ends the process before the server starts.
 */
#include <iostream>
#include <string_view>
#include <vector>

#include "main/command_line.hpp"
#include "main/startup.hpp"

int main(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    if (auto status = tessaly::answer_arguments(args, std::cout, std::cerr)) return *status;
    return tessaly::run_server();
}
